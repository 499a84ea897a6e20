// YUY2 and I420 output: top-down frames from decoded planes, by copying and reordering samples.
//
// Every converter writes exactly one frame of the device's negotiated size into `frameBuffer`
// and returns its byte count, or writes nothing and returns 0 when the buffer is shorter than the
// frame or the decoded planes do not fit their buffer. `scratch` is the raw frame buffer, free
// once its frame has been decoded.
#pragma once

#include "driver/device_context.h"

ULONG ConvertYuv420ToYuy2(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                          ULONG scratchLength);
ULONG ConvertYuv422ToYuy2(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength);
ULONG ConvertYuv420ToI420(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                          ULONG scratchLength);
ULONG ConvertYuv422ToI420(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength);

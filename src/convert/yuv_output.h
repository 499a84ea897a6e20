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

// For I420 output of a 4:2:0 decode (ConvertYuv420ToI420's case). The I420 frame is often the
// decoded planes exactly as they lie (rows in order and unmirrored, no field to double). Then the
// decoder can write its planes straight into the frame buffer and no copy follows: this gives that
// frame buffer when the device's format allows it and the buffer holds the whole decode buffer's
// size (the decoder's bounds stay those of the decode buffer), else null.
UCHAR* I420DecodeTarget(const DeviceContext* device, UCHAR* frameBuffer, ULONG frameBufferLength);

// Completes an I420 frame whose planes were decoded into the frame buffer I420DecodeTarget gave
// (at 352 wide the inserted rows are smoothed there) and returns its byte count.
ULONG FinishI420InPlace(DeviceContext* device, UCHAR* frameBuffer);

// Frames in the uncompressed formats: decode into the decode buffer, then convert.
#pragma once

#include "driver/device_context.h"

// Fills the application's frame and returns its byte count; 0 when the frame yields no picture.
ULONG ProduceDecodedFrame(DeviceContext* device, UCHAR* rawFrame, ULONG rawFrameLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength);

// Converts the planes already decoded into the device's decode buffer into the application's
// frame, choosing the converter by format, bit count, chroma form and width. The raw frame serves
// as scratch. Returns the frame's byte count; 0 for a format without a converter, a frame buffer
// shorter than the frame (nothing is written), or a frame the converter cannot produce.
ULONG ConvertDecodedFrame(DeviceContext* device, UCHAR* rawFrame, ULONG rawFrameLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength);

// Frames in the uncompressed formats: decode into the decode buffer, then convert.
#pragma once

#include "driver/device_context.h"

// Fills the application's frame and returns its byte count; 0 when the frame yields no picture.
ULONG ProduceDecodedFrame(DeviceContext* device, UCHAR* rawFrame, ULONG rawFrameLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength);

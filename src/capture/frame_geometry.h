// The decoded frame's plane geometry, derived at each bandwidth allocation for the converters.
#pragma once

#include "driver/device_context.h"

// Pixels the bridge captures for the recorded format: W x 240 when the video decoder delivers a
// 480-row frame as one field, else W x H.
ULONG CapturePixelCount(const DeviceContext* device);

// Sets halfWidth, the plane offsets, the last-row offsets and the step-backs from the recorded
// width and height, the chroma form in bit 0 of captureControl (4:2:0 when set) and the sensor's
// fullFrames flag.
void ComputeFrameGeometry(DeviceContext* device);

// Flags the luma rows of a 352x288 frame that the bridge inserted when scaling 240 lines to 288.
void FillInsertedRowFlags(DeviceContext* device);

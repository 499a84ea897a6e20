// Recording a format for capture and preparing what its frames need: the capture and compression
// control values, the colour tables, the plane geometry, the decode buffer and the decoder.
// The bandwidth allocation runs this before it programs the bridge.
#pragma once

#include "driver/device_context.h"

// Records the format of `header` and prepares the frame pipeline for it. Fails with
// STATUS_INSUFFICIENT_RESOURCES when the decode buffer or the decoder cannot be allocated (the
// stream would deliver no frames), and with STATUS_INVALID_PARAMETER for a size no frame can have.
NTSTATUS PrepareCaptureFormat(DeviceContext* device, const KS_BITMAPINFOHEADER* header);

// Size of the raw picture the camera sends for the recorded format: 3/2 bytes a pixel for 4:2:0,
// 2 for 4:2:2.
ULONG RawPictureSize(const DeviceContext* device);

// Frees what PrepareCaptureFormat made for the recorded format: the colour tables of an RGB
// format, the decode buffer and the decoder.
void ReleaseCaptureFormat(DeviceContext* device);

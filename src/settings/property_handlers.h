// The handlers of the device property sets, one family per set. Each writes the request's status
// (and, for a get, the bytes returned) and returns the status. Ids a handler does not know, and
// requests whose data is shorter than their record, change nothing.
#pragma once

#include "driver/device_context.h"

// Video proc amp: brightness, contrast, hue, saturation, sharpness.
NTSTATUS GetVideoProcAmp(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);
NTSTATUS SetVideoProcAmp(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

// The camera's custom controls: quality, input and banding options, the decoder's input source,
// the TV audio volume, and sensor and bridge register access.
NTSTATUS GetCustomControl(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);
NTSTATUS SetCustomControl(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

// Video compression: capabilities and quality.
NTSTATUS GetVideoCompression(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);
NTSTATUS SetVideoCompression(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

// Video decoder: capabilities and the current standard (its set is SetVideoDecoder).
NTSTATUS GetVideoDecoder(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

// Custom control ids.
constexpr ULONG kCustomQuality = 0;
constexpr ULONG kCustomQualityAlias = 1;
constexpr ULONG kCustomSVideoInput = 4;
constexpr ULONG kCustomBandingFilter = 5;
constexpr ULONG kCustomDecoderSource = 6;
constexpr ULONG kCustomTvAudio = 7;
constexpr ULONG kCustomSensorRegister = 9;
constexpr ULONG kCustomBridgeRegister = 10;

// Bringing a device from its stored settings to a programmed image source at every stream start,
// and reloading the encoder's quantization tables when the compression quality changes.
#pragma once

#include "driver/device_context.h"

constexpr LONG kDefaultCompressionQuality = 6000;

// The quality index for a compression quality: 4 for 10000, else quality / 2000 (unsigned).
ULONG QualityIndexFor(LONG compressionQuality);

// Decoder standard NTSC_M, the sensor's table, the registry's values, the per-sensor defaults and,
// with JPEG capture on, the quantization tables for the quality. Returns STATUS_SUCCESS.
NTSTATUS LoadAndApplySettings(DeviceContext* device);

// Reloads the quantization tables for the recorded compression quality with capture paused, then
// restores the capture registers from their shadows.
void ApplyCompressionQuality(DeviceContext* device);

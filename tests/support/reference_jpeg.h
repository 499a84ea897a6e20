// libjpeg-turbo as an independent reference decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/picture.h"

namespace testing_support {


// Decodes a complete JPEG stream to its component planes as stored (no upsampling, no colour
// conversion), with the integer inverse transform: each plane cropped to its sampled size, planes
// back to back in component order. nullopt when libjpeg-turbo rejects the stream or warns.
std::optional<std::vector<std::uint8_t>> DecodeRawPlanes(const std::uint8_t* data, size_t size);
inline std::optional<std::vector<std::uint8_t>> DecodeRawPlanes(
    const std::vector<std::uint8_t>& jpeg) {
    return DecodeRawPlanes(jpeg.data(), jpeg.size());
}

}  // namespace testing_support

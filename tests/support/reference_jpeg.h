// libjpeg-turbo as an independent reference decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/picture.h"

namespace testing_support {

// Decodes a complete JPEG stream to RGB; nullopt when libjpeg-turbo rejects it.
std::optional<sim::Picture> DecodeToRgb(const std::uint8_t* data, size_t size);
inline std::optional<sim::Picture> DecodeToRgb(const std::vector<std::uint8_t>& jpeg) {
    return DecodeToRgb(jpeg.data(), jpeg.size());
}

}  // namespace testing_support

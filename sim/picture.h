// A picture in 8-bit RGB, top row first: what the simulated camera sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3 bytes

    std::uint8_t* Pixel(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const std::uint8_t* Pixel(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// The built-in test picture: colour bars over a luminance ramp, a soft colour gradient and fine
// detail, so that colour, tone and edges all show in a decoded frame.
Picture MakeTestPicture(int width, int height);

}  // namespace sim

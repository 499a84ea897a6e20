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

    std::uint8_t* Pixel(int x, int y) {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
    const std::uint8_t* Pixel(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// The built-in test picture: colour bars over a luminance ramp, a soft colour gradient and fine
// detail, so that colour, tone and edges all show in a decoded frame.
Picture MakeTestPicture(int width, int height);

// A detailed scene with the statistics of photographs: occluding shapes of every size with edges,
// shading and surface grain over a textured background, and a little sensor noise. Coded as the
// camera codes it, it takes about as many bytes as a camera's view of a real room.
Picture MakeNaturalScene(int width, int height, unsigned seed = 1);

// Independent uniform noise in every sample: the most the entropy coder can be asked to carry.
Picture MakeSensorNoise(int width, int height, unsigned seed = 1);

}  // namespace sim

/*
 * Draws a colour picture for a given size in three bands, from top to bottom: eight colour bars, a
 * grey ramp from dark to light, and a colour sweep overlaid with rings. Nothing but the size
 * affects the pixels.
 */
#include <cmath>

#include "sim/picture.h"

namespace sim {

Picture MakeTestPicture(int width, int height) {
    Picture picture{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    static constexpr std::uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                                 {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                                 {16, 16, 235},   {16, 16, 16}};
    const int barsEnd = height / 2;
    // For a height of 480 the bars take rows 0 to 239, the ramp 240 to 299 and the sweep the rest.
    const int rampEnd = barsEnd + height / 8;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = picture.Pixel(x, y);
            if (y < barsEnd) {
                // At width 640 each bar is 80 pixels wide, and x = 639 gives index 7.
                const auto* bar = kBars[x * 8 / width];
                p[0] = bar[0];
                p[1] = bar[1];
                p[2] = bar[2];
            } else if (y < rampEnd) {
                const auto level = static_cast<std::uint8_t>(x * 255 / (width - 1));
                p[0] = p[1] = p[2] = level;
            } else {
                // A smooth hue sweep with a ring pattern for detail.
                const double fx = static_cast<double>(x) / width;
                const double fy = static_cast<double>(y - rampEnd) / (height - rampEnd);
                const double dx = x - width * 0.75, dy = y - (rampEnd + height) * 0.5;
                const double ring = 0.5 + 0.5 * std::cos(std::sqrt(dx * dx + dy * dy) * 0.35);
                // The factors stay within 0 to 1, so values run from 40 to 220 and fit a byte.
                p[0] = static_cast<std::uint8_t>(40 + 180 * fx * (0.6 + 0.4 * ring));
                p[1] = static_cast<std::uint8_t>(40 + 180 * fy * (0.6 + 0.4 * ring));
                p[2] = static_cast<std::uint8_t>(40 + 180 * (1.0 - fx) * (0.6 + 0.4 * ring));
            }
        }
    }
    return picture;
}

}  // namespace sim

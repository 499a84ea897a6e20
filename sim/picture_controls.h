// What each image source's picture-control registers do to the picture it delivers.
#pragma once

#include <cstdint>

#include "sim/picture.h"

namespace sim {

class BusChip;
enum class ImageSource;

// Puts a chip's picture-control registers at the values the chip powers up with, which leave the
// picture as the scene is (the driver's defaults write the same values).
void SeedPowerOnControls(ImageSource source, BusChip* chip);

// Applies the controls held in `registers` (the register file of the chip that owns them: device B
// of the HEI sensor) to a picture of video-level Y, Cb, Cr samples. frameWidth is the captured
// width, which one sensor's brightness step depends on.
void ApplyPictureControls(ImageSource source, const std::uint8_t* registers, int frameWidth,
                          Picture* ycc);

}  // namespace sim

// The camera's own JPEG frames turned upright without loss: each image source delivers its rows
// in its own order, which the driver's converters put right and its "TJPG" pass-through leaves
// alone. The turn is taken from the converters' orientation rule, and done on the DCT
// coefficients, so every pixel of the picture is kept exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/types.h"

namespace jpeg_orientation {

struct Turn {
    bool flip = false;    // rows bottom to top
    bool mirror = false;  // columns right to left
    bool None() const { return !flip && !mirror; }
};

// What makes a frame from an image source of `sensorKind` upright, as the converters read it.
Turn TurnFor(ULONG sensorKind);

// libjpeg-turbo's lossless transform (TJXOP_*) that applies `turn`.
int TransformOperation(Turn turn);

// The frame with `turn` applied (a copy when there is nothing to do). False with a reason when
// the frame is not a JPEG stream that can be turned whole (its size not a whole number of MCUs).
bool Apply(Turn turn, const std::uint8_t* jpeg, std::size_t size, std::vector<std::uint8_t>* out,
           std::string* error);

}  // namespace jpeg_orientation

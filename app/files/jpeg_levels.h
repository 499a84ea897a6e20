// The camera's JPEG frames carry video levels (luma 16 to 235, chroma 16 to 240), as its decoded
// formats do, while every Motion-JPEG reader decodes a JPEG as full range (0 to 255): black comes
// out dark grey and white light grey. These functions give such readers frames that decode to
// the levels the camera saw, for programs that take the camera's frames as Motion-JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/files/jpeg_orientation.h"

namespace jpeg_levels {

// The frame turned by `turn` and stretched to full range in one pass over its DCT coefficients
// (the transform is linear): every luma coefficient scaled by 255/219 and its DC term raised by
// the offset that takes 16 to 0, every chroma coefficient scaled by 255/224, each rounded to its
// quantization step. The entropy coding is redone; tables, sampling and markers stay. False with
// a reason when the frame is not a baseline JPEG that can be transformed whole.
bool ToFullRange(jpeg_orientation::Turn turn, const std::uint8_t* jpeg, std::size_t size,
                 std::vector<std::uint8_t>* out, std::string* error);

// A 640x240 4:2:0 field of the video decoder as a whole picture of twice its rows, full range:
// decoded, its lines doubled as the driver's converters double them, stretched and coded again
// at `quality` (1 to 100). False with a reason when the field does not decode whole.
bool FieldToFullRangeFrame(const std::uint8_t* jpeg, std::size_t size, int quality,
                           std::vector<std::uint8_t>* out, std::string* error);

}  // namespace jpeg_levels

// libjpeg-turbo as the simulated camera and the tools use it: errors turned into a jump back to
// the caller instead of an exit, and decoding of complete JPEG streams to RGB.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <jpeglib.h>

#include "sim/picture.h"

namespace sim {

// libjpeg reports a fatal error by calling error_exit, which must not return. Install the trap,
// then `if (setjmp(trap.jump)) { ...destroy and fail... }` in the function that calls libjpeg.
struct JpegErrorTrap {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
// Points cinfo->err at the trap; warnings are counted (num_warnings) but not printed.
void InstallErrorTrap(j_common_ptr cinfo, JpegErrorTrap* trap);

// Decodes a complete JPEG stream to top-down RGB with the integer transform. Empty when libjpeg
// rejects the stream or it ends early (libjpeg pads such a stream and warns).
std::optional<Picture> DecodeJpegToRgb(const std::uint8_t* data, std::size_t size);

}  // namespace sim

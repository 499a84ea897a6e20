// Files that ordinary tools open: PNG pictures and YUV4MPEG2 streams, made from frames exactly as
// the driver returns them to applications.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/camera/pin_format.h"

namespace frame_files {

// The files take the pin's formats as they are.
using pin_format::FileExtension;
using pin_format::Format;
using pin_format::FormatName;
using pin_format::FrameBytes;
using pin_format::ParseFormat;

// The frame as it appears on screen, as top-down 8-bit RGB: RGB frames are stored bottom-up, YUV
// frames are converted with the BT.601 video-range matrix, "TJPG" frames are decoded to their
// planes and converted the same way (the camera codes video levels), a 640x240 field given as
// 640x480 with its lines doubled as the driver doubles them. Empty when the frame is shorter than
// its format needs or does not decode.
std::vector<std::uint8_t> FrameToScreenRgb(Format format, int width, int height,
                                           const std::uint8_t* frame, size_t size);

bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);
// The same into an open file; *error gets libpng's reason when it fails.
bool WritePngTo(std::FILE* file, int width, int height, const std::vector<std::uint8_t>& rgb,
                std::string* error);

// The pieces of a YUV4MPEG2 stream of I420 ("C420jpeg") or YUY2 ("C422", stored planar) frames,
// for writers that hold their own file.
bool WriteY4mHeader(std::FILE* file, Format format, int width, int height, int fps);
bool WriteY4mFrame(std::FILE* file, Format format, int width, int height, const std::uint8_t* frame,
                   size_t size);
// Whether the stream format takes frames of this format and size (even sizes, I420 or YUY2).
bool Y4mTakes(Format format, int width, int height);

}  // namespace frame_files

// The capture pin's formats as V4L2 names them, and each frame the driver returns put in the
// layout a V4L2 client expects: RGB rows top-down, "TJPG" frames turned upright without loss.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/camera/pin_format.h"
#include "app/files/jpeg_orientation.h"

namespace format_map {

// One pixel format: everything the layer says of it and does to its frames comes from its row.
struct Mapping {
    pin_format::Format format;
    std::uint32_t pixelFormat;  // V4L2_PIX_FMT_*
    const char* description;    // for VIDIOC_ENUM_FMT (at most 31 characters)
    bool compressed;            // a frame's size is its own (bounded by the camera's buffer)
    // Uncompressed frames: bytes of a line (of the first plane) and of the whole frame per pixel,
    // in quarters of a byte.
    std::uint32_t lineQuarters;
    std::uint32_t frameQuarters;
    bool bottomUp;  // the driver's rows run bottom-up (as Windows bitmaps); V4L2's run top-down
    v4l2_colorspace colorspace;
    v4l2_ycbcr_encoding encoding;
    v4l2_quantization quantization;
    v4l2_xfer_func transfer;

    // What an uncompressed frame of the size takes (0 for a compressed format).
    std::uint32_t FrameBytes(int width, int height) const;
};

// The pin's formats in its published order.
struct MappingList {
    const Mapping* begin() const { return rows; }
    const Mapping* end() const { return rows + count; }
    size_t size() const { return count; }
    const Mapping& operator[](size_t i) const { return rows[i]; }
    const Mapping* rows;
    size_t count;
};
MappingList Mappings();
const Mapping* FindPixelFormat(std::uint32_t pixelFormat);
const Mapping* FindFormat(pin_format::Format format);

// The sizes the pin offers the format at, in the order it lists them.
struct Size {
    int width;
    int height;
};
std::vector<Size> Sizes(pin_format::Format format);
// The offered size nearest to the one asked for (as S_FMT and TRY_FMT choose one).
Size NearestSize(pin_format::Format format, int width, int height);

// Frame intervals the pin accepts, in 100-ns units (shortest and longest).
struct IntervalRange {
    std::int64_t shortest;
    std::int64_t longest;
};
IntervalRange Intervals(pin_format::Format format, int width, int height);

// The V4L2 format of a pin format and size: bytes per line, image size (for "TJPG" a bound on
// its frames, `jpegBound`), colour space.
v4l2_pix_format PixFormat(const Mapping& mapping, int width, int height, std::uint32_t jpegBound);

// The driver's frame as V4L2 lays it out, written to `out` (at most `capacity` bytes); the bytes
// written, or 0 when the frame is short for its format, does not fit or cannot be turned.
size_t ToV4l2(const Mapping& mapping, int width, int height, jpeg_orientation::Turn turn,
              const std::uint8_t* frame, size_t size, std::uint8_t* out, size_t capacity,
              std::vector<std::uint8_t>* scratch);

}  // namespace format_map

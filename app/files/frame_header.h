// Reads what a frame says about itself before any decoding: whether it is a JPEG stream at all,
// whether it carries its own tables (an ordinary JPEG file, not a frame as the camera sends it),
// and the size its baseline frame header (SOF0) gives. A pure function over the bytes: every read
// is checked against the length, so damaged or hostile files give an answer, never a stray read.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FrameHeaderStatus {
    kEmpty,          // no bytes at all
    kNotJpeg,        // does not begin with the start-of-image marker FF D8
    kNoFrameHeader,  // a JPEG start, but no whole SOF0 before the scan (cut short or damaged)
    kNotBaseline,    // another frame type (extended, progressive, lossless, arithmetic coding)
    kBaseline,       // a whole SOF0: width and height are set
};

struct FrameHeaderInfo {
    FrameHeaderStatus status = FrameHeaderStatus::kEmpty;
    int width = 0;
    int height = 0;
    // Quantization or Huffman table segments before the scan; the camera sends none.
    bool hasTables = false;
};

FrameHeaderInfo ReadFrameHeader(const std::uint8_t* data, std::size_t size);

// Encodes pictures as the camera's bridge does: baseline JPEG with the quantization tables it was
// programmed with and the standard Huffman tables, and with every table and application segment
// removed from the stream.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/picture.h"

namespace sim {

enum class ChromaForm { k422, k420 };

struct EncoderTables {
    std::uint8_t luminance[64];    // zig-zag order
    std::uint8_t chrominance[64];  // zig-zag order
};

// What the picture's three bytes per pixel hold and which levels the coded samples get.
enum class PixelInput {
    kRgbFullRange,   // RGB, coded as full-range YCbCr (the JPEG convention)
    kRgbVideoRange,  // RGB, coded at video levels: luma 16 to 235, chroma 16 to 240
    kYcbcr,          // Y, Cb, Cr samples, coded as they are
};

struct EncodeOptions {
    ChromaForm chroma = ChromaForm::k420;
    PixelInput input = PixelInput::kRgbFullRange;
    unsigned restartInterval = 0;  // MCUs per restart interval; 0 = none
    // Keep the table segments (a complete JPEG file: a reference for the same coded data).
    bool keepTables = false;
};

// The camera's chroma form at a frame size: 4:2:2 at 160x120, 4:2:0 at the others.
ChromaForm CameraChromaForm(int width, int height);

// Reads the two 64-value tables out of a 138-byte pair of DQT segments.
EncoderTables TablesFromDqtRow(const std::uint8_t* row138);

// RGB to YCbCr at video levels (the levels an image source delivers), three bytes per pixel.
Picture RgbToVideoYcbcr(const Picture& rgb);

// Empty on failure (a picture libjpeg refuses).
std::vector<std::uint8_t> EncodeCameraFrame(const Picture& picture, const EncoderTables& tables,
                                            const EncodeOptions& options);

// Removes every DQT, DHT and APPn segment before the scan.
std::vector<std::uint8_t> StripTableSegments(const std::vector<std::uint8_t>& jpeg);

}  // namespace sim

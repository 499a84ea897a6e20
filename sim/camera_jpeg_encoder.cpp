/*
 * Compresses a picture through libjpeg into a baseline stream, then cuts out its table and
 * application segments unless the options keep them. Video-level RGB is first converted and
 * re-enters EncodeCameraFrame as Y, Cb, Cr, so libjpeg itself converts only full-range RGB.
 * Quantization tables stay in zig-zag order until just before libjpeg gets them. A picture of the
 * wrong size, a libjpeg error or a broken segment walk gives an empty vector.
 */
#include "sim/camera_jpeg_encoder.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/libjpeg_support.h"

namespace sim {
namespace {

// Natural (row-major) index of each zig-zag position.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void SetQuantTable(j_compress_ptr cinfo, int slot, const std::uint8_t* zigzag) {
    unsigned int natural[64];
    for (int i = 0; i < 64; ++i) {
        // jpeg_add_quant_table expects natural order: zig-zag entry 2 goes to index 8, the first
        // value of the second row.
        natural[kNaturalOrder[i]] = zigzag[i];
    }
    // Scale 100 keeps the values as they are; baseline limits them to 1..255.
    jpeg_add_quant_table(cinfo, slot, natural, 100, TRUE);
}

std::uint8_t Clamp8(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

}  // namespace

Picture RgbToVideoYcbcr(const Picture& rgb) {
    Picture ycc{rgb.width, rgb.height, std::vector<std::uint8_t>(rgb.rgb.size())};
    for (size_t i = 0; i + 2 < rgb.rgb.size(); i += 3) {
        const double r = rgb.rgb[i], g = rgb.rgb[i + 1], b = rgb.rgb[i + 2];
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        // White has y = 255 and gives 16 + 219 = 235; pure blue has b - y = 225.93, which gives Cb
        // 128 + 112 = 240.
        ycc.rgb[i] = Clamp8(16.0 + y * 219.0 / 255.0);
        ycc.rgb[i + 1] = Clamp8(128.0 + (b - y) / 1.772 * 224.0 / 255.0);
        ycc.rgb[i + 2] = Clamp8(128.0 + (r - y) / 1.402 * 224.0 / 255.0);
    }
    return ycc;
}

ChromaForm CameraChromaForm(int width, int height) {
    return (width == 160 && height == 120) ? ChromaForm::k422 : ChromaForm::k420;
}

EncoderTables TablesFromDqtRow(const std::uint8_t* row138) {
    EncoderTables tables{};
    // Each segment is 69 bytes: marker, length and table id take 5, the values 64.
    std::memcpy(tables.luminance, row138 + 5, 64);
    std::memcpy(tables.chrominance, row138 + 69 + 5, 64);
    return tables;
}

std::vector<std::uint8_t> EncodeCameraFrame(const Picture& picture, const EncoderTables& tables,
                                            const EncodeOptions& options) {
    // The scanline loop points straight into the pixel bytes, so their count must match the
    // dimensions exactly.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
        return {};
    }
    if (options.input == PixelInput::kRgbVideoRange) {
        EncodeOptions ycbcr = options;
        ycbcr.input = PixelInput::kYcbcr;
        return EncodeCameraFrame(RgbToVideoYcbcr(picture), tables, ycbcr);
    }
    jpeg_compress_struct cinfo{};
    JpegErrorTrap errors{};
    InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &errors);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = 3;
    // jpeg_set_defaults reads the input colour space and resets sampling and coding options, so
    // this comes before it and the overrides after.
    cinfo.in_color_space = options.input == PixelInput::kYcbcr ? JCS_YCbCr : JCS_RGB;
    jpeg_set_defaults(&cinfo);  // standard Huffman tables, YCbCr with component ids 1, 2, 3
    // Optimised Huffman tables would be lost with the stripped DHT segments, leaving the scan
    // undecodable.
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = FALSE;
    cinfo.write_Adobe_marker = FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.comp_info[0].h_samp_factor = 2;
    // Luma 2x2 against chroma 1x1 makes a 16x16 MCU with four Y blocks; 2x1 makes 16x8 with two.
    cinfo.comp_info[0].v_samp_factor = options.chroma == ChromaForm::k420 ? 2 : 1;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    SetQuantTable(&cinfo, 0, tables.luminance);
    SetQuantTable(&cinfo, 1, tables.chrominance);
    cinfo.restart_interval = options.restartInterval;
    jpeg_start_compress(&cinfo, TRUE);
    const auto stride = static_cast<size_t>(picture.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&picture.rgb[cinfo.next_scanline * stride]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The size is final only after jpeg_finish_compress, and the buffer outlives the compressor,
    // so it is copied and then freed here.
    std::vector<std::uint8_t> jpeg(buffer, buffer + size);
    std::free(buffer);
    return options.keepTables ? jpeg : StripTableSegments(jpeg);
}

std::vector<std::uint8_t> StripTableSegments(const std::vector<std::uint8_t>& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        return {};
    }
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) {
            return {};
        }
        const std::uint8_t marker = jpeg[at + 1];
        // Entropy-coded data follows the scan header and has no length to step over, so the rest
        // is copied whole.
        if (marker == 0xDA) {
            out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
            return out;
        }
        // The length is big-endian and counts its own two bytes: 0x00 0x43 is 67, so that segment
        // takes 69 bytes with its marker.
        const size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) {
            return {};
        }
        // Frame header and restart interval segments stay, as a decoder still needs them.
        const bool table = marker == 0xDB || marker == 0xC4 || (marker >= 0xE0 && marker <= 0xEF);
        if (!table) {
            out.insert(out.end(), jpeg.begin() + static_cast<long>(at),
                       jpeg.begin() + static_cast<long>(at + 2 + length));
        }
        at += 2 + length;
    }
    return {};
}

}  // namespace sim

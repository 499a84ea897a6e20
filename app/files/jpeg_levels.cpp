/*
 * Brings JPEG frames from video levels to full range in two ways. ToFullRange stays with the DCT
 * coefficients: ReadSteps first collects the DC quantization steps from the segments, then
 * libjpeg-turbo's transform hands the coefficients to StretchCoefficients, which reaches those
 * steps through the transform's data pointer. FieldToFullRangeFrame works on samples instead: it
 * decodes to planes, doubles the lines, maps the bytes through LevelTables and encodes again. Both
 * replace *out only on success and set *error otherwise.
 */
#include "app/files/jpeg_levels.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "convert/frame_preparation.h"

namespace jpeg_levels {
namespace {

constexpr double kLumaScale = 255.0 / 219.0;
constexpr double kChromaScale = 255.0 / 224.0;
// Level-shifted luma s = Y - 128 becomes s * 255/219 + (112 * 255/219 - 128), which takes 16 to
// 0 and 235 to 255; a block's DC term is eight times its mean, so it rises by eight offsets.
constexpr double kLumaDcOffset = 8.0 * (112.0 * kLumaScale - 128.0);
// Baseline coding of 8-bit samples: coefficients within 10 bits, DC differences within 11.
constexpr int kCoefficientLimit = 1023;

// What the coefficient pass needs of the frame's tables: each component's DC quantization step.
struct FrameSteps {
    int components = 0;
    // Indexed by the component's place in the frame header, not by table number; two components
    // may share one table.
    std::array<int, 4> dcStep{};
};

// JPEG stores 16-bit numbers high byte first: 01 40 gives 320. The caller must have checked that
// both bytes are there.
int ReadWord(const std::uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// Walks the segments before the scan, every read checked against the length.
bool ReadSteps(const std::uint8_t* jpeg, std::size_t size, FrameSteps* steps) {
    // Tables and components are gathered apart and joined only at the scan, since a table may
    // follow the frame header or be defined again; the last definition before the scan counts.
    std::array<int, 4> tableDc{};
    std::array<bool, 4> tableSeen{};
    std::array<int, 4> componentTable{};
    if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        return false;
    }
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (jpeg[at] != 0xFF) {
            return false;
        }
        const int marker = jpeg[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(ReadWord(jpeg + at + 2));
        if (length < 2 || at + 2 + length > size) {
            return false;
        }
        const std::uint8_t* body = jpeg + at + 4;
        // The length counts its own two bytes but not the marker, hence the 2 taken off here and
        // the 2 added when stepping on.
        const std::size_t bodySize = length - 2;
        if (marker == 0xDB) {
            // One segment can hold several tables, each an information byte and then 64 entries of
            // one or two bytes: two 8-bit tables make a body of 130 bytes, read at i = 0 and i =
            // 65.
            for (std::size_t i = 0; i < bodySize;) {
                const int precision = body[i] >> 4;
                const int table = body[i] & 0x0F;
                const std::size_t entries = precision == 0 ? 64 : 128;
                if (table > 3 || precision > 1 || i + 1 + entries > bodySize) {
                    return false;
                }
                // Entries are in zigzag order, so the first is the DC step.
                tableDc[table] = precision == 0 ? body[i + 1] : ReadWord(body + i + 1);
                tableSeen[table] = true;
                i += 1 + entries;
            }
        } else if (marker == 0xC0 || marker == 0xC1) {
            if (bodySize < 6) {
                return false;
            }
            steps->components = body[5];
            if (steps->components < 1 || steps->components > 4 ||
                bodySize < 6 + 3 * static_cast<std::size_t>(steps->components)) {
                return false;
            }
            for (int c = 0; c < steps->components; ++c) {
                // Six bytes of precision, height, width and component count come first, then three
                // per component: identifier, sampling, table number. For c = 1 the table number is
                // body[11].
                componentTable[c] = body[6 + 3 * c + 2] & 0x0F;
            }
        } else if (marker == 0xDA) {
            if (steps->components == 0) {
                return false;
            }
            for (int c = 0; c < steps->components; ++c) {
                const int table = componentTable[c];
                // A zero step must not get through: StretchCoefficients divides by the luma step.
                if (table > 3 || !tableSeen[table] || tableDc[table] == 0) {
                    return false;
                }
                steps->dcStep[c] = tableDc[table];
            }
            return true;
        } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            return false;  // progressive, lossless or arithmetic: not a camera frame
        }
        at += 2 + length;
    }
    // The segments ended without a scan, so there are no coefficients to stretch.
    return false;
}

// Rounds to a whole quantization step and keeps the result within what baseline coding can hold:
// 900 * 255/219 is about 1047.9 and becomes 1023.
short Scaled(double value) {
    const long rounded = std::lround(value);
    return static_cast<short>(std::clamp<long>(rounded, -kCoefficientLimit, kCoefficientLimit));
}

// libjpeg-turbo calls this during tjTransform with coefficients of one component, already turned,
// 64 to a block with the DC term first. They are changed in place, and returning -1 makes the
// whole transform fail.
int StretchCoefficients(short* coeffs, tjregion arrayRegion, tjregion /*planeRegion*/,
                        int componentIndex, int /*transformIndex*/, tjtransform* transform) {
    const auto* steps = static_cast<const FrameSteps*>(transform->data);
    if (componentIndex < 0 || componentIndex >= steps->components) {
        return -1;
    }
    const bool luma = componentIndex == 0;
    const double scale = luma ? kLumaScale : kChromaScale;
    // Coefficients are held divided by their step, so the offset must be too. A flat block at Y =
    // 16 with step 16 holds -56; -56 * 255/219 + 19.29/16 gives -64, which decodes to 0. Chroma is
    // centred on 128 already and needs no offset.
    const double dcOffset = luma ? kLumaDcOffset / steps->dcStep[componentIndex] : 0.0;
    const long count = static_cast<long>(arrayRegion.w) * arrayRegion.h;
    for (long block = 0; block + 64 <= count; block += 64) {
        short* coefficient = coeffs + block;
        coefficient[0] = Scaled(coefficient[0] * scale + dcOffset);
        for (int k = 1; k < 64; ++k) {
            if (coefficient[k] != 0) {
                coefficient[k] = Scaled(coefficient[k] * scale);
            }
        }
    }
    return 0;
}

// Video levels to full range, as the two lookup tables a plane needs.
struct LevelTables {
    std::array<std::uint8_t, 256> luma{};
    std::array<std::uint8_t, 256> chroma{};
    // Levels outside the video range are clamped: luma 16 and below give 0, 125 gives 127, 235 and
    // above give 255. Chroma 128 stays 128, so grey stays grey.
    LevelTables() {
        for (int v = 0; v < 256; ++v) {
            luma[v] = static_cast<std::uint8_t>(
                std::clamp<long>(std::lround((v - 16) * kLumaScale), 0, 255));
            chroma[v] = static_cast<std::uint8_t>(
                std::clamp<long>(std::lround((v - 128) * kChromaScale + 128), 0, 255));
        }
    }
};

}  // namespace

bool ToFullRange(jpeg_orientation::Turn turn, const std::uint8_t* jpeg, std::size_t size,
                 std::vector<std::uint8_t>* out, std::string* error) {
    FrameSteps steps;
    if (jpeg == nullptr || !ReadSteps(jpeg, size, &steps)) {
        *error = "not a baseline JPEG frame with its tables";
        return false;
    }
    tjhandle handle = tjInitTransform();
    if (handle == nullptr) {
        *error = "cannot start the JPEG transform";
        return false;
    }
    tjtransform transform{};
    transform.op = jpeg_orientation::TransformOperation(turn);
    // Refuse rather than drop a partial MCU at the edge.
    transform.options = TJXOPT_PERFECT;
    // The filter runs inside tjTransform, so a pointer to the local steps lives long enough.
    transform.data = &steps;
    transform.customFilter = StretchCoefficients;
    // Starting from null lets the library allocate the result, which must then be released with
    // tjFree.
    unsigned char* result = nullptr;
    unsigned long resultSize = 0;
    const int status = tjTransform(handle, jpeg, static_cast<unsigned long>(size), 1, &result,
                                   &resultSize, &transform, 0);
    if (status != 0) {
        *error = std::string("the JPEG frame cannot be brought to full range: ") +
                 tjGetErrorStr2(handle);
    } else {
        out->assign(result, result + resultSize);
    }
    tjFree(result);
    tjDestroy(handle);
    return status == 0;
}

bool FieldToFullRangeFrame(const std::uint8_t* jpeg, std::size_t size, int quality,
                           std::vector<std::uint8_t>* out, std::string* error) {
    static const LevelTables tables;
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr) {
        *error = "cannot start the JPEG decoder";
        return false;
    }
    int width = 0, rows = 0, subsampling = 0, colorspace = 0;
    std::vector<std::uint8_t> field;
    // The order matters: the sizes and sampling mean something only once the header has parsed. A
    // 4:2:0 MCU covers 16x16 pixels, so multiples of 16 leave no partial MCU.
    bool decoded = tjDecompressHeader3(decoder, jpeg, static_cast<unsigned long>(size), &width,
                                       &rows, &subsampling, &colorspace) == 0 &&
                   subsampling == TJSAMP_420 && colorspace == TJCS_YCbCr && width % 16 == 0 &&
                   rows % 16 == 0 && width > 0 && rows > 0;
    if (decoded) {
        // A row alignment of 1 leaves no gaps between rows: 640x240 takes 640 * 240 * 3 / 2 =
        // 230400 bytes, Y first, then the two chroma planes.
        field.resize(tjBufSizeYUV2(width, 1, rows, TJSAMP_420));
        // Also -1 for a frame cut short: only a whole field is made a picture.
        decoded = tjDecompressToYUV2(decoder, jpeg, static_cast<unsigned long>(size), field.data(),
                                     width, 1, rows, 0) == 0;
    }
    tjDestroy(decoder);
    if (!decoded) {
        *error = "the field does not decode whole as 4:2:0";
        return false;
    }
    const int height = 2 * rows;
    const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
    // For a 640x240 field this is 460800 bytes, of which the first 307200 are luma; the two loops
    // below split at that point because the planes need different tables.
    std::vector<std::uint8_t> frame(lumaBytes * 3 / 2);
    DoubleFieldLines(field.data(), static_cast<ULONG>(width), static_cast<ULONG>(rows),
                     frame.data());
    for (std::size_t i = 0; i < lumaBytes; ++i) {
        frame[i] = tables.luma[frame[i]];
    }
    for (std::size_t i = lumaBytes; i < frame.size(); ++i) {
        frame[i] = tables.chroma[frame[i]];
    }
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr) {
        *error = "cannot start the JPEG encoder";
        return false;
    }
    unsigned char* coded = nullptr;
    unsigned long codedSize = 0;
    const int status = tjCompressFromYUV(encoder, frame.data(), width, 1, height, TJSAMP_420,
                                         &coded, &codedSize, std::clamp(quality, 1, 100), 0);
    if (status != 0) {
        *error = std::string("the frame cannot be coded: ") + tjGetErrorStr2(encoder);
    } else {
        out->assign(coded, coded + codedSize);
    }
    tjFree(coded);
    tjDestroy(encoder);
    return status == 0;
}

}  // namespace jpeg_levels

/*
 * Ties each pin format to its V4L2 pixel format through one constant table, and converts frames by
 * what the matching row says. A caller finds a row with FindPixelFormat or FindFormat, takes sizes
 * and intervals from the driver's data ranges, describes the choice with PixFormat and passes each
 * frame with the same row to ToV4l2. The table is static, so row pointers stay valid while the
 * process runs.
 */
#include "app/v4l2_compat/format_map.h"

#include <cstdlib>
#include <cstring>

#include "app/files/frame_header.h"
#include "app/files/jpeg_levels.h"
#include "driver/stream_formats.h"

namespace format_map {

namespace {

// The video decoder's fields made whole pictures are coded again at this quality: high enough
// that coding adds less than the camera's own quantization.
constexpr int kFieldQuality = 92;

// RGB555 words are little-endian with the top bit unused; RGB24 pixels are the bytes blue, green,
// red, which V4L2 calls BGR24. The converters use the BT.601 matrix on video-range levels: their
// YUV output is limited range, their RGB full range.
constexpr Mapping kMappings[] = {
    {pin_format::Format::kTjpg, V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true, 0, 0, false,
     V4L2_COLORSPACE_JPEG, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT,
     V4L2_XFER_FUNC_DEFAULT},
    {pin_format::Format::kI420, V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", false, 4, 6, false,
     V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE,
     V4L2_XFER_FUNC_709},
    {pin_format::Format::kYuy2, V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false, 8, 8, false,
     V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE,
     V4L2_XFER_FUNC_709},
    {pin_format::Format::kRgb555, V4L2_PIX_FMT_XRGB555, "16-bit XRGB 1-5-5-5", false, 8, 8, true,
     V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_FULL_RANGE,
     V4L2_XFER_FUNC_709},
    {pin_format::Format::kRgb24, V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", false, 12, 12, true,
     V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_FULL_RANGE,
     V4L2_XFER_FUNC_709},
};

}  // namespace

// Counting in quarters keeps fractional bytes per pixel in integers: 640x480 YUV420 takes 640 *
// 480 * 6 / 4 = 460800 bytes. A zero or negative side gives 0, which ToV4l2 treats as a refusal.
std::uint32_t Mapping::FrameBytes(int width, int height) const {
    if (compressed || width <= 0 || height <= 0) {
        return 0;
    }
    // Widened before multiplying, so the product is taken in 64 bits and not in int.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(width) *
                                      static_cast<std::uint64_t>(height) * frameQuarters / 4);
}

MappingList Mappings() {
    return {kMappings, sizeof(kMappings) / sizeof(kMappings[0])};
}

const Mapping* FindPixelFormat(std::uint32_t pixelFormat) {
    for (const Mapping& mapping : Mappings()) {
        if (mapping.pixelFormat == pixelFormat) {
            return &mapping;
        }
    }
    return nullptr;
}

const Mapping* FindFormat(pin_format::Format format) {
    for (const Mapping& mapping : Mappings()) {
        if (mapping.format == format) {
            return &mapping;
        }
    }
    return nullptr;
}

// Keeps the ranges whose subtype is the format's; a size listed twice comes back twice, and a
// format with no range gives an empty list.
std::vector<Size> Sizes(pin_format::Format format) {
    std::vector<Size> sizes;
    const KS_DATARANGE_VIDEO* ranges = PinRanges(kCaptureStream);
    const GUID subtype = pin_format::SubtypeOf(format);
    for (ULONG i = 0; i < kFormatsPerPin; ++i) {
        if (ranges[i].DataRange.SubFormat == subtype) {
            sizes.push_back({ranges[i].VideoInfoHeader.bmiHeader.biWidth,
                             ranges[i].VideoInfoHeader.bmiHeader.biHeight});
        }
    }
    return sizes;
}

// Nearest by the sum of the width and height differences: if 320x240 and 640x480 are offered,
// 500x400 is 340 from the first and 220 from the second, so 640x480 wins. A tie keeps the size
// listed first; a format without sizes gives 0x0.
Size NearestSize(pin_format::Format format, int width, int height) {
    Size best{0, 0};
    long long bestDistance = -1;
    for (const Size& size : Sizes(format)) {
        const long long distance = std::llabs(static_cast<long long>(size.width) - width) +
                                   std::llabs(static_cast<long long>(size.height) - height);
        if (bestDistance < 0 || distance < bestDistance) {
            best = size;
            bestDistance = distance;
        }
    }
    return best;
}

// The size must match a range exactly, as one from Sizes or NearestSize does; any other gives {0,
// 0}.
IntervalRange Intervals(pin_format::Format format, int width, int height) {
    const KS_DATARANGE_VIDEO* ranges = PinRanges(kCaptureStream);
    const GUID subtype = pin_format::SubtypeOf(format);
    for (ULONG i = 0; i < kFormatsPerPin; ++i) {
        if (ranges[i].DataRange.SubFormat == subtype &&
            ranges[i].VideoInfoHeader.bmiHeader.biWidth == width &&
            ranges[i].VideoInfoHeader.bmiHeader.biHeight == height) {
            return {ranges[i].ConfigCaps.MinFrameInterval, ranges[i].ConfigCaps.MaxFrameInterval};
        }
    }
    return {0, 0};
}

v4l2_pix_format PixFormat(const Mapping& mapping, int width, int height, std::uint32_t jpegBound) {
    v4l2_pix_format pix{};
    pix.width = static_cast<std::uint32_t>(width);
    pix.height = static_cast<std::uint32_t>(height);
    pix.pixelformat = mapping.pixelFormat;
    pix.field = V4L2_FIELD_NONE;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;  // the extended fields below are filled
    // A width of 640 gives 1920 bytes for BGR24 (12 quarters), 640 for YUV420 (4 quarters, the
    // first plane alone) and 0 for Motion-JPEG.
    pix.bytesperline = pix.width * mapping.lineQuarters / 4;
    pix.sizeimage = mapping.compressed ? jpegBound : mapping.FrameBytes(width, height);
    pix.colorspace = mapping.colorspace;
    pix.ycbcr_enc = mapping.encoding;
    pix.quantization = mapping.quantization;
    pix.xfer_func = mapping.transfer;
    return pix;
}

// Each refusal returns 0 before anything is written to `out`. `turn` and `scratch` matter for
// compressed frames only; the others are copied straight from `frame`, which must not overlap
// `out`.
size_t ToV4l2(const Mapping& mapping, int width, int height, jpeg_orientation::Turn turn,
              const std::uint8_t* frame, size_t size, std::uint8_t* out, size_t capacity,
              std::vector<std::uint8_t>* scratch) {
    if (mapping.compressed) {
        // Motion-JPEG readers take every frame as full range and as the whole picture the format
        // announces: the camera's video levels are stretched, and the video decoder's fields
        // (half the rows of the size) become whole pictures as its decoded frames do.
        std::string error;
        const FrameHeaderInfo header = ReadFrameHeader(frame, size);
        // For a 640x480 format, a baseline frame whose header says 640x240 is a field; other
        // frames take the ToFullRange path.
        const bool field = header.status == FrameHeaderStatus::kBaseline && header.width == width &&
                           2 * header.height == height;
        bool made = false;
        if (field) {
            std::vector<std::uint8_t> upright;
            // The field is turned into a buffer of its own first, because `scratch` receives the
            // whole picture made from it.
            made = jpeg_orientation::Apply(turn, frame, size, &upright, &error) &&
                   jpeg_levels::FieldToFullRangeFrame(upright.data(), upright.size(), kFieldQuality,
                                                      scratch, &error);
        } else {
            made = jpeg_levels::ToFullRange(turn, frame, size, scratch, &error);
        }
        if (!made || scratch->empty() || scratch->size() > capacity) {
            return 0;
        }
        std::memcpy(out, scratch->data(), scratch->size());
        return scratch->size();
    }
    const size_t bytes = mapping.FrameBytes(width, height);
    // A frame longer than its format needs is accepted and the extra bytes are left out.
    if (bytes == 0 || size < bytes || capacity < bytes) {
        return 0;
    }
    if (mapping.bottomUp) {
        // Bottom-up formats have equal line and frame quarters, so this division is exact: 640x480
        // BGR24 has 921600 / 480 = 1920 bytes a row, and output row 0 comes from input row 479.
        const size_t row = bytes / static_cast<size_t>(height);
        for (int y = 0; y < height; ++y) {
            std::memcpy(out + row * static_cast<size_t>(y),
                        frame + row * static_cast<size_t>(height - 1 - y), row);
        }
    } else {
        std::memcpy(out, frame, bytes);
    }
    return bytes;
}

}  // namespace format_map

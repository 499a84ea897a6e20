#include "app/v4l2_compat/format_map.h"

#include <cstdlib>
#include <cstring>

#include "driver/stream_formats.h"

namespace format_map {

const std::vector<Mapping>& Mappings() {
    // RGB555 words are little-endian with the top bit unused; RGB24 pixels are the bytes blue,
    // green, red, which V4L2 calls BGR24.
    static const std::vector<Mapping> kMappings = {
        {pin_format::Format::kTjpg, V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true},
        {pin_format::Format::kI420, V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", false},
        {pin_format::Format::kYuy2, V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false},
        {pin_format::Format::kRgb555, V4L2_PIX_FMT_XRGB555, "16-bit XRGB 1-5-5-5", false},
        {pin_format::Format::kRgb24, V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", false},
    };
    return kMappings;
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
    switch (mapping.format) {
        case pin_format::Format::kTjpg:
            pix.bytesperline = 0;
            pix.sizeimage = jpegBound;
            pix.colorspace = V4L2_COLORSPACE_JPEG;
            break;
        case pin_format::Format::kI420:
            pix.bytesperline = pix.width;
            break;
        case pin_format::Format::kYuy2:
        case pin_format::Format::kRgb555:
            pix.bytesperline = pix.width * 2;
            break;
        case pin_format::Format::kRgb24:
            pix.bytesperline = pix.width * 3;
            break;
    }
    if (!mapping.compressed) {
        pix.sizeimage =
            static_cast<std::uint32_t>(pin_format::FrameBytes(mapping.format, width, height));
        // The converters use the BT.601 matrix on video-range levels.
        const bool rgb = mapping.format == pin_format::Format::kRgb555 ||
                         mapping.format == pin_format::Format::kRgb24;
        pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
        pix.ycbcr_enc = rgb ? V4L2_YCBCR_ENC_DEFAULT : V4L2_YCBCR_ENC_601;
        pix.quantization = rgb ? V4L2_QUANTIZATION_FULL_RANGE : V4L2_QUANTIZATION_LIM_RANGE;
        pix.xfer_func = V4L2_XFER_FUNC_709;
    }
    return pix;
}

size_t ToV4l2(pin_format::Format format, int width, int height, jpeg_orientation::Turn turn,
              const std::uint8_t* frame, size_t size, std::uint8_t* out, size_t capacity,
              std::vector<std::uint8_t>* scratch) {
    if (format == pin_format::Format::kTjpg) {
        std::string error;
        if (!jpeg_orientation::Apply(turn, frame, size, scratch, &error) || scratch->empty() ||
            scratch->size() > capacity) {
            return 0;
        }
        std::memcpy(out, scratch->data(), scratch->size());
        return scratch->size();
    }
    const size_t bytes = pin_format::FrameBytes(format, width, height);
    if (size < bytes || capacity < bytes || height <= 0) {
        return 0;
    }
    if (format == pin_format::Format::kRgb555 || format == pin_format::Format::kRgb24) {
        // The driver's bitmaps are bottom-up; V4L2's rows run top-down.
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

/*
 * Translates between a frame format and its name, file extension, media subtype and size in bytes,
 * and looks up in the driver's published ranges whether the capture pin has a format at a size.
 * Names and extensions come from one table that the lookups scan, while subtypes and sizes come
 * from switches over the enum. Offered joins the two sides by turning the format into its subtype
 * and searching the driver's list for it. No state is kept between calls.
 */
#include "app/camera/pin_format.h"

#include <algorithm>
#include <cctype>

#include "driver/stream_formats.h"
#include "platform/ks/ks_guids.h"

namespace pin_format {
namespace {

struct FormatInfo {
    Format format;
    const char* name;
    const char* extension;
};
// The row order is the order FormatNames returns. Names must be upper case, because ParseFormat
// compares them with upper-cased input. A new format also needs its case in SubtypeOf and
// FrameBytes.
constexpr FormatInfo kFormats[] = {{Format::kTjpg, "TJPG", "jpg"},
                                   {Format::kI420, "I420", "y4m"},
                                   {Format::kYuy2, "YUY2", "y4m"},
                                   {Format::kRgb555, "RGB555", "png"},
                                   {Format::kRgb24, "RGB24", "png"}};

}  // namespace

bool ParseFormat(const std::string& text, Format* format) {
    std::string upper = text;
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the unsigned char parameter.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const FormatInfo& info : kFormats) {
        if (upper == info.name) {
            *format = info.format;
            return true;
        }
    }
    return false;
}

const char* FormatName(Format format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) {
            return info.name;
        }
    }
    return "?";
}

std::vector<std::string> FormatNames() {
    std::vector<std::string> names;
    for (const FormatInfo& info : kFormats) {
        names.push_back(info.name);
    }
    return names;
}

const char* FileExtension(Format format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) {
            return info.extension;
        }
    }
    return "bin";
}

GUID SubtypeOf(Format format) {
    switch (format) {
        case Format::kTjpg:
            return MEDIASUBTYPE_TJPG;
        case Format::kI420:
            return MEDIASUBTYPE_I420;
        case Format::kYuy2:
            return MEDIASUBTYPE_YUY2;
        case Format::kRgb555:
            return MEDIASUBTYPE_RGB555;
        case Format::kRgb24:
            return MEDIASUBTYPE_RGB24;
    }
    return MEDIASUBTYPE_I420;
}

size_t FrameBytes(Format format, int width, int height) {
    // Widening the width first keeps the product out of int arithmetic. 640x480 gives 307200
    // pixels, so I420 takes 460800 bytes and RGB24 921600.
    const size_t pixels = static_cast<size_t>(width) * height;
    switch (format) {
        case Format::kI420:
            return pixels * 3 / 2;
        case Format::kYuy2:
        case Format::kRgb555:
            return pixels * 2;
        case Format::kRgb24:
            return pixels * 3;
        case Format::kTjpg:
            return 0;
    }
    return 0;
}

bool Offered(Format format, int width, int height) {
    const KS_DATARANGE_VIDEO* ranges = PinRanges(kCaptureStream);
    const GUID subtype = SubtypeOf(format);
    // A null list ends the loop before its first step and counts as not offered. The size must
    // equal the one in a range's header, so a size between two published ones does not match.
    for (ULONG i = 0; ranges != nullptr && i < kFormatsPerPin; ++i) {
        if (ranges[i].DataRange.SubFormat == subtype &&
            ranges[i].VideoInfoHeader.bmiHeader.biWidth == width &&
            ranges[i].VideoInfoHeader.bmiHeader.biHeight == height) {
            return true;
        }
    }
    return false;
}

std::string NotOfferedReason(Format format, int width, int height) {
    std::string text = std::string("the camera does not offer ") + FormatName(format) + " at " +
                       std::to_string(width) + "x" + std::to_string(height);
    if (format == Format::kTjpg) {
        text +=
            " (there the camera codes its frames 4:2:2, which the driver takes only into the "
            "decoded formats)";
    }
    return text;
}

}  // namespace pin_format

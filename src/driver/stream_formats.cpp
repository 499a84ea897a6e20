/*
 * Builds at compile time what the two output pins offer. Ranges are made first, then arrays of
 * pointers to them, then the stream descriptions that refer to those arrays, so all of them need
 * static storage. Both pins offer the same formats and sizes and differ in stream flag, category
 * and name. PinRanges gives format matching the very ranges that StreamInformation publishes, so a
 * client is judged by what it was shown.
 */
#include "driver/stream_formats.h"

#include <array>

#include "platform/ks/ks_guids.h"

namespace {

// One output format: its subtype, bitmap compression and bit depth. Bytes per pixel are kept
// doubled so that the 1.5 of the 12-bit formats stays an integer.
struct FormatSpec {
    const GUID* subtype;
    ULONG compression;
    USHORT bitCount;
    ULONG doubledBytesPerPixel;
    bool offeredAt160x120;
};

struct FrameSize {
    LONG width;
    LONG height;
};

// The formats in pin order, and the sizes in the order each format lists them.
constexpr FormatSpec kFormats[] = {
    {&MEDIASUBTYPE_TJPG, FOURCC_TJPG, 12, 3, false}, {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 3, true},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 4, true},  {&MEDIASUBTYPE_RGB555, KS_BI_RGB, 16, 4, true},
    {&MEDIASUBTYPE_RGB24, KS_BI_RGB, 24, 6, true},
};
constexpr FrameSize kSizes[] = {{320, 240}, {160, 120}, {176, 144}, {352, 288}, {640, 480}};

// Intervals count units of 100 nanoseconds: 333333 is about 33.3 milliseconds.
constexpr LONGLONG kMinFrameInterval = 333333;   // 30 frames per second
constexpr LONGLONG kMaxFrameInterval = 1666667;  // 6 frames per second
constexpr ULONG kAnalogStandards = 0x7F7B3;

constexpr KS_DATARANGE_VIDEO MakeRange(const FormatSpec& format, FrameSize size,
                                       ULONG streamFlags) {
    const ULONG pixels = static_cast<ULONG>(size.width * size.height);
    // For I420 at 320 by 240, 76800 pixels times 3 halved give 115200 bytes.
    const ULONG imageSize = pixels * format.doubledBytesPerPixel / 2;
    // The largest case, 640 by 480 at 24 bits, is 7372800 bits per frame, and 221184000 per second
    // at 30 frames still fits a LONG.
    const LONG bitsPerFrame = static_cast<LONG>(pixels * format.bitCount);

    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    range.DataRange.SampleSize = imageSize;
    range.DataRange.MajorFormat = MEDIATYPE_Video;
    range.DataRange.SubFormat = *format.subtype;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.bTemporalCompression = TRUE;
    range.StreamDescriptionFlags = streamFlags;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.VideoStandard = kAnalogStandards;
    // Equal minimum and maximum sizes, here and for the output, pin each range to one picture size
    // with no cropping or scaling.
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = {size.width, size.height};
    caps.MinOutputSize = caps.MaxOutputSize = {size.width, size.height};
    caps.CropGranularityX = caps.CropGranularityY = 1;
    caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = kMinFrameInterval;
    caps.MaxFrameInterval = kMaxFrameInterval;
    // The factors 6 and 30 are the frame rates of the two interval limits and must change with
    // them.
    caps.MinBitsPerSecond = bitsPerFrame * 6;
    caps.MaxBitsPerSecond = bitsPerFrame * 30;

    KS_VIDEOINFOHEADER& info = range.VideoInfoHeader;
    info.dwBitRate = static_cast<ULONG>(bitsPerFrame * 30);
    info.AvgTimePerFrame = kMinFrameInterval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size.width;
    info.bmiHeader.biHeight = size.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = format.bitCount;
    info.bmiHeader.biCompression = format.compression;
    // FormatInFormats compares this value. It equals what BitmapImageSize computes, since every
    // width listed gives rows that are already a multiple of four bytes.
    info.bmiHeader.biSizeImage = imageSize;
    return range;
}

using PinRangeArray = std::array<KS_DATARANGE_VIDEO, kFormatsPerPin>;

// Five formats in five sizes, less TJPG at 160 by 120, make 24 ranges. kFormatsPerPin has to equal
// that: a smaller value fails to compile, a larger one leaves zeroed ranges at the end.
constexpr PinRangeArray BuildPinRanges(ULONG streamFlags) {
    PinRangeArray ranges{};
    size_t count = 0;
    for (const FormatSpec& format : kFormats) {
        for (const FrameSize& size : kSizes) {
            if (size.width == 160 && !format.offeredAt160x120) {
                continue;
            }
            ranges[count++] = MakeRange(format, size, streamFlags);
        }
    }
    return ranges;
}

constexpr PinRangeArray kCaptureRanges = BuildPinRanges(KS_VIDEOSTREAM_CAPTURE);
constexpr PinRangeArray kStillRanges = BuildPinRanges(KS_VIDEOSTREAM_STILL);

using PinFormatArray = std::array<const KSDATAFORMAT*, kFormatsPerPin>;

// The pointers refer into the argument, so it must be an array that lives as long as the driver.
// Each points at a range's leading header, whose FormatSize covers the whole video range.
constexpr PinFormatArray FormatPointers(const PinRangeArray& ranges) {
    PinFormatArray pointers{};
    for (size_t i = 0; i < ranges.size(); ++i) {
        pointers[i] = &ranges[i].DataRange;
    }
    return pointers;
}

constexpr PinFormatArray kCaptureFormats = FormatPointers(kCaptureRanges);
constexpr PinFormatArray kStillFormats = FormatPointers(kStillRanges);

// Both pins answer allocator framing and dropped-frame gets; the camera class serves them.
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, TRUE, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING),
     FALSE, nullptr, 0, nullptr, nullptr, 0},
};
constexpr KSPROPERTY_ITEM kDroppedFramesItems[] = {
    {KSPROPERTY_DROPPEDFRAMES_CURRENT, TRUE, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), FALSE, nullptr, 0, nullptr, nullptr, 0},
};
constexpr KSPROPERTY_SET kStreamPropertySets[] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr},
};
// The items above publish these sizes as the least buffer lengths for a get, so a change in
// structure layout must not pass unnoticed.
static_assert(sizeof(KSPROPERTY) == 24 && sizeof(KSALLOCATOR_FRAMING) == 24);
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

constexpr HW_STREAM_INFORMATION MakePin(const PinFormatArray& formats, const GUID* name) {
    HW_STREAM_INFORMATION info{};
    info.NumberOfPossibleInstances = 1;
    info.DataFlow = KSPIN_DATAFLOW_OUT;
    info.DataAccessible = TRUE;
    info.NumberOfFormatArrayEntries = kFormatsPerPin;
    info.StreamFormatsArray = formats.data();
    // Must equal the number of entries in kStreamPropertySets.
    info.NumStreamPropArrayEntries = 2;
    info.StreamPropertiesArray = kStreamPropertySets;
    info.Category = name;
    info.Name = name;
    info.BridgeStream = FALSE;
    return info;
}

}  // namespace

// A stream's number is its index here, so the order must agree with the cases in PinRanges. With
// constinit the table is complete at load and needs no startup code.
constinit const HW_STREAM_INFORMATION StreamInformation[kPinCount] = {
    MakePin(kCaptureFormats, &PINNAME_VIDEO_CAPTURE),
    MakePin(kStillFormats, &PINNAME_VIDEO_STILL),
};

// Callers must test for null, the answer to an unknown stream number, before reading the
// kFormatsPerPin ranges.
const KS_DATARANGE_VIDEO* PinRanges(ULONG streamNumber) {
    switch (streamNumber) {
        case kCaptureStream:
            return kCaptureRanges.data();
        case kStillStream:
            return kStillRanges.data();
        default:
            return nullptr;
    }
}

// Kernel-streaming data formats and ranges for video, with the sizes and offsets clients rely on.
#pragma once

#include <cstddef>

#include "platform/ks/guid.h"

using REFERENCE_TIME = LONGLONG;  // 100-ns units

// The common head of every format: four ULONGs and three GUIDs, 16 + 48 = 64 bytes. FormatSize
// also counts the format block that follows, so a video info format gives 152.
struct KSDATAFORMAT {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
static_assert(sizeof(KSDATAFORMAT) == 64);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

struct KS_BITMAPINFOHEADER {
    ULONG biSize;
    LONG biWidth;
    // For uncompressed RGB a positive height means the rows are stored bottom-up, a negative one
    // top-down.
    LONG biHeight;
    USHORT biPlanes;
    USHORT biBitCount;
    ULONG biCompression;
    ULONG biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    ULONG biClrUsed;
    ULONG biClrImportant;
};
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

struct KS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    ULONG dwBitRate;
    ULONG dwBitErrorRate;
    // A frame's duration, not its rate: 30 frames per second is 333333. It falls at offset 40, so
    // it needs no padding before it.
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);

struct KS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

// The fields before MinFrameInterval end at byte 100, and the 64-bit member's alignment adds four
// bytes of padding to reach 104. Adding or reordering fields moves the offsets asserted below.
struct KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    LONG CropGranularityX;
    LONG CropGranularityY;
    LONG CropAlignX;
    LONG CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    LONG OutputGranularityX;
    LONG OutputGranularityY;
    LONG StretchTapsX;
    LONG StretchTapsY;
    LONG ShrinkTapsX;
    LONG ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104);

// The offsets add up without padding: 64 + 16 puts ConfigCaps at 80, its 128 bytes put
// VideoInfoHeader at 208, and 88 more end at 296.
struct KS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG StreamDescriptionFlags;
    ULONG MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);

constexpr ULONG KS_VIDEOSTREAM_CAPTURE = 0x0002;
constexpr ULONG KS_VIDEOSTREAM_STILL = 0x1000;

// FourCC codes as biCompression values.
constexpr ULONG FourCc(char a, char b, char c, char d) {
    // The first character goes into the lowest byte, so the code reads in order in little-endian
    // memory. The casts to UCHAR keep a negative char from spreading its sign into the higher
    // bytes.
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
constexpr ULONG FOURCC_TJPG = FourCc('T', 'J', 'P', 'G');
constexpr ULONG FOURCC_I420 = FourCc('I', '4', '2', '0');
constexpr ULONG FOURCC_YUY2 = FourCc('Y', 'U', 'Y', '2');
constexpr ULONG KS_BI_RGB = 0;
static_assert(FOURCC_TJPG == 0x47504A54 && FOURCC_I420 == 0x30323449 && FOURCC_YUY2 == 0x32595559);

#include "driver/format_matching.h"

#include <cstring>

#include "driver/stream_formats.h"

namespace {

bool SameGuids(const KSDATAFORMAT& a, const KSDATAFORMAT& b) {
    return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat &&
           a.Specifier == b.Specifier;
}

// The KSDATAFORMAT header and the part of KS_VIDEOINFOHEADER before its bitmap header.
constexpr ULONG kFormatBytesBeforeBitmap =
    sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);
static_assert(kFormatBytesBeforeBitmap == 112);

// What a video range of FormatSize bytes holds of its bitmap header.
constexpr ULONG kRangeBitmapBytes =
    sizeof(KS_DATARANGE_VIDEO) - offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader);

}  // namespace

BOOLEAN SameDataRange(const KSDATARANGE* a, const KSDATARANGE* b) {
    return SameGuids(*a, *b) && a->FormatSize == b->FormatSize;
}

BOOLEAN FormatInFormats(const KSDATAFORMAT* format, ULONG streamNumber) {
    const KS_DATARANGE_VIDEO* ranges = PinRanges(streamNumber);
    // A format too short to hold a video info header cannot be compared.
    if (ranges == nullptr || format == nullptr ||
        format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return FALSE;
    }
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    const KS_BITMAPINFOHEADER& bitmap = video->VideoInfoHeader.bmiHeader;
    for (ULONG i = 0; i < kFormatsPerPin; ++i) {
        const KS_DATARANGE_VIDEO& range = ranges[i];
        const KS_BITMAPINFOHEADER& offered = range.VideoInfoHeader.bmiHeader;
        if (SameGuids(*format, range.DataRange) && bitmap.biWidth == offered.biWidth &&
            bitmap.biHeight == offered.biHeight && bitmap.biSizeImage == offered.biSizeImage) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG BitmapImageSize(USHORT bitCount, LONG width, LONG height) {
    const ULONGLONG rowBytes =
        (static_cast<ULONGLONG>(bitCount) * static_cast<ULONG>(width) + 31) / 32 * 4;
    const LONGLONG signedRows = height;
    const ULONGLONG rows = static_cast<ULONGLONG>(signedRows < 0 ? -signedRows : signedRows);
    return static_cast<ULONG>(rowBytes * rows);
}

NTSTATUS DataIntersection(HW_STREAM_REQUEST_BLOCK* srb) {
    STREAM_DATA_INTERSECT_INFO* info = srb->CommandData.IntersectInfo;
    srb->ActualBytesTransferred = 0;
    // An unknown stream number has no ranges to match, like any range the pin does not offer.
    const KS_DATARANGE_VIDEO* ranges = info != nullptr ? PinRanges(info->StreamNumber) : nullptr;
    KSDATARANGE* client = info != nullptr ? info->DataRange : nullptr;
    if (ranges == nullptr || client == nullptr || client->FormatSize < sizeof(KSDATARANGE)) {
        return srb->Status = STATUS_NO_MATCH;
    }

    const KS_DATARANGE_VIDEO* match = nullptr;
    for (ULONG i = 0; i < kFormatsPerPin && match == nullptr; ++i) {
        const KS_DATARANGE_VIDEO& range = ranges[i];
        // Equal FormatSize makes the client's range a whole KS_DATARANGE_VIDEO from here on.
        if (!SameDataRange(client, &range.DataRange)) {
            continue;
        }
        const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(client);
        if (video->bFixedSizeSamples == range.bFixedSizeSamples &&
            video->bTemporalCompression == range.bTemporalCompression &&
            video->StreamDescriptionFlags == range.StreamDescriptionFlags &&
            video->MemoryAllocationFlags == range.MemoryAllocationFlags &&
            RtlCompareMemory(&video->ConfigCaps, &range.ConfigCaps, sizeof(range.ConfigCaps)) ==
                sizeof(range.ConfigCaps) &&
            video->VideoInfoHeader.bmiHeader.biWidth == range.VideoInfoHeader.bmiHeader.biWidth &&
            video->VideoInfoHeader.bmiHeader.biHeight == range.VideoInfoHeader.bmiHeader.biHeight) {
            match = &range;
        }
    }
    if (match == nullptr) {
        return srb->Status = STATUS_NO_MATCH;
    }

    auto* video = reinterpret_cast<KS_DATARANGE_VIDEO*>(client);
    KS_VIDEOINFOHEADER& header = video->VideoInfoHeader;
    // The copy takes biSize bytes of bitmap header: more than the range holds would read past
    // it, fewer would leave no room for the image size written below.
    if (header.bmiHeader.biSize != kRangeBitmapBytes) {
        return srb->Status = STATUS_INVALID_PARAMETER;
    }

    // A longer interval than the pin's slowest rate is pulled back to it, with that rate's bits.
    if (header.AvgTimePerFrame > match->ConfigCaps.MaxFrameInterval) {
        header.AvgTimePerFrame = match->ConfigCaps.MaxFrameInterval;
        header.dwBitRate = static_cast<ULONG>(match->ConfigCaps.MinBitsPerSecond);
    }

    const ULONG formatSize = kFormatBytesBeforeBitmap + header.bmiHeader.biSize;
    if (info->SizeOfDataFormatBuffer == 0) {
        srb->ActualBytesTransferred = formatSize;
        return srb->Status = STATUS_BUFFER_OVERFLOW;
    }
    if (info->SizeOfDataFormatBuffer < formatSize || info->DataFormatBuffer == nullptr) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }

    KS_DATAFORMAT_VIDEOINFOHEADER format;
    static_assert(sizeof(format) == kFormatBytesBeforeBitmap + kRangeBitmapBytes);
    std::memcpy(&format.DataFormat, client, sizeof(KSDATAFORMAT));
    format.DataFormat.FormatSize = formatSize;
    std::memcpy(&format.VideoInfoHeader, &header, sizeof(KS_VIDEOINFOHEADER));
    const KS_BITMAPINFOHEADER& bitmap = format.VideoInfoHeader.bmiHeader;
    const ULONG imageSize = BitmapImageSize(bitmap.biBitCount, bitmap.biWidth, bitmap.biHeight);
    format.VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
    format.DataFormat.SampleSize = imageSize;
    std::memcpy(info->DataFormatBuffer, &format, formatSize);
    srb->ActualBytesTransferred = formatSize;
    return srb->Status = STATUS_SUCCESS;
}

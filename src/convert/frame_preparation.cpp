/*
 * Gets a decoded frame ready for conversion and reports where its planes are. A 640x480 frame from
 * a sensor without full frames is built in the scratch buffer from a half-height field; other
 * 4:2:0 frames stay in the source buffer, where 352-wide ones have their flagged rows smoothed.
 * The resulting planes point into whichever buffer was used, so that buffer must outlive the
 * conversion. Buffer lengths are checked before any pixel is touched, since the row helpers check
 * none themselves.
 */
#include "convert/frame_preparation.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr ULONG kFieldWidth = 640;
constexpr ULONG kFieldFrameRows = 480;
constexpr ULONG kSmoothedWidth = 352;

// (a + b) >> 1 per byte. Eight bytes at a time in a general register: a + b = 2 (a & b) + (a ^ b),
// and the low bit of each byte of a ^ b is dropped before the shift so no byte borrows from the
// next one.
void AverageRows(const UCHAR* a, const UCHAR* b, ULONG width, UCHAR* out) {
    constexpr std::uint64_t kHighSevenBits = 0xFEFEFEFEFEFEFEFEull;
    ULONG j = 0;
    for (; j + 8 <= width; j += 8) {
        std::uint64_t x;
        std::uint64_t y;
        // memcpy allows loads from any address, as rows need not start on an 8-byte boundary.
        std::memcpy(&x, a + j, 8);
        std::memcpy(&y, b + j, 8);
        // For bytes 5 and 8: 5 & 8 = 0, 5 ^ 8 = 13, masked to 12 and halved to 6, which equals (5
        // + 8) >> 1. Each byte result is an average and so at most 255, which keeps the addition
        // from carrying into the next byte.
        const std::uint64_t average = (x & y) + (((x ^ y) & kHighSevenBits) >> 1);
        std::memcpy(out + j, &average, 8);
    }
    // Finishes widths that are not a multiple of 8. The sum is formed as int, so 255 + 255 does
    // not wrap before the shift.
    for (; j < width; ++j) {
        out[j] = static_cast<UCHAR>((a[j] + b[j]) >> 1);
    }
}

// A missing sensor record counts as not a field frame, so such a device takes the ordinary path
// even at 640x480.
bool IsFieldFrame(const DeviceContext* device) {
    return device->width == kFieldWidth && device->height == kFieldFrameRows &&
           device->sensorInfo != nullptr && device->sensorInfo->fullFrames == 0;
}

}  // namespace

// The two buffers must not overlap, because frame rows are written while later field rows are
// still to be read.
void DoubleFieldLines(const UCHAR* field, ULONG width, ULONG fieldRows, UCHAR* frame) {
    const ULONG chromaWidth = width / 2;
    const ULONG fieldLuma = width * fieldRows;
    const UCHAR* fieldU = field + fieldLuma;
    // A 4:2:0 chroma plane is a quarter of luma: a 640x240 field has 153600 luma bytes and 38400
    // per chroma plane, the doubled frame 307200 and 76800.
    const UCHAR* fieldV = fieldU + fieldLuma / 4;
    const ULONG frameLuma = 2 * fieldLuma;
    UCHAR* luma = frame;
    UCHAR* u = frame + frameLuma;
    UCHAR* v = u + frameLuma / 4;
    for (ULONG k = 0; k < fieldRows; ++k) {
        const UCHAR* row = field + k * width;
        UCHAR* even = luma + 2 * k * width;
        std::memcpy(even, row, width);
        // The last field row has no successor to average with; for k = 239, frame rows 478 and 479
        // come out identical.
        if (k + 1 < fieldRows) {
            AverageRows(row, row + width, width, even + width);
        } else {
            std::memcpy(even + width, row, width);
        }
    }
    for (ULONG c = 0; c < fieldRows / 2; ++c) {
        for (ULONG copy = 0; copy < 2; ++copy) {
            // Field chroma row c fills frame chroma rows 2c and 2c + 1, so c = 119 ends at row
            // 239, the last one.
            std::memcpy(u + (2 * c + copy) * chromaWidth, fieldU + c * chromaWidth, chromaWidth);
            std::memcpy(v + (2 * c + copy) * chromaWidth, fieldV + c * chromaWidth, chromaWidth);
        }
    }
}

void SmoothInsertedRows(const USHORT* flags, ULONG flagCount, UCHAR* luma, ULONG width,
                        ULONG rows) {
    // Flagged rows are at least four apart, so no average reads a row already rewritten.
    for (ULONG i = 1; i + 1 < rows && i < flagCount; ++i) {
        if (flags[i] != 0) {
            UCHAR* row = luma + i * width;
            AverageRows(row - width, row + width, width, row);
        }
    }
}

ULONG SensorKindOf(const DeviceContext* device) {
    return device->sensorInfo != nullptr ? device->sensorInfo->kind : SensorKindNone;
}

BOOLEAN PrepareYuv420Frame(const DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* scratch, ULONG scratchLength, DecodedPlanes* planes) {
    const ULONG width = device->width;
    const ULONG height = device->height;
    // Tested first because the source then holds only half the rows: 230400 bytes suffice here,
    // while the scratch buffer needs the full 460800.
    if (IsFieldFrame(device)) {
        const ULONG fieldRows = height / 2;
        if (source == nullptr || scratch == nullptr ||
            sourceLength < DecodedFrameBytes(width, fieldRows, ChromaForm::Yuv420) ||
            scratchLength < DecodedFrameBytes(width, height, ChromaForm::Yuv420)) {
            return FALSE;
        }
        DoubleFieldLines(source, width, fieldRows, scratch);
        return LocateDecodedPlanes(scratch, scratchLength, width, height, ChromaForm::Yuv420,
                                   planes);
    }
    // Must succeed before the smoothing below, as it proves that the source really holds width *
    // height luma bytes to rewrite. The planes refer to the same memory, so they show the smoothed
    // rows.
    if (!LocateDecodedPlanes(source, sourceLength, width, height, ChromaForm::Yuv420, planes)) {
        return FALSE;
    }
    if (width == kSmoothedWidth) {
        SmoothInsertedRows(device->insertedRowFlags, kInsertedRowFlagCount, source, width, height);
    }
    return TRUE;
}

ULONG RawFrameScratchBytes(const DeviceContext* device) {
    // Uses the same test as PrepareYuv420Frame, so the two agree on when scratch space is written;
    // at 640x480 this is 460800 bytes.
    return IsFieldFrame(device)
               ? DecodedFrameBytes(device->width, device->height, ChromaForm::Yuv420)
               : 0;
}

BOOLEAN LocateYuv422Frame(const DeviceContext* device, const UCHAR* source, ULONG sourceLength,
                          DecodedPlanes* planes) {
    return LocateDecodedPlanes(source, sourceLength, device->width, device->height,
                               ChromaForm::Yuv422, planes);
}

ULONG ConvertedFrameBytes(const DeviceContext* device, ULONG bytesPerPixelTimes2) {
    if (!FrameDimensionsValid(device->width, device->height)) {
        return 0;
    }
    // The doubled factor keeps 1.5 bytes per pixel an integer: a factor of 3 at 352x288 gives
    // 304128 / 2 = 152064. Multiplying before halving keeps the result exact.
    return device->width * device->height * bytesPerPixelTimes2 / 2;
}

// Plane geometry and block placement. The planes are 8-bit, one per frame component, back to back
// in increasing component identifier order; a plane's width is also its row stride.
#pragma once

#include "jpeg/decoder_records.h"

// Plane sizes and offsets, the MCU grid, totalPlaneBytes. Fails the frame when the planes do not
// fit the decode buffer.
void ComputePlaneGeometry(JpegDecoder* d);
void ComputeScanGeometry(JpegDecoder* d);
// Whether the planes the frame header describes lie inside the decode buffer.
bool PlanesFitBuffer(const JpegDecoder* d);

// Where the current MCU of component c starts in its plane, as a row and column; false when the
// planes are unusable or c has none.
struct McuPlacement {
    ULONG row;
    ULONG column;
};
bool PlaceMcu(const JpegDecoder* d, LONG c, McuPlacement* placement);

// Where block (y, x) of component c in the MCU placed at `placement` starts (its rows follow a
// plane width apart); false (nothing to write) when the block would not lie wholly inside its
// plane. This and the block stepping below run for every block, hence inline.
inline bool BlockStart(const JpegDecoder* d, LONG c, const McuPlacement& placement, LONG y, LONG x,
                       UCHAR** start) {
    const JpegFrameHeader& f = d->frame;
    const std::int64_t width = f.planeWidth[c];
    const std::int64_t row = std::int64_t{placement.row} + std::int64_t{y} * 8;
    const std::int64_t column = std::int64_t{placement.column} + std::int64_t{x} * 8;
    if (column + 8 > width || row + 8 > f.planeHeight[c]) {
        return false;
    }
    *start = d->outputBase + f.planeOffset[c] + row * width + column;
    return true;
}

// Whether the current MCU is the last of its line.
inline bool EndsMcuLine(const JpegDecoder* d) {
    const LONG next = d->currentMcu + 1;
    const LONG perLine = d->scan.scanMcusPerLine;
    if (next < 0 || perLine <= 0) {
        return next % perLine == 0;
    }
    const ULONG n = static_cast<ULONG>(next);
    const ULONG p = static_cast<ULONG>(perLine);
    return n - DivideBy(n, p, d->scan.scanMcusPerLineReciprocal) * p == 0;
}

inline void AdvanceBlockPosition(JpegDecoder* d, LONG j, LONG y, LONG x, LONG vCount, LONG hCount) {
    JpegFrameHeader& f = d->frame;
    const LONG c = d->scan.scanComponentIds[j];
    const ULONG width = static_cast<ULONG>(f.planeWidth[c]);
    // Unsigned arithmetic: a hostile geometry may run the origin off; placement checks catch it.
    const ULONG p = f.mcuOrigin[c] + static_cast<ULONG>(y) * 8 * width + static_cast<ULONG>(x) * 8;
    if (y == 0 && x == hCount - 1) {
        if (EndsMcuLine(d)) {
            f.nextMcuOrigin[c] = p + 8 + (8 * static_cast<ULONG>(vCount) - 1) * width;
        } else {
            f.nextMcuOrigin[c] = p + 8;
        }
    }
    if (y == vCount - 1 && x == hCount - 1) {
        f.mcuOrigin[c] = f.nextMcuOrigin[c];
    }
}

#include "jpeg/plane_layout.h"

namespace {
using Wide = std::int64_t;
}  // namespace

void ComputePlaneGeometry(JpegDecoder* d) {
    JpegFrameHeader& f = d->frame;
    f.maxH = 1;
    f.maxV = 1;
    for (int c = 0; c < kJpegSlots; ++c) {
        f.maxH = f.hSampling[c] > f.maxH ? f.hSampling[c] : f.maxH;
        f.maxV = f.vSampling[c] > f.maxV ? f.vSampling[c] : f.maxV;
    }
    Wide total = 0;
    for (int c = 0; c < kJpegSlots; ++c) {
        if (f.hSampling[c] == 0) {
            continue;
        }
        const Wide width = (Wide{f.samplesPerLine} * f.hSampling[c] - 1) / f.maxH + 1;
        const Wide height = (Wide{f.lines} * f.vSampling[c] - 1) / f.maxV + 1;
        f.planeWidth[c] = static_cast<LONG>(width);
        f.planeWidthReciprocal[c] = DivisionReciprocal(static_cast<ULONG>(f.planeWidth[c]));
        f.planeHeight[c] = static_cast<LONG>(height);
        f.planeOffset[c] = static_cast<ULONG>(total < 0xFFFFFFFF ? total : 0xFFFFFFFF);
        f.mcuOrigin[c] = 0;
        total += width * height;
    }
    d->totalPlaneBytes = static_cast<ULONG>(total < 0xFFFFFFFF ? total : 0xFFFFFFFF);
    f.mcusPerLine = ((f.samplesPerLine - 1) / f.maxH) / 8 + 1;
    f.mcuRows = f.lines == 0 ? 0 : ((f.lines - 1) / f.maxV) / 8 + 1;
    d->planesFit = total <= d->outputSize;
    if (!d->planesFit) {
        AbortFrame(d);
    }
}

void ComputeScanGeometry(JpegDecoder* d) {
    const JpegFrameHeader& f = d->frame;
    JpegScanHeader& s = d->scan;
    if (s.scanComponentCount == 1) {
        const LONG c = s.scanComponentIds[0];
        s.scanMcusPerLine =
            static_cast<LONG>(((Wide{f.samplesPerLine} * f.hSampling[c] - 1) / f.maxH) / 8 + 1);
        s.scanMcuRows = static_cast<LONG>(((Wide{f.lines} * f.vSampling[c] - 1) / f.maxV) / 8 + 1);
    } else {
        s.scanMcusPerLine = f.mcusPerLine;
        s.scanMcuRows = f.mcuRows;
    }
}

bool PlanesFitBuffer(const JpegDecoder* d) {
    const JpegFrameHeader& f = d->frame;
    for (int c = 0; c < kJpegSlots; ++c) {
        if (f.hSampling[c] != 0 &&
            Wide{f.planeOffset[c]} + Wide{f.planeWidth[c]} * f.planeHeight[c] > d->outputSize) {
            return false;
        }
    }
    return true;
}

bool PlaceMcu(const JpegDecoder* d, LONG c, McuPlacement* placement) {
    const JpegFrameHeader& f = d->frame;
    if (!d->planesFit || f.hSampling[c] == 0 || f.planeWidth[c] <= 0) {
        return false;
    }
    const ULONG width = static_cast<ULONG>(f.planeWidth[c]);
    placement->row = DivideBy(f.mcuOrigin[c], width, f.planeWidthReciprocal[c]);
    placement->column = f.mcuOrigin[c] - placement->row * width;
    return true;
}

bool BlockRowAddresses(const JpegDecoder* d, LONG c, const McuPlacement& placement, LONG y, LONG x,
                       UCHAR* rows[8]) {
    const JpegFrameHeader& f = d->frame;
    const Wide width = f.planeWidth[c];
    const Wide row = Wide{placement.row} + Wide{y} * 8;
    const Wide column = Wide{placement.column} + Wide{x} * 8;
    if (column + 8 > width || row + 8 > f.planeHeight[c]) {
        return false;
    }
    UCHAR* start = d->outputBase + f.planeOffset[c] + row * width + column;
    for (int r = 0; r < 8; ++r) {
        rows[r] = start + r * width;
    }
    return true;
}

namespace {

// Whether the current MCU is the last of its line.
bool EndsMcuLine(const JpegDecoder* d) {
    const LONG next = d->currentMcu + 1;
    const LONG perLine = d->scan.scanMcusPerLine;
    if (next < 0 || perLine <= 0) {
        return next % perLine == 0;
    }
    const ULONG n = static_cast<ULONG>(next);
    const ULONG p = static_cast<ULONG>(perLine);
    return n - DivideBy(n, p, d->scan.scanMcusPerLineReciprocal) * p == 0;
}

}  // namespace

void AdvanceBlockPosition(JpegDecoder* d, LONG j, LONG y, LONG x, LONG vCount, LONG hCount) {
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

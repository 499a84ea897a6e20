/*
 * Turns the sampling factors and picture size in the frame header into plane sizes, offsets and
 * MCU counts, then uses them to locate MCUs in the output. ComputePlaneGeometry must run first,
 * since the scan geometry and both checks read the maxima, plane fields or planesFit it stores.
 */
#include "jpeg/plane_layout.h"

namespace {
using Wide = std::int64_t;
}  // namespace

void ComputePlaneGeometry(JpegDecoder* d) {
    JpegFrameHeader& f = d->frame;
    // Starting at 1 keeps both maxima usable as divisors even if every slot is empty.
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
        // Rounds up: 641 samples with factor 1 of 2 give (641 - 1) / 2 + 1 = 321.
        const Wide width = (Wide{f.samplesPerLine} * f.hSampling[c] - 1) / f.maxH + 1;
        const Wide height = (Wide{f.lines} * f.vSampling[c] - 1) / f.maxV + 1;
        f.planeWidth[c] = static_cast<LONG>(width);
        f.planeWidthReciprocal[c] = DivisionReciprocal(static_cast<ULONG>(f.planeWidth[c]));
        f.planeHeight[c] = static_cast<LONG>(height);
        // Saturates rather than wraps, so an oversized layout cannot yield a small offset.
        f.planeOffset[c] = static_cast<ULONG>(total < 0xFFFFFFFF ? total : 0xFFFFFFFF);
        f.mcuOrigin[c] = 0;
        total += width * height;
    }
    d->totalPlaneBytes = static_cast<ULONG>(total < 0xFFFFFFFF ? total : 0xFFFFFFFF);
    f.mcusPerLine = ((f.samplesPerLine - 1) / f.maxH) / 8 + 1;
    f.mcuRows = f.lines == 0 ? 0 : ((f.lines - 1) / f.maxV) / 8 + 1;
    // Compares the 64-bit sum, not the clamped copy.
    d->planesFit = total <= d->outputSize;
    if (!d->planesFit) {
        AbortFrame(d);
    }
}

void ComputeScanGeometry(JpegDecoder* d) {
    const JpegFrameHeader& f = d->frame;
    JpegScanHeader& s = d->scan;
    // A one-component scan counts that component's own blocks: 650 samples at factor 2 of 2 give
    // 82, against 41 interleaved MCUs.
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
    // The origin is a byte offset within the plane: 2568 at width 320 is row 8, column 8.
    placement->row = DivideBy(f.mcuOrigin[c], width, f.planeWidthReciprocal[c]);
    placement->column = f.mcuOrigin[c] - placement->row * width;
    return true;
}

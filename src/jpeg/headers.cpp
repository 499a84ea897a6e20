// The frame, scan, restart-interval and line-count headers. Segment lengths are read and not used:
// each parser reads exactly its fields.
#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"
#include "jpeg/markers.h"
#include "jpeg/plane_layout.h"

namespace {

void SetMcuCount(JpegDecoder* d) {
    d->mcuCount = d->frame.lines == 0 ? -1 : d->scan.scanMcusPerLine * d->scan.scanMcuRows;
}

// A frame header the records cannot hold: nothing of it may be used.
void RejectFrameHeader(JpegDecoder* d) {
    d->frameHeaderValid = false;
    AbortFrame(d);
}

void RejectScanHeader(JpegDecoder* d) {
    d->scan.scanComponentCount = 0;
    d->mcuCount = 0;
    AbortFrame(d);
}

const void* QuantTableOf(const JpegDecoder* d, LONG id) {
    return d->simdPath ? static_cast<const void*>(d->tables->quantTables16[id])
                       : static_cast<const void*>(d->tables->quantTables32[id]);
}

}  // namespace

void ParseFrameHeader(JpegDecoder* d) {
    JpegFrameHeader& f = d->frame;
    ReadInputWord(d);
    f.frameType = 0;
    f.precision = ReadInputByte(d);
    f.lines = ReadInputWord(d);
    f.samplesPerLine = ReadInputWord(d);
    for (int c = 0; c < kJpegSlots; ++c) {
        f.hSampling[c] = 0;
        f.vSampling[c] = 0;
        f.quantTableId[c] = 0;
    }
    f.componentCount = ReadInputByte(d);
    // A line of no samples has planes no block can be placed in (the line count may come later).
    if (f.samplesPerLine == 0 || f.componentCount == 0 || f.componentCount > kJpegSlots) {
        RejectFrameHeader(d);
        return;
    }
    for (LONG i = 0; i < f.componentCount; ++i) {
        const LONG id = ReadInputByte(d);
        const UCHAR sampling = ReadInputByte(d);
        const LONG tq = ReadInputByte(d);
        const LONG h = sampling >> 4;
        const LONG v = sampling & 15;
        // Sampling factors are 1..4; identifiers index 16-entry records; the table must exist.
        if (id >= kJpegSlots || tq >= kJpegSlots || h < 1 || h > 4 || v < 1 || v > 4 ||
            QuantTableOf(d, tq) == nullptr) {
            RejectFrameHeader(d);
            return;
        }
        f.componentIds[i] = id;
        f.hSampling[id] = h;
        f.vSampling[id] = v;
        f.quantTableId[id] = tq;
    }
    ComputePlaneGeometry(d);
    d->frameHeaderValid = !d->aborted;
}

void ParseScanHeader(JpegDecoder* d) {
    JpegScanHeader& s = d->scan;
    ReadInputWord(d);
    s.scanComponentCount = ReadInputByte(d);
    if (s.scanComponentCount == 0 || s.scanComponentCount > kJpegSlots || !d->frameHeaderValid) {
        RejectScanHeader(d);
        return;
    }
    for (LONG j = 0; j < s.scanComponentCount; ++j) {
        const LONG id = ReadInputByte(d);
        const UCHAR tables = ReadInputByte(d);
        const LONG td = tables >> 4;
        const LONG ta = tables & 15;
        // The component must be in the frame and both of its Huffman tables must exist.
        if (id >= kJpegSlots || d->frame.hSampling[id] == 0 ||
            d->tables->dcDecodeTables[td] == nullptr || d->tables->acDecodeTables[ta] == nullptr) {
            RejectScanHeader(d);
            return;
        }
        s.scanComponentIds[j] = id;
        s.dcTableIds[j] = td;
        s.acTableIds[j] = ta;
    }
    s.spectralStart = ReadInputByte(d);
    s.spectralEnd = ReadInputByte(d);
    const UCHAR approximation = ReadInputByte(d);
    s.approxHigh = approximation >> 4;
    s.approxLow = approximation & 15;
    ComputeScanGeometry(d);
    SetMcuCount(d);
    ResetDcPredictors(d);
}

void ParseRestartInterval(JpegDecoder* d) {
    ReadInputWord(d);
    d->frame.restartInterval = ReadInputWord(d);
}

void ParseLineCount(JpegDecoder* d) {
    ReadInputWord(d);
    d->frame.lines = ReadInputWord(d);
    if (d->scan.scanComponentCount != 0) {
        if (!d->frameHeaderValid) {
            RejectScanHeader(d);
            return;
        }
        ComputePlaneGeometry(d);
        ComputeScanGeometry(d);
        SetMcuCount(d);
    }
}

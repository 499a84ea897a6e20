// Coefficients from the entropy-coded data: DC prediction, AC run/size decoding in zig-zag order,
// and the restart markers that split a scan into intervals, with resynchronisation after errors.
#pragma once

#include "jpeg/bit_reader.h"
#include "jpeg/decoder_records.h"

// The new DC value of the current component (also left in dcPredictorValue).
LONG DecodeDcCoefficient(JpegDecoder* d);
// Fills coefficients 1..63; below 64 on success, 64 or more on failure.
LONG DecodeAcCoefficients(JpegDecoder* d, LONG* block);
LONG DecodeAcCoefficients(JpegDecoder* d, std::int16_t* block);
// Both of one block: coefficient 0 from the DC table (the block takes the low bits of the new DC
// value), then 1..63 from the AC table, exactly as the two calls above in turn; the AC table stays
// current. One fast reader serves the whole block.
LONG DecodeBlockCoefficients(JpegDecoder* d, const HuffmanSpec* dcSpec,
                             const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                             const HuffmanDecodeTable* acTable, LONG* block);
LONG DecodeBlockCoefficients(JpegDecoder* d, const HuffmanSpec* dcSpec,
                             const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                             const HuffmanDecodeTable* acTable, std::int16_t* block);
// A fast reader kept open from block to block of a scan, so that the position is handed back to
// the bit-by-bit readers only when they or the marker stage need it.
struct ScanReader {
    FastBitReader reader;
    bool open;
};
// One block as DecodeBlockCoefficients decodes it, on a block whose coefficients 1..63 are already
// zero, through the scan's reader. Every coefficient written lies below the zig-zag position
// returned (up to 63), or anywhere when the block failed.
LONG DecodeScanBlock(JpegDecoder* d, ScanReader* s, const HuffmanSpec* dcSpec,
                     const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                     const HuffmanDecodeTable* acTable, std::int16_t* block);
// Hands the position back (inputPos, bitIndex, bitBuffer exactly as the bit-by-bit readers would
// have left them); nothing when the reader is not open.
void CloseScanReader(JpegDecoder* d, ScanReader* s);

void ResetDcPredictors(JpegDecoder* d);
void ProcessRestartBoundary(JpegDecoder* d);
void ReadRestartMarker(JpegDecoder* d);
void ResynchronizeAtRestart(JpegDecoder* d);

// Coefficients from the entropy-coded data: DC prediction, AC run/size decoding in zig-zag order,
// and the restart markers that split a scan into intervals, with resynchronisation after errors.
#pragma once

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
// The same on a block whose coefficients 1..63 are already zero. Every coefficient written lies
// below the zig-zag position returned (up to 63), or anywhere when the block failed.
LONG DecodeClearedBlockCoefficients(JpegDecoder* d, const HuffmanSpec* dcSpec,
                                    const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                                    const HuffmanDecodeTable* acTable, std::int16_t* block);

void ResetDcPredictors(JpegDecoder* d);
void ProcessRestartBoundary(JpegDecoder* d);
void ReadRestartMarker(JpegDecoder* d);
void ResynchronizeAtRestart(JpegDecoder* d);

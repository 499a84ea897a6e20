// Coefficients from the entropy-coded data: DC prediction, AC run/size decoding in zig-zag order,
// and the restart markers that split a scan into intervals, with resynchronisation after errors.
#pragma once

#include "jpeg/decoder_records.h"

// The new DC value of the current component (also left in dcPredictorValue).
LONG DecodeDcCoefficient(JpegDecoder* d);
// Fills coefficients 1..63; below 64 on success, 64 or more on failure.
LONG DecodeAcCoefficients(JpegDecoder* d, LONG* block);
LONG DecodeAcCoefficients(JpegDecoder* d, std::int16_t* block);

void ResetDcPredictors(JpegDecoder* d);
void ProcessRestartBoundary(JpegDecoder* d);
void ReadRestartMarker(JpegDecoder* d);
void ResynchronizeAtRestart(JpegDecoder* d);

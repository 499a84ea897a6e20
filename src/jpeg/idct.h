// Dequantization and the inverse transforms. Both are the same 8-point factorisation with 13-bit
// fixed-point constants (value x 8192), columns first, then rows:
//  - plain: 32-bit arithmetic, 2 fraction bits kept between the passes, samples bounded to
//    0..maxSample after the level shift;
//  - SIMD: 16-bit dequantization, pass 1 in 32-bit lanes keeping 4 fraction bits and saturating to
//    16 bits, pass 2 in 16-bit lanes with high-half multiplies, samples saturated to 0..255.
// They differ by at most one level on blocks of real pictures. The SIMD one runs with SSE2 where
// the processor has it; InverseTransformBlockSimdModel is the same arithmetic in portable scalar
// code, used elsewhere and as its test oracle. A null quantization table writes nothing.
// The plain transform also takes 16-bit coefficients: it reads only their low 16 bits either way.
// The plain transforms use no vector registers: they serve where the floating-point state is not
// saved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/types.h"

void InverseTransformBlock(const LONG* block, UCHAR* const rows[8], const LONG* quantTable,
                           LONG levelShift, LONG maxSample);
void InverseTransformBlock(const std::int16_t* block, UCHAR* const rows[8], const LONG* quantTable,
                           LONG levelShift, LONG maxSample);
// The plain transform of a block whose only coefficient is dc.
void InverseTransformDcOnlyBlock(std::int16_t dc, UCHAR* const rows[8], const LONG* quantTable,
                                 LONG levelShift, LONG maxSample);
// The SIMD transforms write row r of the block at out + r x stride.
void InverseTransformBlockSimd(const std::int16_t* block, UCHAR* out, std::ptrdiff_t stride,
                               const std::int16_t* quantTable);
void InverseTransformBlockSimdModel(const std::int16_t* block, UCHAR* out, std::ptrdiff_t stride,
                                    const std::int16_t* quantTable);

// The SIMD transform on two blocks at once with AVX2, exactly as two InverseTransformBlockSimd
// calls in turn (A then B); both quantization tables present. Only where ProcessorHasAvx2().
void InverseTransformBlockPairAvx2(const std::int16_t* blockA, UCHAR* outA, std::ptrdiff_t strideA,
                                   const std::int16_t* quantA, const std::int16_t* blockB,
                                   UCHAR* outB, std::ptrdiff_t strideB, const std::int16_t* quantB);
// Whether the processor and the system support AVX2 (asked once per decoder).
bool ProcessorHasAvx2();

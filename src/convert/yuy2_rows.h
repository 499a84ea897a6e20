// YUY2 row kernels: pixel pairs Y0 U Y1 V, copied from a luma row and its chroma row. The scalar
// row is the reference; the SIMD rows give exactly its bytes.
#pragma once

#include "convert/row_kernel.h"

// One row left to right; an odd last pixel writes its Y and U only. No vector registers: this is
// the row for processors (or frames) without SIMD.
void Yuy2Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
             const void* context);
// The same for two luma rows that share their chroma row, each to its own output.
void Yuy2RowPair(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v, UCHAR* out0,
                 UCHAR* out1, ULONG width, const void* context);

// Thirty-two pixels per step, the remainder through the scalar row. Null in builds without SSE2.
extern const RowKernel Yuy2RowSse2;
// A mirrored row read from its end: output column x takes source column width - 1 - x, so each
// output pair is Y(width - 1 - 2k), U(width / 2 - 1 - k), Y(width - 2 - 2k), V(width / 2 - 1 - k).
// The width must be even. Null in builds without SSE2.
extern const RowKernel Yuy2MirroredRowSse2;
// The same with an SSSE3 byte shuffle for the reversals; only for processors that have SSSE3.
extern const RowKernel Yuy2MirroredRowSsse3;
// The fastest mirrored SIMD row this processor runs; null in builds without SSE2.
RowKernel Yuy2MirroredRowSimd();

// AVX2 rows: sixty-four pixels per step, the remainder through the rows above. The pair row writes
// two luma rows that share their chroma row. Null in builds for other processors; only for
// processors that report AVX2.
extern const RowKernel Yuy2RowAvx2;
extern const RowPairKernel Yuy2RowPairAvx2;
// Mirrored as Yuy2MirroredRowSse2; the width must be even.
extern const RowKernel Yuy2MirroredRowAvx2;

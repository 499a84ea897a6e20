// The shape every per-row conversion kernel has, so one planar driver serves all of them.
#pragma once

#include "platform/kernel/types.h"

// Converts `width` pixels of one source row, left to right: luma sample x takes chroma sample
// x / 2 of `u` and `v`. Writes exactly the pixels' bytes at `out` and reads exactly `width` luma
// and (width + 1) / 2 chroma samples. `context` carries what the kernel looks up (its tables).
using RowKernel = void (*)(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                           const void* context);

// Two source rows that share one chroma row (4:2:0 rows 2c and 2c + 1, either first), each to its
// own output: the chroma work of a step is done once for both. Otherwise as RowKernel.
using RowPairKernel = void (*)(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                               UCHAR* out0, UCHAR* out1, ULONG width, const void* context);

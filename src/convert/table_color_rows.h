// Row kernels of the table path. The context is the DeviceContext whose tables they read; the
// caller makes sure the tables exist.
#pragma once

#include "convert/row_kernel.h"

// One 16-bit load from rgb555Table per pixel.
void TableRgb555Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                    const void* device);
// Per pixel: its luma term plus the terms of its chroma sample (blue = luma + uToBlue, green =
// luma - vToGreen - uToGreen, red = luma + vToRed), each clamped to 0..255; bytes blue, green,
// red. The chroma terms are looked up once for the pixels that share them.
void TableRgb24Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                   const void* device);
// The same for two rows that share a chroma row.
void TableRgb24RowPair(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                       UCHAR* out0, UCHAR* out1, ULONG width, const void* device);

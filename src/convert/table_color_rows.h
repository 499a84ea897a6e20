// Row kernels of the table path. The context is the DeviceContext whose tables they read; the
// caller makes sure the tables exist.
#pragma once

#include "convert/row_kernel.h"

// One 16-bit load from rgb555Table per pixel.
void TableRgb555Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                    const void* device);
// Five term loads and three clamps per pixel; bytes blue, green, red.
void TableRgb24Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                   const void* device);

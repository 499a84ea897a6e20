/*
 * Applies SimdColorMath to a row one pixel at a time and stores the result in either RGB layout.
 */
#include "convert/simd_color_math.h"

void SimdRgb555RowScalar(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                         const void*) {
    for (ULONG x = 0; x < width; ++x) {
        const USHORT word = PackRgb555(SimdColorMath(y[x], u[x / 2], v[x / 2]));
        // Low byte first: full red packs to 0x7C00 and is stored as 0x00, 0x7C.
        out[2 * x] = static_cast<UCHAR>(word);
        out[2 * x + 1] = static_cast<UCHAR>(word >> 8);
    }
}

void SimdRgb24RowScalar(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                        const void*) {
    for (ULONG x = 0; x < width; ++x) {
        // Pixels 0 and 1 share chroma sample 0.
        const Rgb8 pixel = SimdColorMath(y[x], u[x / 2], v[x / 2]);
        out[3 * x] = pixel.blue;
        out[3 * x + 1] = pixel.green;
        out[3 * x + 2] = pixel.red;
    }
}

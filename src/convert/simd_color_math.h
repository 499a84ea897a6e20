// The SIMD path's colour arithmetic: BT.601 video range with gains scaled by 64, in 16-bit lanes.
//
// The scalar functions here are the model of that arithmetic, bit for bit: the SIMD kernels must
// give exactly their results, and they serve processors without SSE2.
#pragma once

#include "convert/row_kernel.h"

struct Rgb8 {
    UCHAR red;
    UCHAR green;
    UCHAR blue;
};

namespace simd_color {

constexpr LONG kLumaGain = 74;
constexpr LONG kVToRed = 102;
constexpr LONG kUToGreen = 25;
constexpr LONG kVToGreen = 52;
constexpr LONG kUToBlue = 129;

inline LONG ClampByte(LONG value) {
    return value < 0 ? 0 : (value > 255 ? 255 : value);
}

}  // namespace simd_color

// One pixel. Luma below 16 counts as 16; the blue sum saturates at 32767 as the 16-bit lane does.
inline Rgb8 SimdColorMath(UCHAR y, UCHAR u, UCHAR v) {
    using namespace simd_color;
    const LONG luma = kLumaGain * (y > 16 ? y - 16 : 0);
    const LONG cu = static_cast<LONG>(u) - 128;
    const LONG cv = static_cast<LONG>(v) - 128;
    const LONG red = luma + kVToRed * cv;
    const LONG green = luma - (kUToGreen * cu + kVToGreen * cv);
    LONG blue = luma + kUToBlue * cu;
    if (blue > 32767) {
        blue = 32767;
    }
    return Rgb8{static_cast<UCHAR>(ClampByte(red >> 6)), static_cast<UCHAR>(ClampByte(green >> 6)),
                static_cast<UCHAR>(ClampByte(blue >> 6))};
}

inline USHORT PackRgb555(Rgb8 pixel) {
    return static_cast<USHORT>((pixel.red >> 3) << 10 | (pixel.green >> 3) << 5 |
                               (pixel.blue >> 3));
}

// Scalar rows (context unused). RGB24 pixels are the bytes blue, green, red; RGB555 pixels are
// little-endian words.
void SimdRgb555RowScalar(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                         const void* context);
void SimdRgb24RowScalar(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                        const void* context);

// SSE2 rows: sixteen pixels per step, the remainder through a small scratch block. Null on
// processors or builds without SSE2.
extern const RowKernel SimdRgb555RowSse2;
extern const RowKernel SimdRgb24RowSse2;
// The RGB24 row giving the same bytes from SSSE3 multiply-adds and byte shuffles.
extern const RowKernel SimdRgb24RowSsse3;
bool ProcessorHasSsse3();

// AVX2 rows and row pairs: thirty-two pixels per step, the remainder through a small scratch
// block. Null in builds for other processors; only for processors that report AVX2.
extern const RowKernel SimdRgb555RowAvx2;
extern const RowPairKernel SimdRgb555RowPairAvx2;
extern const RowKernel SimdRgb24RowAvx2;
extern const RowPairKernel SimdRgb24RowPairAvx2;
// The table path's RGB24 rows (TableRgb24Row, TableRgb24RowPair) computed with AVX2: every term
// is the table entry exactly (a 16-bit high-half multiply of operands scaled so that their
// product is the table's product x 64), so every byte is the table path's. They read no table.
extern const RowKernel TableRgb24RowAvx2;
extern const RowPairKernel TableRgb24RowPairAvx2;

// The SIMD transform with SSE2: eight columns per pass-1 step (two halves of four 32-bit lanes,
// products summed in pairs by pmaddwd), then a transpose and eight rows per pass-2 step in 16-bit
// lanes. Pass-1 sums that involve z5 are folded into the pair constants: with exact products and
// wrapping sums, d1 x (1730 + 9633) + ... is the same 32-bit value as the unfolded form.
#include "jpeg/idct.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

inline __m128i Pair(std::int16_t first, std::int16_t second) {
    return _mm_set1_epi32(
        static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16) |
                         static_cast<std::uint16_t>(first)));
}

struct Rows {
    __m128i r[8];
};

[[gnu::always_inline]] inline Rows Transpose(const Rows& in) {
    const __m128i a0 = _mm_unpacklo_epi16(in.r[0], in.r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(in.r[0], in.r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(in.r[2], in.r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(in.r[2], in.r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(in.r[4], in.r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(in.r[4], in.r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(in.r[6], in.r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(in.r[6], in.r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    return Rows{{_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                 _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                 _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)}};
}

// Pass 1 on four columns whose row pairs are interleaved: (d0,d4), (d2,d6), (d1,d3), (d5,d7).
// Writes the eight workspace rows as 32-bit values, already descaled.
[[gnu::always_inline]] inline void ColumnPass(__m128i p04, __m128i p26, __m128i p13, __m128i p57,
                                              __m128i out[8]) {
    const __m128i tmp0 = _mm_madd_epi16(p04, Pair(8192, 8192));
    const __m128i tmp1 = _mm_madd_epi16(p04, Pair(8192, -8192));
    const __m128i tmp2 = _mm_madd_epi16(p26, Pair(4433, -10704));
    const __m128i tmp3 = _mm_madd_epi16(p26, Pair(10703, 4433));
    const __m128i tmp10 = _mm_add_epi32(tmp0, tmp3);
    const __m128i tmp13 = _mm_sub_epi32(tmp0, tmp3);
    const __m128i tmp11 = _mm_add_epi32(tmp1, tmp2);
    const __m128i tmp12 = _mm_sub_epi32(tmp1, tmp2);
    // s = odd-part sums with z5 = 9633 x (d1 + d3 + d5 + d7) folded in.
    const __m128i s3 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(11363, 9633)),
                                     _mm_madd_epi16(p57, Pair(6437, 2260)));
    const __m128i s2 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(9633, -2259)),
                                     _mm_madd_epi16(p57, Pair(-11362, -6436)));
    const __m128i s1 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(6437, -11362)),
                                     _mm_madd_epi16(p57, Pair(2261, 9633)));
    const __m128i s0 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(2260, -6436)),
                                     _mm_madd_epi16(p57, Pair(9633, -11363)));
    const __m128i round = _mm_set1_epi32(256);
    auto descale = [&](__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, round), 9); };
    out[0] = descale(_mm_add_epi32(tmp10, s3));
    out[1] = descale(_mm_add_epi32(tmp11, s2));
    out[2] = descale(_mm_add_epi32(tmp12, s1));
    out[3] = descale(_mm_add_epi32(tmp13, s0));
    out[4] = descale(_mm_sub_epi32(tmp13, s0));
    out[5] = descale(_mm_sub_epi32(tmp12, s1));
    out[6] = descale(_mm_sub_epi32(tmp11, s2));
    out[7] = descale(_mm_sub_epi32(tmp10, s3));
}

inline __m128i H(__m128i a, short k) {
    return _mm_mulhi_epi16(a, _mm_set1_epi16(k));
}

}  // namespace

void InverseTransformBlockSimd(const std::int16_t* block, UCHAR* out, std::ptrdiff_t stride,
                               const std::int16_t* quantTable) {
    if (quantTable == nullptr) {
        return;
    }
    __m128i c[8];
    // Every coefficient but the DC, or-ed together.
    __m128i ac = _mm_and_si128(c[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                               _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
#pragma GCC unroll 8
    for (int r = 1; r < 8; ++r) {
        c[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r * 8));
        ac = _mm_or_si128(ac, c[r]);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) == 0xFFFF) {
        // Only the DC term: both passes reduce to one value, computed with the same arithmetic
        // (pass 1 gives S(d0 x 8192) down every row of column 0 and 0 elsewhere; pass 2 gives
        // F(x0 >> 3) across every row).
        const std::int16_t d0 = static_cast<std::int16_t>(block[0] * quantTable[0]);
        std::int32_t w = (std::int32_t{d0} * 8192 + 256) >> 9;
        w = w < -32768 ? -32768 : (w > 32767 ? 32767 : w);
        const std::int32_t v = static_cast<std::int16_t>((w >> 3) + 2056) >> 4;
        const __m128i fill = _mm_set1_epi8(static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v)));
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), fill);
        }
        return;
    }
    __m128i d[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quantTable + r * 8));
        d[r] = _mm_mullo_epi16(c[r], q);
    }
    __m128i lo[8], hi[8];
    ColumnPass(_mm_unpacklo_epi16(d[0], d[4]), _mm_unpacklo_epi16(d[2], d[6]),
               _mm_unpacklo_epi16(d[1], d[3]), _mm_unpacklo_epi16(d[5], d[7]), lo);
    ColumnPass(_mm_unpackhi_epi16(d[0], d[4]), _mm_unpackhi_epi16(d[2], d[6]),
               _mm_unpackhi_epi16(d[1], d[3]), _mm_unpackhi_epi16(d[5], d[7]), hi);
    Rows ws;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        ws.r[r] = _mm_packs_epi32(lo[r], hi[r]);  // saturating narrowing to 16 bits
    }
    // Lane i of x[k] is sample k of workspace row i.
    const Rows t = Transpose(ws);
    const __m128i* x = t.r;
    const __m128i z5 = H(_mm_add_epi16(_mm_add_epi16(x[5], x[7]), _mm_add_epi16(x[1], x[3])), 9633);
    const __m128i oa = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(H(x[1], -7373), H(x[3], -16069)), H(x[7], -20996)), z5);
    const __m128i ob = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(H(x[1], -3196), H(x[3], -20995)), H(x[5], -7372)), z5);
    const __m128i oc = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(H(x[5], -3196), H(x[7], -7373)), z5), H(x[1], 1730));
    const __m128i od = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(H(x[5], -20995), H(x[7], -16069)), z5), H(x[3], -11892));
    const __m128i e3 = _mm_add_epi16(H(x[2], 10703), H(x[6], 4433));
    const __m128i e2 = _mm_add_epi16(H(x[2], 4433), H(x[6], -10704));
    const __m128i a = _mm_srai_epi16(_mm_sub_epi16(x[0], x[4]), 3);
    const __m128i b = _mm_srai_epi16(_mm_add_epi16(x[0], x[4]), 3);
    const __m128i tmp10 = _mm_add_epi16(b, e3);
    const __m128i tmp13 = _mm_sub_epi16(b, e3);
    const __m128i tmp11 = _mm_add_epi16(a, e2);
    const __m128i tmp12 = _mm_sub_epi16(a, e2);
    const __m128i bias = _mm_set1_epi16(2056);  // rounding and the level shift of 128, x 16
    auto finish = [&](__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, bias), 4); };
    Rows samples{{finish(_mm_add_epi16(tmp10, oc)), finish(_mm_add_epi16(tmp11, od)),
                  finish(_mm_add_epi16(tmp12, ob)), finish(_mm_add_epi16(tmp13, oa)),
                  finish(_mm_sub_epi16(tmp13, oa)), finish(_mm_sub_epi16(tmp12, ob)),
                  finish(_mm_sub_epi16(tmp11, od)), finish(_mm_sub_epi16(tmp10, oc))}};
    const Rows result = Transpose(samples);
#pragma GCC unroll 8
    for (int r = 0; r < 8; r += 2) {
        const __m128i bytes = _mm_packus_epi16(result.r[r], result.r[r + 1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride),
                         _mm_unpackhi_epi64(bytes, bytes));
    }
}

#else

void InverseTransformBlockSimd(const std::int16_t* block, UCHAR* out, std::ptrdiff_t stride,
                               const std::int16_t* quantTable) {
    InverseTransformBlockSimdModel(block, out, stride, quantTable);
}

#endif

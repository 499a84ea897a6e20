// The SIMD transform with AVX2 on two blocks at once: every 256-bit register holds block A in its
// low 128-bit lane and block B in its high lane, and every instruction used works lane by lane
// (pmaddwd, packssdw, punpck*, pmulhw, shifts, packuswb), so each lane runs exactly the SSE2
// transform's steps on its block. Only this file is built for AVX2 (per function); the callers
// check ProcessorHasAvx2 first.
#include "jpeg/idct.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define PCCAM_AVX2 __attribute__((target("avx2")))

namespace {

PCCAM_AVX2 inline __m256i Pair(std::int16_t first, std::int16_t second) {
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16) |
                         static_cast<std::uint16_t>(first)));
}

PCCAM_AVX2 inline __m256i H(__m256i a, short k) {
    return _mm256_mulhi_epi16(a, _mm256_set1_epi16(k));
}

PCCAM_AVX2 inline __m256i Descale(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(256)), 9);
}

// Rounding and the level shift of 128, x 16, then the final shift.
PCCAM_AVX2 inline __m256i Finish(__m256i v) {
    return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(2056)), 4);
}

// Transposes the 8x8 16-bit block in each lane.
PCCAM_AVX2 inline void Transpose(const __m256i in[8], __m256i out[8]) {
    const __m256i a0 = _mm256_unpacklo_epi16(in[0], in[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(in[0], in[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(in[2], in[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(in[2], in[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(in[4], in[5]);
    const __m256i a5 = _mm256_unpackhi_epi16(in[4], in[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(in[6], in[7]);
    const __m256i a7 = _mm256_unpackhi_epi16(in[6], in[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
    const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
    out[0] = _mm256_unpacklo_epi64(b0, b4);
    out[1] = _mm256_unpackhi_epi64(b0, b4);
    out[2] = _mm256_unpacklo_epi64(b1, b5);
    out[3] = _mm256_unpackhi_epi64(b1, b5);
    out[4] = _mm256_unpacklo_epi64(b2, b6);
    out[5] = _mm256_unpackhi_epi64(b2, b6);
    out[6] = _mm256_unpacklo_epi64(b3, b7);
    out[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Pass 1 on four columns of each block, row pairs interleaved as in the SSE2 transform.
PCCAM_AVX2 inline void ColumnPass(__m256i p04, __m256i p26, __m256i p13, __m256i p57,
                                  __m256i out[8]) {
    const __m256i tmp0 = _mm256_madd_epi16(p04, Pair(8192, 8192));
    const __m256i tmp1 = _mm256_madd_epi16(p04, Pair(8192, -8192));
    const __m256i tmp2 = _mm256_madd_epi16(p26, Pair(4433, -10704));
    const __m256i tmp3 = _mm256_madd_epi16(p26, Pair(10703, 4433));
    const __m256i tmp10 = _mm256_add_epi32(tmp0, tmp3);
    const __m256i tmp13 = _mm256_sub_epi32(tmp0, tmp3);
    const __m256i tmp11 = _mm256_add_epi32(tmp1, tmp2);
    const __m256i tmp12 = _mm256_sub_epi32(tmp1, tmp2);
    const __m256i s3 = _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(11363, 9633)),
                                        _mm256_madd_epi16(p57, Pair(6437, 2260)));
    const __m256i s2 = _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(9633, -2259)),
                                        _mm256_madd_epi16(p57, Pair(-11362, -6436)));
    const __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(6437, -11362)),
                                        _mm256_madd_epi16(p57, Pair(2261, 9633)));
    const __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(2260, -6436)),
                                        _mm256_madd_epi16(p57, Pair(9633, -11363)));
    out[0] = Descale(_mm256_add_epi32(tmp10, s3));
    out[1] = Descale(_mm256_add_epi32(tmp11, s2));
    out[2] = Descale(_mm256_add_epi32(tmp12, s1));
    out[3] = Descale(_mm256_add_epi32(tmp13, s0));
    out[4] = Descale(_mm256_sub_epi32(tmp13, s0));
    out[5] = Descale(_mm256_sub_epi32(tmp12, s1));
    out[6] = Descale(_mm256_sub_epi32(tmp11, s2));
    out[7] = Descale(_mm256_sub_epi32(tmp10, s3));
}

PCCAM_AVX2 inline __m256i LoadTwo(const std::int16_t* a, const std::int16_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

}  // namespace

PCCAM_AVX2 void InverseTransformBlockPairAvx2(const std::int16_t* blockA, UCHAR* outA,
                                              std::ptrdiff_t strideA, const std::int16_t* quantA,
                                              const std::int16_t* blockB, UCHAR* outB,
                                              std::ptrdiff_t strideB, const std::int16_t* quantB) {
    __m256i d[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        d[r] = _mm256_mullo_epi16(LoadTwo(blockA + r * 8, blockB + r * 8),
                                  LoadTwo(quantA + r * 8, quantB + r * 8));
    }
    __m256i lo[8], hi[8];
    ColumnPass(_mm256_unpacklo_epi16(d[0], d[4]), _mm256_unpacklo_epi16(d[2], d[6]),
               _mm256_unpacklo_epi16(d[1], d[3]), _mm256_unpacklo_epi16(d[5], d[7]), lo);
    ColumnPass(_mm256_unpackhi_epi16(d[0], d[4]), _mm256_unpackhi_epi16(d[2], d[6]),
               _mm256_unpackhi_epi16(d[1], d[3]), _mm256_unpackhi_epi16(d[5], d[7]), hi);
    __m256i ws[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        ws[r] = _mm256_packs_epi32(lo[r], hi[r]);  // saturating narrowing to 16 bits
    }
    // In each lane, element i of x[k] is sample k of workspace row i.
    __m256i x[8];
    Transpose(ws, x);
    const __m256i z5 =
        H(_mm256_add_epi16(_mm256_add_epi16(x[5], x[7]), _mm256_add_epi16(x[1], x[3])), 9633);
    const __m256i oa = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(H(x[1], -7373), H(x[3], -16069)), H(x[7], -20996)), z5);
    const __m256i ob = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(H(x[1], -3196), H(x[3], -20995)), H(x[5], -7372)), z5);
    const __m256i oc = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(H(x[5], -3196), H(x[7], -7373)), z5), H(x[1], 1730));
    const __m256i od = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(H(x[5], -20995), H(x[7], -16069)), z5), H(x[3], -11892));
    const __m256i e3 = _mm256_add_epi16(H(x[2], 10703), H(x[6], 4433));
    const __m256i e2 = _mm256_add_epi16(H(x[2], 4433), H(x[6], -10704));
    const __m256i a = _mm256_srai_epi16(_mm256_sub_epi16(x[0], x[4]), 3);
    const __m256i b = _mm256_srai_epi16(_mm256_add_epi16(x[0], x[4]), 3);
    const __m256i tmp10 = _mm256_add_epi16(b, e3);
    const __m256i tmp13 = _mm256_sub_epi16(b, e3);
    const __m256i tmp11 = _mm256_add_epi16(a, e2);
    const __m256i tmp12 = _mm256_sub_epi16(a, e2);
    const __m256i samples[8] = {
        Finish(_mm256_add_epi16(tmp10, oc)), Finish(_mm256_add_epi16(tmp11, od)),
        Finish(_mm256_add_epi16(tmp12, ob)), Finish(_mm256_add_epi16(tmp13, oa)),
        Finish(_mm256_sub_epi16(tmp13, oa)), Finish(_mm256_sub_epi16(tmp12, ob)),
        Finish(_mm256_sub_epi16(tmp11, od)), Finish(_mm256_sub_epi16(tmp10, oc))};
    __m256i out[8];
    Transpose(samples, out);
    // Low lane: rows r and r + 1 of block A; high lane: the same rows of block B. Block A is
    // written first, as two single-block calls would.
    __m256i bytes[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        bytes[r] = _mm256_packus_epi16(out[2 * r], out[2 * r + 1]);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        const __m128i forA = _mm256_castsi256_si128(bytes[r]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outA + 2 * r * strideA), forA);
        _mm_storeh_pd(reinterpret_cast<double*>(outA + (2 * r + 1) * strideA),
                      _mm_castsi128_pd(forA));
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        const __m128i forB = _mm256_extracti128_si256(bytes[r], 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outB + 2 * r * strideB), forB);
        _mm_storeh_pd(reinterpret_cast<double*>(outB + (2 * r + 1) * strideB),
                      _mm_castsi128_pd(forB));
    }
}

bool ProcessorHasAvx2() {
    // Asked once per decoder; the library query also checks that the system saves the ymm state.
    return __builtin_cpu_supports("avx2");
}

#else

void InverseTransformBlockPairAvx2(const std::int16_t* blockA, UCHAR* outA, std::ptrdiff_t strideA,
                                   const std::int16_t* quantA, const std::int16_t* blockB,
                                   UCHAR* outB, std::ptrdiff_t strideB,
                                   const std::int16_t* quantB) {
    InverseTransformBlockSimdModel(blockA, outA, strideA, quantA);
    InverseTransformBlockSimdModel(blockB, outB, strideB, quantB);
}

bool ProcessorHasAvx2() {
    return false;
}

#endif

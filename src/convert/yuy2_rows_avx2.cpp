// AVX2 YUY2 rows: sixty-four pixels per step, the remainder through the SSE2 and SSSE3 rows. The
// byte interleave works within 128-bit halves, so the samples are first rearranged across the
// halves (quarters of luma, dwords of chroma) such that each half's interleave gives 32 output
// bytes in memory order. The pair row arranges a step's chroma once for its two luma rows.
//
// Only these functions are compiled for AVX2 (function attributes, not a file-wide flag): the rest
// of the driver stays baseline x86-64, and nothing here runs unless the processor reports AVX2.
#include "convert/yuy2_rows.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define PCCAM_AVX2 __attribute__((target("avx2")))

namespace {

constexpr ULONG kStepPixels = 64;

PCCAM_AVX2 inline __m256i Load32(const UCHAR* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PCCAM_AVX2 inline void Store32(UCHAR* p, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), value);
}

// Luma quarters (8 bytes, four pixel pairs each) 0 2 | 1 3: pixels 0..7 and 16..23 in the low
// half, 8..15 and 24..31 in the high half.
constexpr int kLumaQuarters = 0xD8;
// Chroma dwords (four pairs each) 0 2 4 6 | 1 3 5 7: after the U V interleave the low register
// holds pairs 0..3 and 8..11 in its low half, 4..7 and 12..15 in its high half (the high register
// the same for pairs 16..31), beside the luma of the same pixels.
PCCAM_AVX2 inline __m256i ChromaDwords() {
    return _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
}

struct ChromaPairs {
    __m256i low;   // pixels 0..31
    __m256i high;  // pixels 32..63
};

PCCAM_AVX2 inline ChromaPairs InterleaveChroma(__m256i cu, __m256i cv) {
    return ChromaPairs{_mm256_unpacklo_epi8(cu, cv), _mm256_unpackhi_epi8(cu, cv)};
}

// Thirty-two pixels from arranged luma and chroma.
PCCAM_AVX2 inline void StorePixels(__m256i luma, __m256i pairs, UCHAR* out) {
    Store32(out, _mm256_unpacklo_epi8(luma, pairs));
    Store32(out + 32, _mm256_unpackhi_epi8(luma, pairs));
}

PCCAM_AVX2 inline void Yuy2Step(const UCHAR* y, const ChromaPairs& chroma, UCHAR* out) {
    StorePixels(_mm256_permute4x64_epi64(Load32(y), kLumaQuarters), chroma.low, out);
    StorePixels(_mm256_permute4x64_epi64(Load32(y + 32), kLumaQuarters), chroma.high, out + 64);
}

PCCAM_AVX2 inline ChromaPairs ArrangeChroma(const UCHAR* u, const UCHAR* v) {
    const __m256i order = ChromaDwords();
    return InterleaveChroma(_mm256_permutevar8x32_epi32(Load32(u), order),
                            _mm256_permutevar8x32_epi32(Load32(v), order));
}

// Where a row's steps go. A row of at least one step and an even width takes its steps from the
// first column whose output is 32-byte aligned (when whole pixel pairs get there), so that their
// stores do not split cache lines; the columns before it are eight-pixel pieces, and a last step
// ends at the row's end. Pieces and steps overlap where they must, writing the same bytes twice;
// no scalar remainder is left.
struct StepPlan {
    bool steps;  // false: the row is left to the 128-bit rows
    ULONG head;  // first column of the aligned steps, 0 to 14
    ULONG end;   // the aligned steps end here; a last step covers the rest
};

inline StepPlan PlanSteps(const UCHAR* out, ULONG width) {
    if (width < kStepPixels || width % 2 != 0) {
        return StepPlan{false, 0, 0};
    }
    const auto gap = static_cast<ULONG>(-reinterpret_cast<uintptr_t>(out) & 31);
    const ULONG head = gap % 4 == 0 ? gap / 2 : 0;
    return StepPlan{true, head, head + (width - head) / kStepPixels * kStepPixels};
}

// Where the eight-pixel pieces before the aligned steps start: none, one at 0, or two.
template <typename Piece>
PCCAM_AVX2 inline void ForEachHeadPiece(ULONG head, Piece piece) {
    if (head != 0) {
        piece(0);
    }
    if (head > 8) {
        piece(head - 8);
    }
}

PCCAM_AVX2 inline __m128i LoadLow32(const UCHAR* p) {
    int value;
    std::memcpy(&value, p, sizeof(value));
    return _mm_cvtsi32_si128(value);
}

PCCAM_AVX2 inline __m128i LoadLow64(const UCHAR* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Eight pixels from luma, and chroma pairs as U0 V0 .. U3 V3 in the low half.
PCCAM_AVX2 inline void StorePiece(__m128i luma, __m128i pairs, UCHAR* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(luma, pairs));
}

// One row, or two rows sharing their chroma when `y1` is given (their outputs a whole number of
// 32-byte blocks apart, as a frame's rows are, or the second's stores go unaligned).
PCCAM_AVX2 inline void Yuy2Rows(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                                UCHAR* out0, UCHAR* out1, ULONG width) {
    const StepPlan plan = PlanSteps(out0, width);
    if (!plan.steps) {  // narrow or odd rows
        Yuy2RowSse2(y0, u, v, out0, width, nullptr);
        if (y1 != nullptr) {
            Yuy2RowSse2(y1, u, v, out1, width, nullptr);
        }
        return;
    }
    const auto step = [&](ULONG x) PCCAM_AVX2 {
        const ChromaPairs chroma = ArrangeChroma(u + x / 2, v + x / 2);
        Yuy2Step(y0 + x, chroma, out0 + 2 * x);
        if (y1 != nullptr) {
            Yuy2Step(y1 + x, chroma, out1 + 2 * x);
        }
    };
    const auto piece = [&](ULONG x) PCCAM_AVX2 {
        const __m128i pairs = _mm_unpacklo_epi8(LoadLow32(u + x / 2), LoadLow32(v + x / 2));
        StorePiece(LoadLow64(y0 + x), pairs, out0 + 2 * x);
        if (y1 != nullptr) {
            StorePiece(LoadLow64(y1 + x), pairs, out1 + 2 * x);
        }
    };
    ForEachHeadPiece(plan.head, piece);
    for (ULONG x = plan.head; x < plan.end; x += kStepPixels) {
        step(x);
    }
    if (plan.end < width) {
        step(width - kStepPixels);
    }
}

PCCAM_AVX2 void Yuy2RowAvx2Impl(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out,
                                ULONG width, const void*) {
    Yuy2Rows(y, nullptr, u, v, out, nullptr, width);
}

PCCAM_AVX2 void Yuy2RowPairAvx2Impl(const UCHAR* y0, const UCHAR* y1, const UCHAR* u,
                                    const UCHAR* v, UCHAR* out0, UCHAR* out1, ULONG width,
                                    const void*) {
    Yuy2Rows(y0, y1, u, v, out0, out1, width);
}

// Each load reversed within its halves by one byte shuffle; the arrangement across the halves
// then also swaps them, which completes the reversal: quarters 2 0 | 3 1 and dwords
// 4 6 0 2 | 5 7 1 3 of the half-reversed registers.
constexpr int kReversedLumaQuarters = 0x72;

PCCAM_AVX2 inline __m256i ReversedLuma(const UCHAR* p, __m256i reverse) {
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(Load32(p), reverse), kReversedLumaQuarters);
}

PCCAM_AVX2 void Yuy2MirroredRowAvx2Impl(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out,
                                        ULONG width, const void* context) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i chromaOrder = _mm256_setr_epi32(4, 6, 0, 2, 5, 7, 1, 3);
    const StepPlan plan = PlanSteps(out, width);
    if (!plan.steps) {
        Yuy2MirroredRowSsse3(y, u, v, out, width, context);
        return;
    }
    // Output columns x .. x + 63 come from source columns width - x - 64 .. width - x - 1.
    const auto step = [&](ULONG x) PCCAM_AVX2 {
        const ULONG start = width - x - kStepPixels;
        const ChromaPairs chroma =
            InterleaveChroma(_mm256_permutevar8x32_epi32(
                                 _mm256_shuffle_epi8(Load32(u + start / 2), reverse), chromaOrder),
                             _mm256_permutevar8x32_epi32(
                                 _mm256_shuffle_epi8(Load32(v + start / 2), reverse), chromaOrder));
        UCHAR* o = out + 2 * x;
        StorePixels(ReversedLuma(y + start + 32, reverse), chroma.low, o);
        StorePixels(ReversedLuma(y + start, reverse), chroma.high, o + 64);
    };
    // Output columns x .. x + 7 from source columns width - x - 8 .. width - x - 1.
    const __m128i reverse8 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i reverse4 = _mm_setr_epi8(3, 2, 1, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const auto piece = [&](ULONG x) PCCAM_AVX2 {
        const ULONG start = width - x - 8;
        const __m128i pairs =
            _mm_unpacklo_epi8(_mm_shuffle_epi8(LoadLow32(u + start / 2), reverse4),
                              _mm_shuffle_epi8(LoadLow32(v + start / 2), reverse4));
        StorePiece(_mm_shuffle_epi8(LoadLow64(y + start), reverse8), pairs, out + 2 * x);
    };
    ForEachHeadPiece(plan.head, piece);
    for (ULONG x = plan.head; x < plan.end; x += kStepPixels) {
        step(x);
    }
    if (plan.end < width) {
        step(width - kStepPixels);
    }
}

}  // namespace

const RowKernel Yuy2RowAvx2 = Yuy2RowAvx2Impl;
const RowPairKernel Yuy2RowPairAvx2 = Yuy2RowPairAvx2Impl;
const RowKernel Yuy2MirroredRowAvx2 = Yuy2MirroredRowAvx2Impl;

#else

const RowKernel Yuy2RowAvx2 = nullptr;
const RowPairKernel Yuy2RowPairAvx2 = nullptr;
const RowKernel Yuy2MirroredRowAvx2 = nullptr;

#endif

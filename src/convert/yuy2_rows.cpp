#include "convert/yuy2_rows.h"

#include <cstring>

namespace {

// Four luma samples y0 y1 y2 y3 spread to the even bytes of a little-endian word.
inline ULONGLONG SpreadLuma(ULONG four) {
    ULONGLONG word = four;
    word = (word | word << 16) & 0x0000FFFF0000FFFFull;
    return (word | word << 8) & 0x00FF00FF00FF00FFull;
}

// Two chroma pairs, held as the bytes U0 U1 V0 V1, as the odd bytes U0 V0 U1 V1 of the same word.
inline ULONGLONG SpreadChroma(ULONG samples) {
    const ULONGLONG word = samples;
    return (word << 8 | word << 32) & 0xFF00FF00FF00FF00ull;
}

template <typename T>
inline T Load(const UCHAR* p) {
    T value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline void Store(UCHAR* p, ULONGLONG word) {
    std::memcpy(p, &word, sizeof(word));
}

// The last pixels of a row, from pixel x on.
void Yuy2Tail(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG x, ULONG width) {
    for (out += 2 * x; x + 1 < width; x += 2, out += 4) {
        out[0] = y[x];
        out[1] = u[x / 2];
        out[2] = y[x + 1];
        out[3] = v[x / 2];
    }
    if (x < width) {  // an odd last pixel keeps its own half of the pair
        out[0] = y[x];
        out[1] = u[x / 2];
    }
}

// One row, or two rows sharing their chroma when `y1` is given: four pixels per 64-bit word, in
// general-purpose registers only, the chroma halves of the words built once for both rows.
template <bool kPair>
inline void Yuy2Rows(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v, UCHAR* out0,
                     UCHAR* out1, ULONG width) {
    const ULONG whole = width - width % 8;
    for (ULONG x = 0; x < whole; x += 8) {
        const ULONG fourU = Load<ULONG>(u + x / 2);
        const ULONG fourV = Load<ULONG>(v + x / 2);
        const ULONGLONG chromaLow = SpreadChroma((fourU & 0xFFFF) | fourV << 16);
        const ULONGLONG chromaHigh = SpreadChroma(fourU >> 16 | (fourV & 0xFFFF0000));
        const ULONGLONG luma0 = Load<ULONGLONG>(y0 + x);
        Store(out0 + 2 * x, SpreadLuma(static_cast<ULONG>(luma0)) | chromaLow);
        Store(out0 + 2 * x + 8, SpreadLuma(static_cast<ULONG>(luma0 >> 32)) | chromaHigh);
        if (kPair) {
            const ULONGLONG luma1 = Load<ULONGLONG>(y1 + x);
            Store(out1 + 2 * x, SpreadLuma(static_cast<ULONG>(luma1)) | chromaLow);
            Store(out1 + 2 * x + 8, SpreadLuma(static_cast<ULONG>(luma1 >> 32)) | chromaHigh);
        }
    }
    Yuy2Tail(y0, u, v, out0, whole, width);
    if (kPair) {
        Yuy2Tail(y1, u, v, out1, whole, width);
    }
}

}  // namespace

void Yuy2Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width, const void*) {
    Yuy2Rows<false>(y, nullptr, u, v, out, nullptr, width);
}

void Yuy2RowPair(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v, UCHAR* out0,
                 UCHAR* out1, ULONG width, const void*) {
    Yuy2Rows<true>(y0, y1, u, v, out0, out1, width);
}

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>

namespace {

constexpr ULONG kStepPixels = 32;

inline __m128i Load16(const UCHAR* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store16(UCHAR* p, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), value);
}

// The eight 16-bit lanes in reverse order.
inline __m128i ReverseWords(__m128i value) {
    value = _mm_shuffle_epi32(value, _MM_SHUFFLE(1, 0, 3, 2));  // swap the halves
    value = _mm_shufflelo_epi16(value, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shufflehi_epi16(value, _MM_SHUFFLE(0, 1, 2, 3));
}

// The sixteen bytes in reverse order.
inline __m128i ReverseBytes(__m128i value) {
    const __m128i words = ReverseWords(value);
    return _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
}

void Yuy2RowSse2Impl(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                     const void* context) {
    const ULONG whole = width - width % kStepPixels;
    for (ULONG x = 0; x < whole; x += kStepPixels) {
        const __m128i cu = Load16(u + x / 2);
        const __m128i cv = Load16(v + x / 2);
        const __m128i pairsLow = _mm_unpacklo_epi8(cu, cv);  // U0 V0 U1 V1 ... U7 V7
        const __m128i pairsHigh = _mm_unpackhi_epi8(cu, cv);
        const __m128i lumaLow = Load16(y + x);
        const __m128i lumaHigh = Load16(y + x + 16);
        UCHAR* o = out + 2 * x;
        Store16(o, _mm_unpacklo_epi8(lumaLow, pairsLow));
        Store16(o + 16, _mm_unpackhi_epi8(lumaLow, pairsLow));
        Store16(o + 32, _mm_unpacklo_epi8(lumaHigh, pairsHigh));
        Store16(o + 48, _mm_unpackhi_epi8(lumaHigh, pairsHigh));
    }
    Yuy2Row(y + whole, u + whole / 2, v + whole / 2, out + 2 * whole, width - whole, context);
}

// The output pairs a mirrored row's steps leave over come from its first source columns, last
// one first.
void MirroredPairs(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG fromPair,
                   ULONG pairs) {
    out += 4 * fromPair;
    for (ULONG k = fromPair; k < pairs; ++k, out += 4) {
        const ULONG c = pairs - 1 - k;
        out[0] = y[2 * c + 1];
        out[1] = u[c];
        out[2] = y[2 * c];
        out[3] = v[c];
    }
}

void Yuy2MirroredRowSse2Impl(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out,
                             ULONG width, const void*) {
    const ULONG whole = width - width % kStepPixels;
    // Output columns x .. x + 31 come from source columns width - x - 32 .. width - x - 1.
    for (ULONG x = 0; x < whole; x += kStepPixels) {
        const ULONG start = width - x - kStepPixels;
        const __m128i cu = Load16(u + start / 2);
        const __m128i cv = Load16(v + start / 2);
        // Reversing whole U V lanes reverses the pairs and keeps U before V within each.
        const __m128i pairsLow = ReverseWords(_mm_unpackhi_epi8(cu, cv));
        const __m128i pairsHigh = ReverseWords(_mm_unpacklo_epi8(cu, cv));
        const __m128i lumaLow = ReverseBytes(Load16(y + start + 16));
        const __m128i lumaHigh = ReverseBytes(Load16(y + start));
        UCHAR* o = out + 2 * x;
        Store16(o, _mm_unpacklo_epi8(lumaLow, pairsLow));
        Store16(o + 16, _mm_unpackhi_epi8(lumaLow, pairsLow));
        Store16(o + 32, _mm_unpacklo_epi8(lumaHigh, pairsHigh));
        Store16(o + 48, _mm_unpackhi_epi8(lumaHigh, pairsHigh));
    }
    MirroredPairs(y, u, v, out, whole / 2, width / 2);
}

// The same steps with one byte shuffle per reversal.
__attribute__((target("ssse3"))) void Yuy2MirroredRowSsse3Impl(const UCHAR* y, const UCHAR* u,
                                                               const UCHAR* v, UCHAR* out,
                                                               ULONG width, const void*) {
    const __m128i reverseBytes =
        _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i reverseWords =
        _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    const ULONG whole = width - width % kStepPixels;
    for (ULONG x = 0; x < whole; x += kStepPixels) {
        const ULONG start = width - x - kStepPixels;
        const __m128i cu = Load16(u + start / 2);
        const __m128i cv = Load16(v + start / 2);
        const __m128i pairsLow = _mm_shuffle_epi8(_mm_unpackhi_epi8(cu, cv), reverseWords);
        const __m128i pairsHigh = _mm_shuffle_epi8(_mm_unpacklo_epi8(cu, cv), reverseWords);
        const __m128i lumaLow = _mm_shuffle_epi8(Load16(y + start + 16), reverseBytes);
        const __m128i lumaHigh = _mm_shuffle_epi8(Load16(y + start), reverseBytes);
        UCHAR* o = out + 2 * x;
        Store16(o, _mm_unpacklo_epi8(lumaLow, pairsLow));
        Store16(o + 16, _mm_unpackhi_epi8(lumaLow, pairsLow));
        Store16(o + 32, _mm_unpacklo_epi8(lumaHigh, pairsHigh));
        Store16(o + 48, _mm_unpackhi_epi8(lumaHigh, pairsHigh));
    }
    MirroredPairs(y, u, v, out, whole / 2, width / 2);
}

}  // namespace

const RowKernel Yuy2RowSse2 = Yuy2RowSse2Impl;
const RowKernel Yuy2MirroredRowSse2 = Yuy2MirroredRowSse2Impl;
const RowKernel Yuy2MirroredRowSsse3 = Yuy2MirroredRowSsse3Impl;

RowKernel Yuy2MirroredRowSimd() {
    return __builtin_cpu_supports("ssse3") ? Yuy2MirroredRowSsse3 : Yuy2MirroredRowSse2;
}

#else

const RowKernel Yuy2RowSse2 = nullptr;
const RowKernel Yuy2MirroredRowSse2 = nullptr;
const RowKernel Yuy2MirroredRowSsse3 = nullptr;

RowKernel Yuy2MirroredRowSimd() {
    return nullptr;
}

#endif

// AVX2 kernels of the SIMD colour arithmetic: thirty-two pixels per step, even and odd pixels apart
// as in the SSSE3 row (see the layout header), each 128-bit lane holding sixteen pixels. The pair
// rows compute a step's chroma terms once for the two luma rows they serve. A row's remainder goes
// through a zero-filled scratch block, so the steps never read or write past the row.
//
// Only these functions are compiled for AVX2 (function attributes, not a file-wide flag): the rest
// of the driver stays baseline x86-64, and nothing here runs unless the processor reports AVX2.
#include <cstring>

#include "convert/color_tables.h"
#include "convert/simd_color_layout.h"
#include "convert/simd_color_math.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define PCCAM_AVX2 __attribute__((target("avx2")))

namespace {

using namespace simd_color;

constexpr ULONG kStepPixels = 32;

// The three chroma terms of sixteen chroma pairs, pair k in 16-bit lane k (lanes 0..7 in the low
// half, 8..15 in the high half, beside the luma of pixels 0..15 and 16..31).
struct ChromaTerms {
    __m256i red;
    __m256i green;
    __m256i blue;
};

PCCAM_AVX2 inline ChromaTerms LoadChromaTerms(const UCHAR* u, const UCHAR* v) {
    const __m128i cu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    // U V pairs in order, as signed bytes: flipping the top bit subtracts 128.
    const __m256i pairs =
        _mm256_xor_si256(_mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(cu, cv)),
                                                 _mm_unpackhi_epi8(cu, cv), 1),
                         _mm256_set1_epi8(static_cast<char>(0x80)));
    // No product or pair sum comes near the 16-bit limits, so no multiply-add saturates.
    return ChromaTerms{
        _mm256_maddubs_epi16(_mm256_set1_epi16(BytePair(0, kVToRed)), pairs),
        _mm256_maddubs_epi16(_mm256_set1_epi16(BytePair(kUToGreen, kVToGreen)), pairs),
        _mm256_maddubs_epi16(_mm256_set1_epi16(BytePair(kUToBlue, 0)), pairs)};
}

// Unshifted channel sums of thirty-two pixels: even pixels in one register, odd in the other.
struct ColorSums {
    __m256i red[2];
    __m256i green[2];
    __m256i blue[2];
};

PCCAM_AVX2 inline ColorSums ComputeSums(const UCHAR* y, const ChromaTerms& terms) {
    // Luma below 16 counts as 16: a saturating byte subtraction, 0..239 after it.
    const __m256i luma = _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)),
                                          _mm256_set1_epi8(16));
    const __m256i lumaTerm[2] = {
        _mm256_maddubs_epi16(luma, _mm256_set1_epi16(BytePair(kLumaGain, 0))),
        _mm256_maddubs_epi16(luma, _mm256_set1_epi16(BytePair(0, kLumaGain)))};
    ColorSums sums;
    for (int parity = 0; parity < 2; ++parity) {
        sums.red[parity] = _mm256_add_epi16(lumaTerm[parity], terms.red);
        sums.green[parity] = _mm256_sub_epi16(lumaTerm[parity], terms.green);
        // The blue sum can pass 32767: saturate.
        sums.blue[parity] = _mm256_adds_epi16(lumaTerm[parity], terms.blue);
    }
    return sums;
}

// Five-bit channel: the sum shifted by 9 and clamped to 0..31 equals the byte value's top bits.
PCCAM_AVX2 inline __m256i FiveBits(__m256i sum) {
    return _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(sum, 9), _mm256_setzero_si256()),
                            _mm256_set1_epi16(31));
}

PCCAM_AVX2 inline __m256i Rgb555Words(const ColorSums& sums, int parity) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(FiveBits(sums.red[parity]), 10),
                                           _mm256_slli_epi16(FiveBits(sums.green[parity]), 5)),
                           FiveBits(sums.blue[parity]));
}

PCCAM_AVX2 inline void Rgb555Pixels(const UCHAR* y, const ChromaTerms& terms, UCHAR* out) {
    const ColorSums sums = ComputeSums(y, terms);
    const __m256i even = Rgb555Words(sums, 0);
    const __m256i odd = Rgb555Words(sums, 1);
    // Pixels 0..7 and 16..23, then 8..15 and 24..31.
    const __m256i low = _mm256_unpacklo_epi16(even, odd);
    const __m256i high = _mm256_unpackhi_epi16(even, odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

// The shuffle masks of the RGB24 interleave, [store][channel], the same in both halves.
struct InterleaveMasks {
    alignas(32) char bytes[3][3][32];
};

constexpr InterleaveMasks MakeInterleaveMasks() {
    InterleaveMasks masks{};
    for (int store = 0; store < 3; ++store) {
        for (int channel = 0; channel < 3; ++channel) {
            for (int p = 0; p < 32; ++p) {
                masks.bytes[store][channel][p] = ShuffleIndex(store, p % 16, channel);
            }
        }
    }
    return masks;
}

constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

// Sixteen channel bytes per half from the even and the odd pixels' sums, shifted by 6 and
// saturated.
PCCAM_AVX2 inline __m256i ChannelBytes(const __m256i sum[2]) {
    return _mm256_packus_epi16(_mm256_srai_epi16(sum[0], 6), _mm256_srai_epi16(sum[1], 6));
}

PCCAM_AVX2 inline __m256i Pick(__m256i bytes, int store, int channel) {
    return _mm256_shuffle_epi8(
        bytes,
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kInterleave.bytes[store][channel])));
}

// Store `store` of sixteen pixels (bytes 16 * store .. 16 * store + 15 of their 48) in each half.
PCCAM_AVX2 inline __m256i Interleave(int store, __m256i blue, __m256i green, __m256i red) {
    return _mm256_or_si256(_mm256_or_si256(Pick(blue, store, 0), Pick(green, store, 1)),
                           Pick(red, store, 2));
}

// Declared here, defined below with the table kernel that shares it.
PCCAM_AVX2 inline void StoreRgb24(__m256i blue, __m256i green, __m256i red, UCHAR* out);

PCCAM_AVX2 inline void Rgb24Pixels(const UCHAR* y, const ChromaTerms& terms, UCHAR* out) {
    const ColorSums sums = ComputeSums(y, terms);
    StoreRgb24(ChannelBytes(sums.blue), ChannelBytes(sums.green), ChannelBytes(sums.red), out);
}

// Stores thirty-two pixels of RGB24 from their channel bytes (see ChannelBytes).
PCCAM_AVX2 inline void StoreRgb24(__m256i blue, __m256i green, __m256i red, UCHAR* out) {
    const __m256i store0 = Interleave(0, blue, green, red);
    const __m256i store1 = Interleave(1, blue, green, red);
    const __m256i store2 = Interleave(2, blue, green, red);
    // The low halves hold bytes 0..47 of the 96, the high halves bytes 48..95.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(store0, store1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(store2, store0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                        _mm256_permute2x128_si256(store1, store2, 0x31));
}

// A table term, ((s - offset) x gain) >> 10, of 16-bit lanes holding s - offset: the high half of
// (x << kPre) x (gain << (6 - kPre)) is that product x 64 / 65536, floored as the arithmetic shift
// floors. Both operands must fit 16 bits.
template <LONG kGain, int kPre, LONG kMaxMagnitude>
PCCAM_AVX2 inline __m256i TableTerm(__m256i x) {
    static_assert((kMaxMagnitude << kPre) <= 32767 && (kGain << (6 - kPre)) <= 32767,
                  "the scaled operands fit 16 bits");
    return _mm256_mulhi_epi16(_mm256_slli_epi16(x, kPre),
                              _mm256_set1_epi16(static_cast<short>(kGain << (6 - kPre))));
}

// Sixteen chroma samples as 16-bit lanes less the offset, sample k in lane k.
PCCAM_AVX2 inline __m256i CenteredChroma(const UCHAR* c) {
    return _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c))),
        _mm256_set1_epi16(kChromaTermOffset));
}

// The table terms of sixteen chroma pairs in the lanes LoadChromaTerms uses; green is the sum
// that is subtracted.
PCCAM_AVX2 inline ChromaTerms LoadTableTerms(const UCHAR* u, const UCHAR* v) {
    const __m256i cu = CenteredChroma(u);
    const __m256i cv = CenteredChroma(v);
    return ChromaTerms{TableTerm<kVToRedTermGain, 2, 128>(cv),
                       _mm256_add_epi16(TableTerm<kVToGreenTermGain, 1, 128>(cv),
                                        TableTerm<kUToGreenTermGain, 0, 128>(cu)),
                       TableTerm<kUToBlueTermGain, 3, 128>(cu)};
}

PCCAM_AVX2 inline void TableRgb24Pixels(const UCHAR* y, const ChromaTerms& terms, UCHAR* out) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    const __m256i offset = _mm256_set1_epi16(kLumaTermOffset);
    // Even pixels in the low byte of each 16-bit lane, odd ones in the high byte.
    const __m256i luma[2] = {
        TableTerm<kLumaTermGain, 2, 255>(
            _mm256_sub_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0xFF)), offset)),
        TableTerm<kLumaTermGain, 2, 255>(_mm256_sub_epi16(_mm256_srli_epi16(bytes, 8), offset))};
    // Every sum lies well inside 16 bits; the saturating pack is the clamp to 0..255.
    const __m256i blue = _mm256_packus_epi16(_mm256_add_epi16(luma[0], terms.blue),
                                             _mm256_add_epi16(luma[1], terms.blue));
    const __m256i green = _mm256_packus_epi16(_mm256_sub_epi16(luma[0], terms.green),
                                              _mm256_sub_epi16(luma[1], terms.green));
    const __m256i red = _mm256_packus_epi16(_mm256_add_epi16(luma[0], terms.red),
                                            _mm256_add_epi16(luma[1], terms.red));
    StoreRgb24(blue, green, red, out);
}

using PixelStep = void (*)(const UCHAR*, const ChromaTerms&, UCHAR*);
using ChromaStep = ChromaTerms (*)(const UCHAR*, const UCHAR*);

// One row, or two rows sharing their chroma when `y1` is given.
template <PixelStep Step, ULONG kBytesPerPixel, ChromaStep LoadTerms = LoadChromaTerms>
PCCAM_AVX2 inline void ConvertRows(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                                   UCHAR* out0, UCHAR* out1, ULONG width) {
    const ULONG whole = width - width % kStepPixels;
    for (ULONG x = 0; x < whole; x += kStepPixels) {
        const ChromaTerms terms = LoadTerms(u + x / 2, v + x / 2);
        Step(y0 + x, terms, out0 + x * kBytesPerPixel);
        if (y1 != nullptr) {
            Step(y1 + x, terms, out1 + x * kBytesPerPixel);
        }
    }
    const ULONG rest = width - whole;
    if (rest == 0) {
        return;
    }
    alignas(32) UCHAR lumaTail[kStepPixels] = {};
    alignas(32) UCHAR uTail[kStepPixels / 2] = {};
    alignas(32) UCHAR vTail[kStepPixels / 2] = {};
    alignas(32) UCHAR outTail[kStepPixels * kBytesPerPixel];
    std::memcpy(uTail, u + whole / 2, (rest + 1) / 2);
    std::memcpy(vTail, v + whole / 2, (rest + 1) / 2);
    const ChromaTerms terms = LoadTerms(uTail, vTail);
    std::memcpy(lumaTail, y0 + whole, rest);
    Step(lumaTail, terms, outTail);
    std::memcpy(out0 + whole * kBytesPerPixel, outTail, rest * kBytesPerPixel);
    if (y1 != nullptr) {
        std::memcpy(lumaTail, y1 + whole, rest);
        Step(lumaTail, terms, outTail);
        std::memcpy(out1 + whole * kBytesPerPixel, outTail, rest * kBytesPerPixel);
    }
}

template <PixelStep Step, ULONG kBytesPerPixel, ChromaStep LoadTerms = LoadChromaTerms>
PCCAM_AVX2 void ConvertRow(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                           const void*) {
    ConvertRows<Step, kBytesPerPixel, LoadTerms>(y, nullptr, u, v, out, nullptr, width);
}

template <PixelStep Step, ULONG kBytesPerPixel, ChromaStep LoadTerms = LoadChromaTerms>
PCCAM_AVX2 void ConvertRowPair(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                               UCHAR* out0, UCHAR* out1, ULONG width, const void*) {
    ConvertRows<Step, kBytesPerPixel, LoadTerms>(y0, y1, u, v, out0, out1, width);
}

}  // namespace

const RowKernel SimdRgb555RowAvx2 = ConvertRow<Rgb555Pixels, 2>;
const RowPairKernel SimdRgb555RowPairAvx2 = ConvertRowPair<Rgb555Pixels, 2>;
const RowKernel SimdRgb24RowAvx2 = ConvertRow<Rgb24Pixels, 3>;
const RowPairKernel SimdRgb24RowPairAvx2 = ConvertRowPair<Rgb24Pixels, 3>;
const RowKernel TableRgb24RowAvx2 = ConvertRow<TableRgb24Pixels, 3, LoadTableTerms>;
const RowPairKernel TableRgb24RowPairAvx2 = ConvertRowPair<TableRgb24Pixels, 3, LoadTableTerms>;

#else

const RowKernel SimdRgb555RowAvx2 = nullptr;
const RowPairKernel SimdRgb555RowPairAvx2 = nullptr;
const RowKernel SimdRgb24RowAvx2 = nullptr;
const RowPairKernel SimdRgb24RowPairAvx2 = nullptr;
const RowKernel TableRgb24RowAvx2 = nullptr;
const RowPairKernel TableRgb24RowPairAvx2 = nullptr;

#endif

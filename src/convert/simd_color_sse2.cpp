// SSE2 kernels of the SIMD colour arithmetic, and an SSSE3 one for RGB24. Each step
// converts sixteen pixels; a row's remainder goes through a zero-filled scratch block so that the
// kernel never reads or writes past the row and carries no edge code of its own.
#include <cstring>

#include "convert/simd_color_layout.h"
#include "convert/simd_color_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>

namespace {

constexpr ULONG kStepPixels = 16;

// Unshifted channel sums of sixteen pixels, as two halves of eight 16-bit lanes.
struct ColorSums {
    __m128i red[2];
    __m128i green[2];
    __m128i blue[2];
};

inline ColorSums ComputeSums(const UCHAR* y, const UCHAR* u, const UCHAR* v) {
    using namespace simd_color;
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i cu = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), bias);
    const __m128i cv = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), bias);
    // Chroma products once per chroma pair, then each lane duplicated for its two pixels.
    const __m128i redTerm = _mm_mullo_epi16(cv, _mm_set1_epi16(kVToRed));
    const __m128i greenTerm = _mm_add_epi16(_mm_mullo_epi16(cu, _mm_set1_epi16(kUToGreen)),
                                            _mm_mullo_epi16(cv, _mm_set1_epi16(kVToGreen)));
    const __m128i blueTerm = _mm_mullo_epi16(cu, _mm_set1_epi16(kUToBlue));
    const __m128i lumaBlack = _mm_set1_epi16(16);
    const __m128i lumaGain = _mm_set1_epi16(kLumaGain);

    ColorSums sums;
    for (int half = 0; half < 2; ++half) {
        __m128i l = half == 0 ? _mm_unpacklo_epi8(luma, zero) : _mm_unpackhi_epi8(luma, zero);
        l = _mm_mullo_epi16(_mm_subs_epu16(l, lumaBlack), lumaGain);
        const __m128i r =
            half == 0 ? _mm_unpacklo_epi16(redTerm, redTerm) : _mm_unpackhi_epi16(redTerm, redTerm);
        const __m128i g = half == 0 ? _mm_unpacklo_epi16(greenTerm, greenTerm)
                                    : _mm_unpackhi_epi16(greenTerm, greenTerm);
        const __m128i b = half == 0 ? _mm_unpacklo_epi16(blueTerm, blueTerm)
                                    : _mm_unpackhi_epi16(blueTerm, blueTerm);
        sums.red[half] = _mm_add_epi16(l, r);
        sums.green[half] = _mm_sub_epi16(l, g);
        sums.blue[half] = _mm_adds_epi16(l, b);  // the blue sum can pass 32767: saturate
    }
    return sums;
}

// Five-bit channel: the sum shifted by 9 and clamped to 0..31 equals the byte value's top bits.
inline __m128i FiveBits(__m128i sum) {
    return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(sum, 9), _mm_setzero_si128()),
                         _mm_set1_epi16(31));
}

inline void Rgb555Step(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out) {
    const ColorSums sums = ComputeSums(y, u, v);
    for (int half = 0; half < 2; ++half) {
        const __m128i word =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi16(FiveBits(sums.red[half]), 10),
                                      _mm_slli_epi16(FiveBits(sums.green[half]), 5)),
                         FiveBits(sums.blue[half]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * half), word);
    }
}

// Sixteen bytes of one channel, each sum shifted by 6 and saturated to 0..255.
inline __m128i ChannelBytes(const __m128i sum[2]) {
    return _mm_packus_epi16(_mm_srai_epi16(sum[0], 6), _mm_srai_epi16(sum[1], 6));
}

// Four pixels held as B G R 0 dwords become twelve bytes B G R ... at the bottom of the register.
inline __m128i CloseDwordGaps(__m128i pixels) {
    const __m128i lowPixels = _mm_and_si128(pixels, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
    const __m128i highPixels = _mm_and_si128(pixels, _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0));
    // Each 64-bit half now holds its two pixels in its low six bytes.
    const __m128i halves = _mm_or_si128(lowPixels, _mm_srli_epi64(highPixels, 8));
    return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_srli_si128(halves, 8), 6));
}

inline void Rgb24Step(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out) {
    const ColorSums sums = ComputeSums(y, u, v);
    const __m128i zero = _mm_setzero_si128();
    const __m128i blue = ChannelBytes(sums.blue);
    const __m128i green = ChannelBytes(sums.green);
    const __m128i red = ChannelBytes(sums.red);
    const __m128i blueGreenLow = _mm_unpacklo_epi8(blue, green);
    const __m128i blueGreenHigh = _mm_unpackhi_epi8(blue, green);
    const __m128i redLow = _mm_unpacklo_epi8(red, zero);
    const __m128i redHigh = _mm_unpackhi_epi8(red, zero);
    const __m128i group0 = CloseDwordGaps(_mm_unpacklo_epi16(blueGreenLow, redLow));
    const __m128i group1 = CloseDwordGaps(_mm_unpackhi_epi16(blueGreenLow, redLow));
    const __m128i group2 = CloseDwordGaps(_mm_unpacklo_epi16(blueGreenHigh, redHigh));
    const __m128i group3 = CloseDwordGaps(_mm_unpackhi_epi16(blueGreenHigh, redHigh));
    // Four groups of twelve bytes make three full stores.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(group0, _mm_slli_si128(group1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_or_si128(_mm_srli_si128(group1, 4), _mm_slli_si128(group2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                     _mm_or_si128(_mm_srli_si128(group2, 8), _mm_slli_si128(group3, 4)));
}

// The SSSE3 row: even and odd pixels apart, as the layout header describes.
using simd_color::ShuffleIndex;

template <int kStore, int kChannel>
__attribute__((target("ssse3"))) inline __m128i Pick(__m128i bytes) {
    const __m128i mask =
        _mm_setr_epi8(ShuffleIndex(kStore, 0, kChannel), ShuffleIndex(kStore, 1, kChannel),
                      ShuffleIndex(kStore, 2, kChannel), ShuffleIndex(kStore, 3, kChannel),
                      ShuffleIndex(kStore, 4, kChannel), ShuffleIndex(kStore, 5, kChannel),
                      ShuffleIndex(kStore, 6, kChannel), ShuffleIndex(kStore, 7, kChannel),
                      ShuffleIndex(kStore, 8, kChannel), ShuffleIndex(kStore, 9, kChannel),
                      ShuffleIndex(kStore, 10, kChannel), ShuffleIndex(kStore, 11, kChannel),
                      ShuffleIndex(kStore, 12, kChannel), ShuffleIndex(kStore, 13, kChannel),
                      ShuffleIndex(kStore, 14, kChannel), ShuffleIndex(kStore, 15, kChannel));
    return _mm_shuffle_epi8(bytes, mask);
}

template <int kStore>
__attribute__((target("ssse3"))) inline void StoreInterleaved(__m128i blue, __m128i green,
                                                              __m128i red, UCHAR* out) {
    const __m128i bytes = _mm_or_si128(_mm_or_si128(Pick<kStore, 0>(blue), Pick<kStore, 1>(green)),
                                       Pick<kStore, 2>(red));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * kStore), bytes);
}

// Sixteen channel bytes from the even and the odd pixels' sums, shifted by 6 and saturated.
inline __m128i EvenOddBytes(__m128i even, __m128i odd) {
    return _mm_packus_epi16(_mm_srai_epi16(even, 6), _mm_srai_epi16(odd, 6));
}

__attribute__((target("ssse3"))) void Rgb24StepSsse3(const UCHAR* y, const UCHAR* u, const UCHAR* v,
                                                     UCHAR* out) {
    using namespace simd_color;
    // Luma below 16 counts as 16: a saturating byte subtraction, 0..239 after it.
    const __m128i luma =
        _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), _mm_set1_epi8(16));
    const __m128i lumaEven = _mm_maddubs_epi16(luma, _mm_set1_epi16(BytePair(kLumaGain, 0)));
    const __m128i lumaOdd = _mm_maddubs_epi16(luma, _mm_set1_epi16(BytePair(0, kLumaGain)));
    // U V pairs as signed bytes: flipping the top bit subtracts 128.
    const __m128i chroma =
        _mm_xor_si128(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))),
                      _mm_set1_epi8(static_cast<char>(0x80)));
    // No product or pair sum comes near the 16-bit limits, so no multiply-add saturates.
    const __m128i redTerm = _mm_maddubs_epi16(_mm_set1_epi16(BytePair(0, kVToRed)), chroma);
    const __m128i greenTerm =
        _mm_maddubs_epi16(_mm_set1_epi16(BytePair(kUToGreen, kVToGreen)), chroma);
    const __m128i blueTerm = _mm_maddubs_epi16(_mm_set1_epi16(BytePair(kUToBlue, 0)), chroma);
    const __m128i blue =
        EvenOddBytes(_mm_adds_epi16(lumaEven, blueTerm), _mm_adds_epi16(lumaOdd, blueTerm));
    const __m128i green =
        EvenOddBytes(_mm_sub_epi16(lumaEven, greenTerm), _mm_sub_epi16(lumaOdd, greenTerm));
    const __m128i red =
        EvenOddBytes(_mm_add_epi16(lumaEven, redTerm), _mm_add_epi16(lumaOdd, redTerm));
    StoreInterleaved<0>(blue, green, red, out);
    StoreInterleaved<1>(blue, green, red, out);
    StoreInterleaved<2>(blue, green, red, out);
}

template <void (*Step)(const UCHAR*, const UCHAR*, const UCHAR*, UCHAR*), ULONG kBytesPerPixel>
void ConvertRow(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                const void*) {
    const ULONG whole = width - width % kStepPixels;
    for (ULONG x = 0; x < whole; x += kStepPixels) {
        Step(y + x, u + x / 2, v + x / 2, out + x * kBytesPerPixel);
    }
    const ULONG rest = width - whole;
    if (rest == 0) {
        return;
    }
    alignas(16) UCHAR lumaTail[kStepPixels] = {};
    alignas(16) UCHAR uTail[kStepPixels / 2] = {};
    alignas(16) UCHAR vTail[kStepPixels / 2] = {};
    alignas(16) UCHAR outTail[kStepPixels * kBytesPerPixel];
    std::memcpy(lumaTail, y + whole, rest);
    std::memcpy(uTail, u + whole / 2, (rest + 1) / 2);
    std::memcpy(vTail, v + whole / 2, (rest + 1) / 2);
    Step(lumaTail, uTail, vTail, outTail);
    std::memcpy(out + whole * kBytesPerPixel, outTail, rest * kBytesPerPixel);
}

}  // namespace

const RowKernel SimdRgb555RowSse2 = ConvertRow<Rgb555Step, 2>;
const RowKernel SimdRgb24RowSse2 = ConvertRow<Rgb24Step, 3>;
const RowKernel SimdRgb24RowSsse3 = ConvertRow<Rgb24StepSsse3, 3>;

bool ProcessorHasSsse3() {
    return __builtin_cpu_supports("ssse3");
}

#else

const RowKernel SimdRgb555RowSse2 = nullptr;
const RowKernel SimdRgb24RowSse2 = nullptr;
const RowKernel SimdRgb24RowSsse3 = nullptr;

bool ProcessorHasSsse3() {
    return false;
}

#endif

// The SIMD transform's arithmetic in scalar code, lane by lane: 16-bit dequantization, pass 1 in
// wrapping 32-bit arithmetic with a saturating narrowing, pass 2 in wrapping 16-bit arithmetic
// where every product keeps only its high half.
#include "jpeg/idct.h"

namespace {

// The detour through unsigned makes overflow wrap like a 32-bit SIMD lane; overflow in signed
// arithmetic would be undefined.
inline std::int32_t Add32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t Sub32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// A product of two 16-bit values is exact in 32 bits (pmaddwd-style sums wrap afterwards).
inline std::int32_t Mul(std::int16_t a, std::int32_t k) {
    return static_cast<std::int32_t>(std::int64_t{a} * k);
}
// S(v): (v + 256) >> 9, saturated to 16 bits.
inline std::int16_t Narrow(std::int32_t v) {
    // Constants are scaled by 8192, so a shift of 9 keeps 4 fraction bits: a lone d[0] of 80
    // becomes 655360, then 1280 = 80 x 16. A lone 2048 gives 32768 and is held at 32767, as
    // _mm_packs_epi32 does.
    const std::int32_t s = Add32(v, 256) >> 9;
    return static_cast<std::int16_t>(s < -32768 ? -32768 : (s > 32767 ? 32767 : s));
}

inline std::int16_t Add16(std::int32_t a, std::int32_t b) {
    return static_cast<std::int16_t>(a + b);
}
inline std::int16_t Sub16(std::int32_t a, std::int32_t b) {
    return static_cast<std::int16_t>(a - b);
}
// H(a, k): high half of the signed 32-bit product.
inline std::int16_t H(std::int16_t a, std::int32_t k) {
    // The shift rounds down, so H(-1, 9633) is -1, not 0. Each product drops its fraction
    // separately, so folding two constants into one product can change the result.
    return static_cast<std::int16_t>((std::int32_t{a} * k) >> 16);
}
// F(v): (v + 2056) >> 4 saturated to 0..255; 2056 = 8 for rounding + 128 x 16 for the level shift.
inline UCHAR Sample(std::int16_t v) {
    // The addition wraps before the clamp, as _mm_add_epi16 does: 30711 gives 255, but 30712 wraps
    // to -32768 and gives 0.
    const std::int32_t s = Add16(v, 2056) >> 4;
    return static_cast<UCHAR>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

}  // namespace

// InverseTransformBlockSimd calls this where SSE2 is absent, so a change to a constant, a rounding
// or a narrowing here must be made there too. With a null table, out is left untouched.
void InverseTransformBlockSimdModel(const std::int16_t* block, UCHAR* out, std::ptrdiff_t stride,
                                    const std::int16_t* quantTable) {
    if (quantTable == nullptr) {
        return;
    }
    std::int16_t ws[64];
    for (int col = 0; col < 8; ++col) {
        std::int16_t d[8];
        for (int r = 0; r < 8; ++r) {
            // Only the low 16 bits of the product stay, as with _mm_mullo_epi16: 300 x 200 = 60000
            // is stored as -5536.
            d[r] = static_cast<std::int16_t>(std::int32_t{block[r * 8 + col]} *
                                             quantTable[r * 8 + col]);
        }
        const std::int32_t tmp0 = Add32(Mul(d[0], 8192), Mul(d[4], 8192));
        const std::int32_t tmp1 = Sub32(Mul(d[0], 8192), Mul(d[4], 8192));
        // The plain transform's shared product is multiplied out per input: 4433 - 15137 = -10704
        // for d[6] here, and 4433 + 6270 = 10703 for d[2] below.
        const std::int32_t tmp2 = Add32(Mul(d[2], 4433), Mul(d[6], -10704));
        const std::int32_t tmp3 = Add32(Mul(d[2], 10703), Mul(d[6], 4433));
        const std::int32_t tmp10 = Add32(tmp0, tmp3);
        const std::int32_t tmp13 = Sub32(tmp0, tmp3);
        const std::int32_t tmp11 = Add32(tmp1, tmp2);
        const std::int32_t tmp12 = Sub32(tmp1, tmp2);
        const std::int32_t z5 =
            Add32(Add32(Mul(d[1], 9633), Mul(d[3], 9633)), Add32(Mul(d[5], 9633), Mul(d[7], 9633)));
        const std::int32_t s3 =
            Add32(Add32(Add32(Mul(d[7], -7373), Mul(d[5], -3196)), Mul(d[1], 1730)), z5);
        const std::int32_t s2 =
            Add32(Add32(Add32(Mul(d[7], -16069), Mul(d[5], -20995)), Mul(d[3], -11892)), z5);
        const std::int32_t s1 =
            Add32(Add32(Add32(Mul(d[3], -20995), Mul(d[1], -3196)), Mul(d[5], -7372)), z5);
        const std::int32_t s0 =
            Add32(Add32(Add32(Mul(d[1], -7373), Mul(d[3], -16069)), Mul(d[7], -20996)), z5);
        // Rows k and 7 - k share their even part and differ only in the sign of the odd part.
        ws[0 * 8 + col] = Narrow(Add32(tmp10, s3));
        ws[1 * 8 + col] = Narrow(Add32(tmp11, s2));
        ws[2 * 8 + col] = Narrow(Add32(tmp12, s1));
        ws[3 * 8 + col] = Narrow(Add32(tmp13, s0));
        ws[4 * 8 + col] = Narrow(Sub32(tmp13, s0));
        ws[5 * 8 + col] = Narrow(Sub32(tmp12, s1));
        ws[6 * 8 + col] = Narrow(Sub32(tmp11, s2));
        ws[7 * 8 + col] = Narrow(Sub32(tmp10, s3));
    }
    for (int r = 0; r < 8; ++r) {
        const std::int16_t* x = &ws[r * 8];
        // Unlike pass 1, the four inputs are summed in 16 bits first and multiplied once; four
        // separate high halves would round differently.
        const std::int16_t z5 = H(Add16(Add16(x[5], x[7]), Add16(x[1], x[3])), 9633);
        const std::int16_t oa =
            Add16(Add16(Add16(H(x[1], -7373), H(x[3], -16069)), H(x[7], -20996)), z5);
        const std::int16_t ob =
            Add16(Add16(Add16(H(x[1], -3196), H(x[3], -20995)), H(x[5], -7372)), z5);
        const std::int16_t oc =
            Add16(Add16(Add16(H(x[5], -3196), H(x[7], -7373)), z5), H(x[1], 1730));
        const std::int16_t od =
            Add16(Add16(Add16(H(x[5], -20995), H(x[7], -16069)), z5), H(x[3], -11892));
        const std::int16_t e3 = Add16(H(x[2], 10703), H(x[6], 4433));
        const std::int16_t e2 = Add16(H(x[2], 4433), H(x[6], -10704));
        // H divides by 65536 while the constants carry 8192, so the terms without a product are
        // shifted by 3 to match. The sum or difference wraps before that shift.
        const std::int16_t a = static_cast<std::int16_t>(Sub16(x[0], x[4]) >> 3);
        const std::int16_t b = static_cast<std::int16_t>(Add16(x[0], x[4]) >> 3);
        const std::int16_t tmp10 = Add16(b, e3);
        const std::int16_t tmp13 = Sub16(b, e3);
        const std::int16_t tmp11 = Add16(a, e2);
        const std::int16_t tmp12 = Sub16(a, e2);
        UCHAR* row = out + r * stride;
        // For the lone d[0] of 80, b is 1280 >> 3 = 160, and (160 + 2056) >> 4 = 138, which is 128
        // + 80 / 8.
        row[0] = Sample(Add16(tmp10, oc));
        row[1] = Sample(Add16(tmp11, od));
        row[2] = Sample(Add16(tmp12, ob));
        row[3] = Sample(Add16(tmp13, oa));
        row[4] = Sample(Sub16(tmp13, oa));
        row[5] = Sample(Sub16(tmp12, ob));
        row[6] = Sample(Sub16(tmp11, od));
        row[7] = Sample(Sub16(tmp10, oc));
    }
}

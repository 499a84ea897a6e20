#include "jpeg/idct.h"

namespace {

// Constants: round(x * 8192).
constexpr std::int64_t kFix0_298631336 = 2446;
constexpr std::int64_t kFix0_390180644 = 3196;
constexpr std::int64_t kFix0_541196100 = 4433;
constexpr std::int64_t kFix0_765366865 = 6270;
constexpr std::int64_t kFix0_899976223 = 7373;
constexpr std::int64_t kFix1_175875602 = 9633;
constexpr std::int64_t kFix1_501321110 = 12299;
constexpr std::int64_t kFix1_847759065 = 15137;
constexpr std::int64_t kFix1_961570560 = 16069;
constexpr std::int64_t kFix2_053119869 = 16819;
constexpr std::int64_t kFix2_562915447 = 20995;
constexpr std::int64_t kFix3_072711026 = 25172;

// Sums and products are formed wide and wrapped to 32 bits where the result is shifted or
// truncated, which gives the 32-bit wrapping arithmetic exactly (only +, - and x come between).
inline std::int32_t Wrap32(std::int64_t v) {
    return static_cast<std::int32_t>(v);
}
// M(v, k): v cut to a signed 16-bit value, times k.
inline std::int64_t M(std::int64_t v, std::int64_t k) {
    return std::int64_t{static_cast<std::int16_t>(v)} * k;
}

struct Outputs {
    std::int64_t o[8];
};

inline Outputs Transform(const std::int64_t d[8]) {
    std::int64_t z1 = M(d[2] + d[6], kFix0_541196100);
    const std::int64_t tmp2 = z1 + M(d[6], -kFix1_847759065);
    const std::int64_t tmp3 = z1 + M(d[2], kFix0_765366865);
    const std::int64_t tmp0 = (d[0] + d[4]) * 8192;
    const std::int64_t tmp1 = (d[0] - d[4]) * 8192;
    const std::int64_t tmp10 = tmp0 + tmp3;
    const std::int64_t tmp13 = tmp0 - tmp3;
    const std::int64_t tmp11 = tmp1 + tmp2;
    const std::int64_t tmp12 = tmp1 - tmp2;

    std::int64_t t0 = d[7], t1 = d[5], t2 = d[3], t3 = d[1];
    z1 = t0 + t3;
    std::int64_t z2 = t1 + t2;
    std::int64_t z3 = t0 + t2;
    std::int64_t z4 = t1 + t3;
    const std::int64_t z5 = M(z3 + z4, kFix1_175875602);
    t0 = M(t0, kFix0_298631336);
    t1 = M(t1, kFix2_053119869);
    t2 = M(t2, kFix3_072711026);
    t3 = M(t3, kFix1_501321110);
    z1 = M(z1, -kFix0_899976223);
    z2 = M(z2, -kFix2_562915447);
    z3 = M(z3, -kFix1_961570560) + z5;
    z4 = M(z4, -kFix0_390180644) + z5;
    t0 += z1 + z3;
    t1 += z2 + z4;
    t2 += z2 + z3;
    t3 += z1 + z4;

    return Outputs{{tmp10 + t3, tmp11 + t2, tmp12 + t1, tmp13 + t0, tmp13 - t0, tmp12 - t1,
                    tmp11 - t2, tmp10 - t3}};
}

inline UCHAR Bound(std::int32_t v, LONG levelShift, LONG maxSample) {
    std::int64_t s = std::int64_t{v} + levelShift;
    s = s < 0 ? 0 : (s > maxSample ? maxSample : s);
    return static_cast<UCHAR>(s & 0xFF);
}

}  // namespace

void InverseTransformBlock(const LONG* block, UCHAR* const rows[8], const LONG* quantTable,
                           LONG levelShift, LONG maxSample) {
    if (quantTable == nullptr) {
        return;
    }
    std::int32_t workspace[64];
    for (int col = 0; col < 8; ++col) {
        bool acZero = true;
        for (int r = 1; r < 8; ++r) {
            acZero = acZero && block[r * 8 + col] == 0;
        }
        if (acZero) {
            const std::int64_t dc =
                std::int64_t{static_cast<std::int16_t>(block[col])} * quantTable[col];
            const std::int32_t value = Wrap32(Wrap32(dc) * std::int64_t{4});
            for (int r = 0; r < 8; ++r) {
                workspace[r * 8 + col] = value;
            }
            continue;
        }
        std::int64_t d[8];
        for (int r = 0; r < 8; ++r) {
            d[r] = Wrap32(std::int64_t{static_cast<std::int16_t>(block[r * 8 + col])} *
                          quantTable[r * 8 + col]);
        }
        const Outputs out = Transform(d);
        for (int r = 0; r < 8; ++r) {
            workspace[r * 8 + col] = Wrap32(out.o[r] + 1024) >> 11;
        }
    }
    for (int r = 0; r < 8; ++r) {
        const std::int32_t* w = &workspace[r * 8];
        UCHAR* out = rows[r];
        if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
            const UCHAR sample = Bound(Wrap32(std::int64_t{w[0]} + 16) >> 5, levelShift, maxSample);
            for (int k = 0; k < 8; ++k) {
                out[k] = sample;
            }
            continue;
        }
        std::int64_t d[8];
        for (int k = 0; k < 8; ++k) {
            d[k] = w[k];
        }
        const Outputs o = Transform(d);
        for (int k = 0; k < 8; ++k) {
            out[k] = Bound(Wrap32(o.o[k] + 131072) >> 18, levelShift, maxSample);
        }
    }
}

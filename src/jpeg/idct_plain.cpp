#include "jpeg/idct.h"

#include <cstring>

// The plain transform serves where the floating-point state cannot be saved: it must not use the
// vector registers, which the compiler would otherwise pick for some of its or-ing and copying.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#pragma GCC target("general-regs-only")
#endif

namespace {

// Constants: round(x * 8192).
constexpr std::uint32_t kFix0_298631336 = 2446;
constexpr std::uint32_t kFix0_390180644 = 3196;
constexpr std::uint32_t kFix0_541196100 = 4433;
constexpr std::uint32_t kFix0_765366865 = 6270;
constexpr std::uint32_t kFix0_899976223 = 7373;
constexpr std::uint32_t kFix1_175875602 = 9633;
constexpr std::uint32_t kFix1_501321110 = 12299;
constexpr std::uint32_t kFix1_847759065 = 15137;
constexpr std::uint32_t kFix1_961570560 = 16069;
constexpr std::uint32_t kFix2_053119869 = 16819;
constexpr std::uint32_t kFix2_562915447 = 20995;
constexpr std::uint32_t kFix3_072711026 = 25172;

// The arithmetic wraps at 32 bits: sums and products are formed on unsigned 32-bit values (which
// wrap by definition) and read as signed only where a result is shifted or bounded.
using U32 = std::uint32_t;
inline std::int32_t Signed(U32 v) {
    return static_cast<std::int32_t>(v);
}
// M(v, k): v cut to a signed 16-bit value, times k.
inline U32 M(U32 v, U32 k) {
    return static_cast<U32>(std::int32_t{static_cast<std::int16_t>(v)}) * k;
}

struct Outputs {
    U32 o[8];
};

// Every output comes with `bias` added (wrapping, as it would be added afterwards): the descaling
// rounding, added once on the even part's two terms instead of to each output.
inline Outputs Transform(const U32 d[8], U32 bias = 0) {
    U32 z1 = M(d[2] + d[6], kFix0_541196100);
    const U32 tmp2 = z1 - M(d[6], kFix1_847759065);
    const U32 tmp3 = z1 + M(d[2], kFix0_765366865);
    const U32 tmp0 = (d[0] + d[4]) * 8192u + bias;
    const U32 tmp1 = (d[0] - d[4]) * 8192u + bias;
    const U32 tmp10 = tmp0 + tmp3;
    const U32 tmp13 = tmp0 - tmp3;
    const U32 tmp11 = tmp1 + tmp2;
    const U32 tmp12 = tmp1 - tmp2;

    U32 t0 = d[7], t1 = d[5], t2 = d[3], t3 = d[1];
    z1 = t0 + t3;
    U32 z2 = t1 + t2;
    U32 z3 = t0 + t2;
    U32 z4 = t1 + t3;
    const U32 z5 = M(z3 + z4, kFix1_175875602);
    t0 = M(t0, kFix0_298631336);
    t1 = M(t1, kFix2_053119869);
    t2 = M(t2, kFix3_072711026);
    t3 = M(t3, kFix1_501321110);
    z1 = 0u - M(z1, kFix0_899976223);
    z2 = 0u - M(z2, kFix2_562915447);
    z3 = z5 - M(z3, kFix1_961570560);
    z4 = z5 - M(z4, kFix0_390180644);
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

template <typename Coef>
[[gnu::always_inline]] inline void Transform8x8(const Coef* block, UCHAR* const rows[8],
                                                const LONG* quantTable, LONG levelShift,
                                                LONG maxSample) {
    std::int32_t workspace[64];
    for (int col = 0; col < 8; ++col) {
        if ((block[8 + col] | block[16 + col] | block[24 + col] | block[32 + col] |
             block[40 + col] | block[48 + col] | block[56 + col]) == 0) {
            const U32 dc = static_cast<U32>(std::int32_t{static_cast<std::int16_t>(block[col])}) *
                           static_cast<U32>(quantTable[col]);
            const std::int32_t value = Signed(dc * 4u);
            for (int r = 0; r < 8; ++r) {
                workspace[r * 8 + col] = value;
            }
            continue;
        }
        U32 d[8];
        for (int r = 0; r < 8; ++r) {
            d[r] = static_cast<U32>(std::int32_t{static_cast<std::int16_t>(block[r * 8 + col])}) *
                   static_cast<U32>(quantTable[r * 8 + col]);
        }
        const Outputs out = Transform(d);
        for (int r = 0; r < 8; ++r) {
            workspace[r * 8 + col] = Signed(out.o[r] + 1024u) >> 11;
        }
    }
    for (int r = 0; r < 8; ++r) {
        const std::int32_t* w = &workspace[r * 8];
        UCHAR* out = rows[r];
        if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
            const UCHAR sample =
                Bound(Signed(static_cast<U32>(w[0]) + 16u) >> 5, levelShift, maxSample);
            for (int k = 0; k < 8; ++k) {
                out[k] = sample;
            }
            continue;
        }
        U32 d[8];
        for (int k = 0; k < 8; ++k) {
            d[k] = static_cast<U32>(w[k]);
        }
        const Outputs o = Transform(d);
        for (int k = 0; k < 8; ++k) {
            out[k] = Bound(Signed(o.o[k] + 131072u) >> 18, levelShift, maxSample);
        }
    }
}

// Transform on the first n inputs, the rest taken as zero: the same wrapping sums with the zero
// terms dropped, so the outputs are those of Transform.
template <int n>
[[gnu::always_inline]] inline Outputs TransformFirst(const U32* d, U32 bias) {
    U32 in[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        in[k] = k < n ? d[k] : 0u;
    }
    return Transform(in, bias);
}

// How many leading rows and columns of a block hold all its nonzero coefficients, rounded up to
// 2, 4, 6 or 8 (the reduced transforms there are).
struct Extent {
    int rows;
    int cols;
};

inline Extent BlockExtent(const std::int16_t* block) {
    // Each row as two 64-bit words, columns 0..3 and 4..7, column k of a word in bits 16k.. (the
    // processors this runs on are little-endian).
    std::uint64_t half[16];
    std::memcpy(half, block, sizeof(half));
    const std::uint64_t row[8] = {half[0] | half[1],   half[2] | half[3],  half[4] | half[5],
                                  half[6] | half[7],   half[8] | half[9],  half[10] | half[11],
                                  half[12] | half[13], half[14] | half[15]};
    const std::uint64_t left =
        half[0] | half[2] | half[4] | half[6] | half[8] | half[10] | half[12] | half[14];
    const std::uint64_t right =
        half[1] | half[3] | half[5] | half[7] | half[9] | half[11] | half[13] | half[15];
    Extent e;
    e.rows = (row[6] | row[7]) != 0   ? 8
             : (row[4] | row[5]) != 0 ? 6
             : (row[2] | row[3]) != 0 ? 4
                                      : 2;
    e.cols = (right >> 32) != 0 ? 8 : right != 0 ? 6 : (left >> 32) != 0 ? 4 : 2;
    return e;
}

// Pass 1 over columns 0..cols-1 of a block whose rows n..7 are zero. Columns from cols on are
// zero and are not written: the row pass for that extent does not read them.
template <int n>
[[gnu::always_inline]] inline void ColumnPass(const std::int16_t* block, const LONG* quantTable,
                                              int cols, std::int32_t* workspace) {
    for (int col = 0; col < cols; ++col) {
        const std::int16_t* c = block + col;
        const LONG* q = quantTable + col;
        int above = 0;
#pragma GCC unroll 8
        for (int r = 1; r < n; ++r) {
            above |= c[r * 8];
        }
        if (above == 0) {
            const std::int32_t value =
                Signed(static_cast<U32>(std::int32_t{c[0]}) * static_cast<U32>(q[0]) * 4u);
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) {
                workspace[r * 8 + col] = value;
            }
            continue;
        }
        U32 d[8];
#pragma GCC unroll 8
        for (int r = 0; r < n; ++r) {
            d[r] = static_cast<U32>(std::int32_t{c[r * 8]}) * static_cast<U32>(q[r * 8]);
        }
        const Outputs out = TransformFirst<n>(d, 1024u);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            workspace[r * 8 + col] = Signed(out.o[r]) >> 11;
        }
    }
}

// Shared by both sample kinds (kept out of line: the code is large and the same).
[[gnu::noinline]] void ColumnPasses(int n, int cols, const std::int16_t* block,
                                    const LONG* quantTable, std::int32_t* workspace) {
    if (n == 2) {
        ColumnPass<2>(block, quantTable, cols, workspace);
    } else if (n == 4) {
        ColumnPass<4>(block, quantTable, cols, workspace);
    } else if (n == 6) {
        ColumnPass<6>(block, quantTable, cols, workspace);
    } else {
        ColumnPass<8>(block, quantTable, cols, workspace);
    }
}

// Samples of 8-bit pictures: a pass-2 output o (its rounding already added) gives
// Bound(Signed(o) >> 18, 128, 255).
// The shifted value has 14 bits, so one table covers every output, hostile ones included; natural
// pictures touch only a few of its lines (levels near 0..255).
struct SampleTable {
    UCHAR level[16384];
};
constexpr SampleTable MakeSampleTable() {
    SampleTable t{};
    for (int i = 0; i < 16384; ++i) {
        const int v = (i < 8192 ? i : i - 16384) + 128;
        t.level[i] = static_cast<UCHAR>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return t;
}
constexpr SampleTable kSamples8 = MakeSampleTable();

struct EightBitSamples {
    UCHAR operator()(U32 o) const { return kSamples8.level[o >> 18]; }
    UCHAR Dc(std::int32_t w0) const {
        return Bound(Signed(static_cast<U32>(w0) + 16u) >> 5, 128, 255);
    }
};

struct AnySamples {
    LONG levelShift;
    LONG maxSample;
    UCHAR operator()(U32 o) const { return Bound(Signed(o) >> 18, levelShift, maxSample); }
    UCHAR Dc(std::int32_t w0) const {
        return Bound(Signed(static_cast<U32>(w0) + 16u) >> 5, levelShift, maxSample);
    }
};

// Pass 2 over the rows of a workspace whose columns n..7 are zero.
template <int n, typename Samples>
[[gnu::always_inline]] inline void RowPass(const std::int32_t* workspace, UCHAR* const rows[8],
                                           Samples sample) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const std::int32_t* w = &workspace[r * 8];
        std::int32_t ac = 0;
#pragma GCC unroll 8
        for (int k = 1; k < n; ++k) {
            ac |= w[k];
        }
        UCHAR* out = rows[r];
        if (ac == 0) {
            const std::uint64_t bytes = 0x0101010101010101ull * sample.Dc(w[0]);
            std::memcpy(out, &bytes, 8);
            continue;
        }
        U32 d[8];
#pragma GCC unroll 8
        for (int k = 0; k < n; ++k) {
            d[k] = static_cast<U32>(w[k]);
        }
        const Outputs o = TransformFirst<n>(d, 131072u);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            out[k] = sample(o.o[k]);
        }
    }
}

// The decoder's transform on 16-bit coefficients: the steps of Transform8x8, with the zero rows
// and columns of sparse blocks (most blocks of camera pictures) left out of the sums.
template <typename Samples>
[[gnu::always_inline]] inline void Transform16(const std::int16_t* block, UCHAR* const rows[8],
                                               const LONG* quantTable, Samples sample) {
    std::int32_t workspace[64];
    const Extent e = BlockExtent(block);
    ColumnPasses(e.rows, e.cols, block, quantTable, workspace);
    if (e.cols == 2) {
        RowPass<2>(workspace, rows, sample);
    } else if (e.cols == 4) {
        RowPass<4>(workspace, rows, sample);
    } else if (e.cols == 6) {
        RowPass<6>(workspace, rows, sample);
    } else {
        RowPass<8>(workspace, rows, sample);
    }
}

}  // namespace

void InverseTransformBlock(const LONG* block, UCHAR* const rows[8], const LONG* quantTable,
                           LONG levelShift, LONG maxSample) {
    if (quantTable == nullptr) {
        return;
    }
    Transform8x8(block, rows, quantTable, levelShift, maxSample);
}

void InverseTransformBlock(const std::int16_t* block, UCHAR* const rows[8], const LONG* quantTable,
                           LONG levelShift, LONG maxSample) {
    if (quantTable == nullptr) {
        return;
    }
    // The 8-bit case with its bounds known to the compiler.
    if (levelShift == 128 && maxSample == 255) {
        Transform16(block, rows, quantTable, EightBitSamples{});
    } else {
        Transform16(block, rows, quantTable, AnySamples{levelShift, maxSample});
    }
}

void InverseTransformDcOnlyBlock(std::int16_t dc, UCHAR* const rows[8], const LONG* quantTable,
                                 LONG levelShift, LONG maxSample) {
    if (quantTable == nullptr) {
        return;
    }
    // Pass 1 leaves d0 x 4 in column 0 and zeros elsewhere; pass 2 takes each row's DC shortcut.
    const U32 value = static_cast<U32>(std::int32_t{dc}) * static_cast<U32>(quantTable[0]) * 4u;
    const UCHAR sample = Bound(Signed(value + 16u) >> 5, levelShift, maxSample);
    const std::uint64_t fill = 0x0101010101010101ull * sample;
    for (int r = 0; r < 8; ++r) {
        std::memcpy(rows[r], &fill, 8);
    }
}

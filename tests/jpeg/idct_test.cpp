// The inverse transforms: worked values on both paths, the SSE2 and paired AVX2 transforms against
// their scalar model, and the plain transform's 16-bit and DC-only forms against its 32-bit one, on
// random and extreme blocks.
#include <array>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "jpeg/idct.h"

namespace {

struct Output {
    std::array<UCHAR, 64> samples{};
    std::array<UCHAR*, 8> rows{};
    Output() {
        for (int r = 0; r < 8; ++r) {
            rows[r] = &samples[r * 8];
        }
    }
};

Output Plain(const std::array<LONG, 64>& block, LONG q) {
    std::array<LONG, 64> quant;
    quant.fill(q);
    Output out;
    InverseTransformBlock(block.data(), out.rows.data(), quant.data(), 128, 255);
    return out;
}

Output Simd(const std::array<std::int16_t, 64>& block, const std::array<std::int16_t, 64>& quant,
            bool model) {
    Output out;
    (model ? InverseTransformBlockSimdModel : InverseTransformBlockSimd)(
        block.data(), out.samples.data(), 8, quant.data());
    return out;
}

Output Simd(const std::array<std::int16_t, 64>& block, std::int16_t q, bool model = false) {
    std::array<std::int16_t, 64> quant;
    quant.fill(q);
    return Simd(block, quant, model);
}

struct DcCase {
    LONG coefficient;
    LONG quant;
    int sample;
};

class DcOnlyBlock : public ::testing::TestWithParam<DcCase> {};

TEST_P(DcOnlyBlock, GivesOneLevelOnBothPaths) {
    const DcCase& c = GetParam();
    std::array<LONG, 64> block32{};
    std::array<std::int16_t, 64> block16{};
    block32[0] = c.coefficient;
    block16[0] = static_cast<std::int16_t>(c.coefficient);
    for (UCHAR sample : Plain(block32, c.quant).samples) {
        ASSERT_EQ(sample, c.sample);
    }
    for (bool model : {false, true}) {
        for (UCHAR sample : Simd(block16, static_cast<std::int16_t>(c.quant), model).samples) {
            ASSERT_EQ(sample, c.sample);
        }
    }
}

// ((c x q + 4) >> 3) + 128, bounded to 0..255.
INSTANTIATE_TEST_SUITE_P(Values, DcOnlyBlock,
                         ::testing::Values(DcCase{-64, 16, 0}, DcCase{63, 16, 254},
                                           DcCase{0, 16, 128}, DcCase{-3, 5, 126},
                                           DcCase{2047, 1, 255}, DcCase{-2048, 1, 0},
                                           DcCase{1000, 1, 253}, DcCase{-1000, 1, 3}));

TEST(InverseTransform, FirstRowOfALowFrequencyBlock) {
    std::array<LONG, 64> block32{};
    block32[0] = -20;
    block32[1] = 5;
    block32[8] = -3;
    block32[9] = 2;
    std::array<std::int16_t, 64> block16{};
    for (int i = 0; i < 64; ++i) {
        block16[i] = static_cast<std::int16_t>(block32[i]);
    }
    const Output plain = Plain(block32, 16);
    const Output simd = Simd(block16, 16);
    EXPECT_EQ(std::vector<int>(plain.samples.begin(), plain.samples.begin() + 8),
              (std::vector<int>{101, 98, 92, 84, 75, 67, 61, 58}));
    EXPECT_EQ(std::vector<int>(simd.samples.begin(), simd.samples.begin() + 8),
              (std::vector<int>{101, 98, 92, 84, 75, 68, 61, 58}));
}

// Coefficients large enough that the plain path's workspace leaves 16 bits (its multiplications
// take the low 16 bits of each operand) and the SIMD path's row sums wrap and its samples
// saturate. Worked out by hand from the integer formulas of each path.
TEST(InverseTransform, LargeCoefficientsFollowEachPathsIntegerArithmetic) {
    std::array<LONG, 64> block32{};
    block32[0] = 637;
    block32[1] = -1220;
    block32[2] = 257;
    std::array<std::int16_t, 64> block16{};
    for (int i = 0; i < 64; ++i) {
        block16[i] = static_cast<std::int16_t>(block32[i]);
    }
    const Output plain = Plain(block32, 8);
    const std::vector<int> plainRow = {255, 255, 255, 255, 201, 0, 0, 0};
    const std::vector<int> simdRow = {255, 221, 44, 0, 120, 255, 255, 255};
    for (bool model : {false, true}) {
        const Output simd = Simd(block16, 8, model);
        for (int r = 0; r < 8; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(
                std::vector<int>(plain.samples.begin() + 8 * r, plain.samples.begin() + 8 * r + 8),
                plainRow);
            EXPECT_EQ(
                std::vector<int>(simd.samples.begin() + 8 * r, simd.samples.begin() + 8 * r + 8),
                simdRow);
        }
    }
}

TEST(InverseTransform, AbsentQuantTableWritesNothing) {
    std::array<LONG, 64> block32{};
    std::array<std::int16_t, 64> block16{};
    Output out;
    out.samples.fill(7);
    InverseTransformBlock(block32.data(), out.rows.data(), nullptr, 128, 255);
    InverseTransformBlockSimd(block16.data(), out.samples.data(), 8, nullptr);
    InverseTransformBlockSimdModel(block16.data(), out.samples.data(), 8, nullptr);
    InverseTransformBlock(block16.data(), out.rows.data(), nullptr, 128, 255);
    InverseTransformDcOnlyBlock(5, out.rows.data(), nullptr, 128, 255);
    for (UCHAR sample : out.samples) {
        EXPECT_EQ(sample, 7);
    }
}

// Blocks as pictures make them, sparse high-frequency ones, DC-only ones and full-range values that
// drive every sum into wrapping and every narrowing into saturation.
TEST(InverseTransformSimd, EqualsItsScalarModel) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::uniform_int_distribution<int> small(-64, 64);
    std::uniform_int_distribution<int> quantValue(1, 255);
    std::uniform_int_distribution<int> coin(0, 7);
    const std::int16_t extremes[] = {-32768, 32767, -32767, 0, 1, -1, 16384, -16384};
    for (int trial = 0; trial < 20000; ++trial) {
        std::array<std::int16_t, 64> block{};
        std::array<std::int16_t, 64> quant{};
        const int kind = trial % 4;
        for (int i = 0; i < 64; ++i) {
            quant[i] = static_cast<std::int16_t>(kind == 3 ? full(random) : quantValue(random));
            switch (kind) {
                case 0:
                    block[i] =
                        static_cast<std::int16_t>(i < 10 || coin(random) == 0 ? small(random) : 0);
                    break;
                case 1:
                    block[i] = static_cast<std::int16_t>(i == 0 ? full(random) : 0);
                    break;
                case 2:
                    block[i] = extremes[coin(random)];
                    break;
                default:
                    block[i] = static_cast<std::int16_t>(full(random));
            }
        }
        const Output simd = Simd(block, quant, false);
        const Output model = Simd(block, quant, true);
        ASSERT_EQ(simd.samples, model.samples) << "trial " << trial;
    }
}

// Blocks of every kind the fast forms must get right: sparse low-frequency ones as pictures make
// them, DC only, every coefficient at +-1023 (the largest a baseline coefficient reaches) with
// large steps, dense full-range AC, and extreme 16-bit values that drive every sum into wrapping.
struct RandomBlocks {
    std::mt19937 random{11};
    std::array<std::int16_t, 64> Block(int kind) {
        std::uniform_int_distribution<int> full(-32768, 32767);
        std::uniform_int_distribution<int> small(-64, 64);
        std::uniform_int_distribution<int> coin(0, 7);
        const std::int16_t extremes[] = {-32768, 32767, -32767, 0, 1, -1, 16384, -16384};
        std::array<std::int16_t, 64> block{};
        for (int i = 0; i < 64; ++i) {
            int v = 0;
            switch (kind) {
                case 0:
                    v = i < 10 || coin(random) == 0 ? small(random) : 0;
                    break;
                case 1:
                    v = i == 0 ? full(random) : 0;
                    break;
                case 2:
                    v = coin(random) < 4 ? 1023 : -1023;
                    break;
                case 3:
                    v = full(random);
                    break;
                default:
                    v = extremes[coin(random)];
            }
            block[i] = static_cast<std::int16_t>(v);
        }
        return block;
    }
    // Coefficients only in the leading rows x cols corner, about half of them zero (so that columns
    // and rows with their first coefficient only occur inside the corner too).
    std::array<std::int16_t, 64> Corner(int rows, int cols, int kind) {
        std::array<std::int16_t, 64> block = Block(kind);
        std::uniform_int_distribution<int> coin(0, 1);
        for (int i = 0; i < 64; ++i) {
            if (i / 8 >= rows || i % 8 >= cols || (i != 0 && coin(random) == 0)) {
                block[i] = 0;
            }
        }
        return block;
    }
    std::array<std::int16_t, 64> Quant(int kind) {
        std::uniform_int_distribution<int> step(1, 255);
        std::uniform_int_distribution<int> full(-32768, 32767);
        std::array<std::int16_t, 64> quant{};
        for (std::int16_t& q : quant) {
            q = static_cast<std::int16_t>(kind == 2   ? 255
                                          : kind >= 3 ? full(random)
                                                      : step(random));
        }
        return quant;
    }
};

TEST(InverseTransformPairAvx2, EqualsTwoScalarModelCalls) {
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    RandomBlocks blocks;
    for (int trial = 0; trial < 20000; ++trial) {
        const int kindA = trial % 5;
        const int kindB = (trial / 5) % 5;
        const auto blockA = blocks.Block(kindA);
        const auto blockB = blocks.Block(kindB);
        const auto quantA = blocks.Quant(kindA);
        const auto quantB = blocks.Quant(kindB);
        Output pairA, pairB, modelA, modelB;
        InverseTransformBlockPairAvx2(blockA.data(), pairA.samples.data(), 8, quantA.data(),
                                      blockB.data(), pairB.samples.data(), 8, quantB.data());
        InverseTransformBlockSimdModel(blockA.data(), modelA.samples.data(), 8, quantA.data());
        InverseTransformBlockSimdModel(blockB.data(), modelB.samples.data(), 8, quantB.data());
        ASSERT_EQ(pairA.samples, modelA.samples) << "trial " << trial;
        ASSERT_EQ(pairB.samples, modelB.samples) << "trial " << trial;
    }
}

// Two blocks for one place (only a hostile geometry gives that): the second is what remains, as
// with two single calls.
TEST(InverseTransformPairAvx2, SecondBlockIsWrittenLast) {
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    RandomBlocks blocks;
    const auto blockA = blocks.Block(0);
    const auto blockB = blocks.Block(3);
    const auto quant = blocks.Quant(0);
    Output both, model;
    InverseTransformBlockPairAvx2(blockA.data(), both.samples.data(), 8, quant.data(),
                                  blockB.data(), both.samples.data(), 8, quant.data());
    InverseTransformBlockSimdModel(blockB.data(), model.samples.data(), 8, quant.data());
    EXPECT_EQ(both.samples, model.samples);
}

// The decoder's plain transform reads 16-bit coefficients and takes DC-only blocks apart; both
// must give the 32-bit transform's bytes, at 8 and 12 bits of precision.
// A 16-bit block through the decoder's plain transform and its 32-bit copy through the full one,
// with the same quantization table (kind 4: any step up to 65535), at 12 bits on even trials and
// 8 bits on odd ones.
struct PlainForms {
    Output full, narrow;
    std::array<LONG, 64> quant32{};
    LONG levelShift = 0;
    LONG maxSample = 0;
};
PlainForms TransformBothWidths(RandomBlocks& blocks, const std::array<std::int16_t, 64>& block16,
                               int kind, int trial) {
    std::uniform_int_distribution<LONG> wideStep(1, 65535);
    const auto quant16 = blocks.Quant(kind);
    PlainForms forms;
    std::array<LONG, 64> block32{};
    for (int i = 0; i < 64; ++i) {
        block32[i] = block16[i];
        forms.quant32[i] = kind == 4 ? wideStep(blocks.random) : quant16[i] & 0xFFFF;
    }
    forms.levelShift = trial % 2 ? 128 : 2048;
    forms.maxSample = trial % 2 ? 255 : 4095;
    InverseTransformBlock(block32.data(), forms.full.rows.data(), forms.quant32.data(),
                          forms.levelShift, forms.maxSample);
    InverseTransformBlock(block16.data(), forms.narrow.rows.data(), forms.quant32.data(),
                          forms.levelShift, forms.maxSample);
    return forms;
}

TEST(InverseTransformPlain, SixteenBitAndDcOnlyFormsEqualTheFullTransform) {
    RandomBlocks blocks;
    for (int trial = 0; trial < 20000; ++trial) {
        const int kind = trial % 5;
        const auto block16 = blocks.Block(kind);
        const PlainForms forms = TransformBothWidths(blocks, block16, kind, trial);
        ASSERT_EQ(forms.narrow.samples, forms.full.samples) << "trial " << trial;
        if (kind == 1) {
            Output dcOnly;
            InverseTransformDcOnlyBlock(block16[0], dcOnly.rows.data(), forms.quant32.data(),
                                        forms.levelShift, forms.maxSample);
            ASSERT_EQ(dcOnly.samples, forms.full.samples) << "trial " << trial;
        }
    }
}

// The plain transform leaves out the zero rows and columns of sparse blocks: every corner shape it
// tells apart (and those either side of its limits) against the 32-bit transform, at 8 and 12 bits,
// with values from small ones to extreme ones that make the sums wrap.
TEST(InverseTransformPlain, SparseBlocksEqualTheFullTransform) {
    struct Shape {
        int rows;
        int cols;
    };
    const Shape shapes[] = {{1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}, {2, 4}, {4, 2}, {3, 3},
                            {4, 4}, {4, 5}, {5, 4}, {6, 6}, {6, 7}, {7, 6}, {2, 6}, {6, 2},
                            {1, 8}, {8, 1}, {2, 8}, {8, 2}, {4, 8}, {8, 4}, {6, 8}, {8, 6}};
    RandomBlocks blocks;
    for (const Shape& shape : shapes) {
        for (int trial = 0; trial < 2000; ++trial) {
            const int kind = trial % 5 == 1 ? 0 : trial % 5;  // kind 1 is DC-only
            const auto block16 = blocks.Corner(shape.rows, shape.cols, kind);
            const PlainForms forms = TransformBothWidths(blocks, block16, kind, trial);
            ASSERT_EQ(forms.narrow.samples, forms.full.samples)
                << shape.rows << "x" << shape.cols << " trial " << trial;
        }
    }
}

}  // namespace

// The SSE2 YUY2 rows against the scalar row, byte for byte: forward rows at every width up to
// three steps and a remainder, mirrored rows against the scalar row fed reversed samples (what the
// planar driver does), and the frame widths in use, on buffers sized exactly so that any read or
// write beyond them is caught.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/converter_rows.h"
#include "convert/simd_color_math.h"
#include "convert/yuy2_rows.h"

namespace {

constexpr ULONG kFrameWidths[] = {160, 176, 320, 352, 640};

struct Row {
    Row(ULONG width, ULONG offset, std::mt19937& random)
        : y(offset + width), u(offset + (width + 1) / 2), v(offset + (width + 1) / 2) {
        for (auto* plane : {&y, &u, &v}) {
            for (UCHAR& sample : *plane) {
                sample = static_cast<UCHAR>(random());
            }
        }
    }
    std::vector<UCHAR> y, u, v;
};

std::vector<ULONG> Widths(bool evenOnly) {
    std::vector<ULONG> widths;
    for (ULONG width = 1; width <= 100; ++width) {
        if (!evenOnly || width % 2 == 0) {
            widths.push_back(width);
        }
    }
    widths.insert(widths.end(), std::begin(kFrameWidths), std::end(kFrameWidths));
    return widths;
}

class Yuy2Rows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Yuy2RowSse2 == nullptr || Yuy2MirroredRowSse2 == nullptr) {
            GTEST_SKIP() << "no SSE2 rows in this build";
        }
    }
    std::mt19937 random_{7};
};

TEST_F(Yuy2Rows, ForwardRowEqualsTheScalarRow) {
    for (ULONG width : Widths(false)) {
        for (ULONG offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
            Row row(width, offset, random_);
            std::vector<UCHAR> fast(offset + 2 * width, 0xA5);
            std::vector<UCHAR> model(fast);
            Yuy2RowSse2(row.y.data() + offset, row.u.data() + offset, row.v.data() + offset,
                        fast.data() + offset, width, nullptr);
            Yuy2Row(row.y.data() + offset, row.u.data() + offset, row.v.data() + offset,
                    model.data() + offset, width, nullptr);
            ASSERT_EQ(fast, model);
        }
    }
}

// Both mirrored rows: SSE2 and, where the processor has it, SSSE3.
std::vector<RowKernel> MirroredRows() {
    std::vector<RowKernel> rows{Yuy2MirroredRowSse2};
    if (ProcessorHasSsse3()) {
        rows.push_back(Yuy2MirroredRowSsse3);
    }
    return rows;
}

TEST_F(Yuy2Rows, MirroredRowEqualsTheScalarRowOnReversedSamples) {
    for (RowKernel mirrored : MirroredRows()) {
        for (ULONG width : Widths(true)) {
            for (ULONG offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE("width " + std::to_string(width) + " offset " +
                             std::to_string(offset) +
                             (mirrored == Yuy2MirroredRowSse2 ? " sse2" : " ssse3"));
                Row row(width, offset, random_);
                std::vector<UCHAR> fast(offset + 2 * width, 0xA5);
                std::vector<UCHAR> model(fast);
                mirrored(row.y.data() + offset, row.u.data() + offset, row.v.data() + offset,
                         fast.data() + offset, width, nullptr);
                Row reversed(row);
                std::reverse(reversed.y.begin() + offset, reversed.y.end());
                std::reverse(reversed.u.begin() + offset, reversed.u.end());
                std::reverse(reversed.v.begin() + offset, reversed.v.end());
                Yuy2Row(reversed.y.data() + offset, reversed.u.data() + offset,
                        reversed.v.data() + offset, model.data() + offset, width, nullptr);
                ASSERT_EQ(fast, model);
            }
        }
    }
}

// The stated first pair of a mirrored row: Y(W-1), U(W/2-1), Y(W-2), V(W/2-1).
TEST_F(Yuy2Rows, MirroredRowStartsFromTheLastPair) {
    for (ULONG width : kFrameWidths) {
        Row row(width, 0, random_);
        std::vector<UCHAR> out(2 * width);
        Yuy2MirroredRowSimd()(row.y.data(), row.u.data(), row.v.data(), out.data(), width, nullptr);
        const ULONG half = width / 2;
        EXPECT_EQ(out[0], row.y[width - 1]);
        EXPECT_EQ(out[1], row.u[half - 1]);
        EXPECT_EQ(out[2], row.y[width - 2]);
        EXPECT_EQ(out[3], row.v[half - 1]);
        EXPECT_EQ(out[2 * width - 4], row.y[1]);
        EXPECT_EQ(out[2 * width - 1], row.v[0]);
    }
}

// The plain rows against the format written out byte by byte: pairs Y0 U Y1 V, an odd last pixel
// writing its Y and U only and nothing past it; the pair row gives each of its rows those bytes.
TEST(PlainYuy2Rows, WriteTheFormatsBytes) {
    std::mt19937 random(3);
    for (ULONG width : Widths(false)) {
        for (ULONG offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
            Row first(width, offset, random);
            Row second(width, offset, random);
            second.u = first.u;
            second.v = first.v;
            std::vector<UCHAR> expected0(offset + 2 * width, 0xA5), expected1(expected0);
            for (ULONG x = 0; x < width; ++x) {
                const ULONG c = offset + x / 2;
                expected0[offset + 2 * x] = first.y[offset + x];
                expected0[offset + 2 * x + 1] = x % 2 == 0 ? first.u[c] : first.v[c];
                expected1[offset + 2 * x] = second.y[offset + x];
                expected1[offset + 2 * x + 1] = x % 2 == 0 ? first.u[c] : first.v[c];
            }
            std::vector<UCHAR> out0(offset + 2 * width, 0xA5), out1(out0);
            Yuy2Row(&first.y[offset], &first.u[offset], &first.v[offset], &out0[offset], width,
                    nullptr);
            ASSERT_EQ(out0, expected0) << "row";
            out0.assign(out0.size(), 0xA5);
            Yuy2RowPair(&first.y[offset], &second.y[offset], &first.u[offset], &first.v[offset],
                        &out0[offset], &out1[offset], width, nullptr);
            ASSERT_EQ(out0, expected0) << "pair, first row";
            ASSERT_EQ(out1, expected1) << "pair, second row";
        }
    }
}

class Avx2Yuy2Rows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Yuy2RowAvx2 == nullptr || ProcessorSimdLevel() < SimdLevel::Avx2) {
            GTEST_SKIP() << "no AVX2 on this processor or in this build";
        }
    }
    std::mt19937 random_{9};
};

// Forward rows and row pairs against the plain rows, mirrored rows against the plain row on
// reversed samples, at every width up to three steps and a remainder and the frame widths (even
// widths only when mirrored), at offsets that do and do not allow aligned stores, on buffers sized
// exactly.
TEST_F(Avx2Yuy2Rows, EqualThePlainRows) {
    std::vector<ULONG> widths = Widths(false);
    for (ULONG width = 101; width <= 200; ++width) {
        widths.push_back(width);
    }
    for (ULONG width : widths) {
        // Offsets that let the rows align their stores after 0 to 14 pixels, and that do not.
        for (ULONG offset : {0, 1, 2, 3, 4, 6, 8, 12, 16, 20, 28}) {
            SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
            Row first(width, offset, random_);
            Row second(width, offset, random_);
            const size_t bytes = offset + 2 * size_t(width);
            std::vector<UCHAR> model0(bytes, 0xA5), model1(bytes, 0xA5);
            Yuy2Row(&first.y[offset], &first.u[offset], &first.v[offset], &model0[offset], width,
                    nullptr);
            Yuy2Row(&second.y[offset], &first.u[offset], &first.v[offset], &model1[offset], width,
                    nullptr);
            std::vector<UCHAR> fast0(bytes, 0xA5), fast1(bytes, 0xA5);
            Yuy2RowAvx2(&first.y[offset], &first.u[offset], &first.v[offset], &fast0[offset], width,
                        nullptr);
            ASSERT_EQ(fast0, model0) << "row";
            fast0.assign(bytes, 0xA5);
            Yuy2RowPairAvx2(&first.y[offset], &second.y[offset], &first.u[offset], &first.v[offset],
                            &fast0[offset], &fast1[offset], width, nullptr);
            ASSERT_EQ(fast0, model0) << "pair, first row";
            ASSERT_EQ(fast1, model1) << "pair, second row";
            if (width % 2 != 0) {
                continue;
            }
            fast0.assign(bytes, 0xA5);
            Yuy2MirroredRowAvx2(&first.y[offset], &first.u[offset], &first.v[offset],
                                &fast0[offset], width, nullptr);
            Row reversed(first);
            std::reverse(reversed.y.begin() + offset, reversed.y.end());
            std::reverse(reversed.u.begin() + offset, reversed.u.end());
            std::reverse(reversed.v.begin() + offset, reversed.v.end());
            Yuy2Row(&reversed.y[offset], &reversed.u[offset], &reversed.v[offset], &model0[offset],
                    width, nullptr);
            ASSERT_EQ(fast0, model0) << "mirrored";
        }
    }
}

}  // namespace

// The SSE2 YUY2 rows against the scalar row, byte for byte: forward rows at every width up to
// three steps and a remainder, mirrored rows against the scalar row fed reversed samples (what the
// planar driver does), and the frame widths in use, on buffers sized exactly so that any read or
// write beyond them is caught.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace

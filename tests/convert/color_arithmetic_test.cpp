// The colour tables, the SIMD arithmetic's scalar model and its SSE2 rows, and both paths against
// the floating-point BT.601 formula.
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/color_tables.h"
#include "convert/converter_rows.h"
#include "convert/simd_color_math.h"
#include "convert/table_color_rows.h"
#include "platform/kernel/pool.h"

namespace {

class ColorTables : public ::testing::Test {
  protected:
    void TearDown() override {
        pool::FailNthAllocation(0);
        FreeRgb555Table(&device_);
        FreeRgb24Tables(&device_);
    }
    DeviceContext device_{};
};

TEST_F(ColorTables, Rgb555EntriesConvertTheQuantisedTriple) {
    ASSERT_TRUE(BuildRgb555Table(&device_));
    EXPECT_EQ(device_.rgb555TableSize, 65536u);
    EXPECT_EQ(pool::TagOf(device_.rgb555Table), POOL_TAG_WDM);
    EXPECT_EQ(pool::TypeOf(device_.rgb555Table), NonPagedPool);
    const struct {
        ULONG index;
        USHORT word;
    } entries[] = {
        {0x0000, 0x0200}, {0x4210, 0x4210}, {0x7E10, 0x7FFF}, {0x7FFF, 0x7DFF}, {0x0A10, 0x0000}};
    for (const auto& e : entries) {
        EXPECT_EQ(device_.rgb555Table[e.index], e.word) << std::hex << e.index;
    }
    EXPECT_EQ(Rgb555TableIndex(0x87, 0x40, 0xFF), (0x87u >> 3) << 10 | (0x40u >> 3) << 5 | 31u);
}

TEST_F(ColorTables, Rgb24TermsAreFlooredPerTerm) {
    ASSERT_TRUE(BuildRgb24Tables(&device_));
    const struct {
        const LONG* table;
        LONG at0, atOffset, at128, at255;
        int offset;
    } terms[] = {{device_.yTable, -19, 0, 130, 278, 16},
                 {device_.vToRedTable, -205, 0, 0, 202, 128},
                 {device_.uToBlueTable, -259, 0, 0, 256, 128},
                 {device_.uToGreenTable, -51, 0, 0, 49, 128},
                 {device_.vToGreenTable, -105, 0, 0, 103, 128}};
    for (const auto& t : terms) {
        EXPECT_EQ(t.table[0], t.at0);
        EXPECT_EQ(t.table[t.offset], t.atOffset);
        EXPECT_EQ(t.table[128], t.at128);
        EXPECT_EQ(t.table[255], t.at255);
    }
}

TEST_F(ColorTables, ExistingTablesAreKeptAndBuildsReportFalse) {
    ASSERT_TRUE(BuildRgb555Table(&device_));
    USHORT* first = device_.rgb555Table;
    EXPECT_FALSE(BuildRgb555Table(&device_));
    EXPECT_EQ(device_.rgb555Table, first);

    device_.vToGreenTable =
        static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPool, 1024, POOL_TAG_WDM));
    EXPECT_FALSE(BuildRgb24Tables(&device_));
    EXPECT_EQ(device_.yTable, nullptr);  // nothing done when any one exists

    // Freeing the RGB24 tables leaves the RGB555 table in place.
    FreeRgb24Tables(&device_);
    EXPECT_EQ(device_.vToGreenTable, nullptr);
    EXPECT_EQ(device_.rgb555Table, first);
}

TEST_F(ColorTables, AllocationFailuresLeaveNullPointersForTheNormalFree) {
    pool::FailNthAllocation(1);
    EXPECT_FALSE(BuildRgb555Table(&device_));
    EXPECT_EQ(device_.rgb555Table, nullptr);

    const size_t live = pool::GetStats().liveBlocks;
    pool::FailNthAllocation(3);  // the third of five: the other four stay allocated
    EXPECT_FALSE(BuildRgb24Tables(&device_));
    EXPECT_EQ(device_.uToBlueTable, nullptr);
    EXPECT_NE(device_.vToGreenTable, nullptr);
    EXPECT_EQ(pool::GetStats().liveBlocks, live + 4);
    FreeRgb24Tables(&device_);
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
}

struct SimdPixelCase {
    UCHAR y, u, v;
    Rgb8 rgb;
};

TEST(SimdColorMathModel, StatedValues) {
    const SimdPixelCase cases[] = {
        {255, 255, 128, {255, 226, 255}},  // blue sum saturates in its 16-bit lane
        {10, 128, 128, {0, 0, 0}},         // luma below 16 counts as 16
        {10, 128, 240, {178, 0, 0}},
        {128, 128, 128, {129, 129, 129}},
    };
    for (const auto& c : cases) {
        const Rgb8 rgb = SimdColorMath(c.y, c.u, c.v);
        EXPECT_EQ(rgb.red, c.rgb.red);
        EXPECT_EQ(rgb.green, c.rgb.green);
        EXPECT_EQ(rgb.blue, c.rgb.blue);
    }
}

// Against the floating-point formula over the video range (Y 16..235, U and V 16..240).
// Tolerances: RGB24 table path 2.5 levels, SIMD path 3 levels; RGB555 SIMD 1.5 five-bit levels,
// RGB555 table 4 five-bit levels (it quantises its inputs to five bits before converting).
TEST(ColorPaths, StayCloseToTheFloatingPointFormula) {
    DeviceContext device{};
    ASSERT_TRUE(BuildRgb555Table(&device));
    ASSERT_TRUE(BuildRgb24Tables(&device));
    double worst[4] = {};
    for (int y = 16; y <= 235; ++y) {
        for (int u = 16; u <= 240; u += 4) {
            for (int v = 16; v <= 240; v += 4) {
                const double l = 1.164 * (y - 16);
                const double f[3] = {
                    std::clamp(l + 1.596 * (v - 128), 0.0, 255.0),
                    std::clamp(l - 0.813 * (v - 128) - 0.391 * (u - 128), 0.0, 255.0),
                    std::clamp(l + 2.018 * (u - 128), 0.0, 255.0)};
                const LONG ly = device.yTable[y];
                const LONG t[3] = {
                    std::clamp<LONG>(ly + device.vToRedTable[v], 0, 255),
                    std::clamp<LONG>(ly - device.vToGreenTable[v] - device.uToGreenTable[u], 0,
                                     255),
                    std::clamp<LONG>(ly + device.uToBlueTable[u], 0, 255)};
                const Rgb8 s = SimdColorMath(y, u, v);
                const int sv[3] = {s.red, s.green, s.blue};
                const USHORT tw = device.rgb555Table[Rgb555TableIndex(y, u, v)];
                const USHORT sw = PackRgb555(s);
                for (int c = 0; c < 3; ++c) {
                    const int shift = 10 - 5 * c;
                    worst[0] = std::max(worst[0], std::abs(t[c] - f[c]));
                    worst[1] = std::max(worst[1], std::abs(sv[c] - f[c]));
                    worst[2] = std::max(worst[2], std::abs(((tw >> shift) & 31) - f[c] / 8));
                    worst[3] = std::max(worst[3], std::abs(((sw >> shift) & 31) - f[c] / 8));
                }
            }
        }
    }
    EXPECT_LE(worst[0], 2.5);
    EXPECT_LE(worst[1], 3.0);
    EXPECT_LE(worst[2], 4.0);
    EXPECT_LE(worst[3], 1.5);
    FreeRgb555Table(&device);
    FreeRgb24Tables(&device);
}

// SSE2 rows against the scalar model: every width up to three steps and a remainder, at unaligned
// offsets, on buffers sized exactly so that any read or write beyond them is caught.
TEST(SimdRows, Sse2EqualsTheScalarModel) {
    if (SimdRgb555RowSse2 == nullptr) {
        GTEST_SKIP() << "no SSE2 kernels in this build";
    }
    const struct {
        const char* name;
        RowKernel sse2;
        RowKernel scalar;
        ULONG bytesPerPixel;
    } kernels[] = {
        {"rgb555", SimdRgb555RowSse2, SimdRgb555RowScalar, 2},
        {"rgb24", SimdRgb24RowSse2, SimdRgb24RowScalar, 3},
        {"rgb24ssse3", ProcessorHasSsse3() ? SimdRgb24RowSsse3 : nullptr, SimdRgb24RowScalar, 3}};
    std::mt19937 random(5);
    for (const auto& k : kernels) {
        if (k.sse2 == nullptr) {
            continue;
        }
        for (ULONG width = 1; width <= 56; ++width) {
            for (ULONG offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(width) + " offset " +
                             std::to_string(offset));
                const ULONG chroma = (width + 1) / 2;
                std::vector<UCHAR> y(offset + width), u(offset + chroma), v(offset + chroma);
                for (auto* plane : {&y, &u, &v}) {
                    for (UCHAR& sample : *plane) {
                        sample = static_cast<UCHAR>(random());
                    }
                }
                std::vector<UCHAR> fast(offset + width * k.bytesPerPixel, 0xA5);
                std::vector<UCHAR> model(fast);
                k.sse2(y.data() + offset, u.data() + offset, v.data() + offset,
                       fast.data() + offset, width, nullptr);
                k.scalar(y.data() + offset, u.data() + offset, v.data() + offset,
                         model.data() + offset, width, nullptr);
                ASSERT_EQ(fast, model);
            }
        }
    }
}

// Every luma and chroma value through both kernels, in rows where each chroma pair differs.
TEST(SimdRows, Sse2EqualsTheScalarModelOverAllSampleValues) {
    if (SimdRgb555RowSse2 == nullptr) {
        GTEST_SKIP() << "no SSE2 kernels in this build";
    }
    std::vector<UCHAR> y(512), u(256), v(256);
    for (int shift = 0; shift < 256; ++shift) {
        for (int i = 0; i < 256; ++i) {
            y[2 * i] = static_cast<UCHAR>(i);
            y[2 * i + 1] = static_cast<UCHAR>(255 - i);
            u[i] = static_cast<UCHAR>(i + shift);
            v[i] = static_cast<UCHAR>(i * 7 + shift);
        }
        std::vector<UCHAR> fast(512 * 3), model(512 * 3);
        SimdRgb24RowScalar(y.data(), u.data(), v.data(), model.data(), 512, nullptr);
        SimdRgb24RowSse2(y.data(), u.data(), v.data(), fast.data(), 512, nullptr);
        ASSERT_EQ(fast, model) << "shift " << shift;
        if (ProcessorHasSsse3()) {
            SimdRgb24RowSsse3(y.data(), u.data(), v.data(), fast.data(), 512, nullptr);
            ASSERT_EQ(fast, model) << "ssse3, shift " << shift;
        }
        SimdRgb555RowSse2(y.data(), u.data(), v.data(), fast.data(), 512, nullptr);
        SimdRgb555RowScalar(y.data(), u.data(), v.data(), model.data(), 512, nullptr);
        ASSERT_EQ(fast, model) << "shift " << shift;
    }
}

// Samples where the arithmetic turns: luma at and around the black clamp and the top, chroma at
// its range ends and centre, the extremes. Mixed with random values where `random` draws so.
constexpr UCHAR kEdgeSamples[] = {0,   1,   15,  16,  17,  127, 128, 129,
                                  234, 235, 236, 239, 240, 241, 254, 255};

UCHAR DrawSample(std::mt19937& random) {
    const unsigned draw = random();
    return draw % 3 == 0 ? kEdgeSamples[(draw >> 8) % std::size(kEdgeSamples)]
                         : static_cast<UCHAR>(draw >> 8);
}

class Avx2Rows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (SimdRgb555RowAvx2 == nullptr || ProcessorSimdLevel() < SimdLevel::Avx2) {
            GTEST_SKIP() << "no AVX2 on this processor or in this build";
        }
        ASSERT_TRUE(BuildRgb24Tables(&tables_));
    }
    void TearDown() override { FreeRgb24Tables(&tables_); }
    struct Kernel {
        const char* name;
        RowKernel row;
        RowPairKernel pair;
        RowKernel scalar;  // the reference, given `context`
        ULONG bytesPerPixel;
        const void* context;
    };
    DeviceContext tables_{};
    // The table path's kernel is checked against the table rows themselves.
    const Kernel kernels_[3] = {
        {"rgb555", SimdRgb555RowAvx2, SimdRgb555RowPairAvx2, SimdRgb555RowScalar, 2, nullptr},
        {"rgb24", SimdRgb24RowAvx2, SimdRgb24RowPairAvx2, SimdRgb24RowScalar, 3, nullptr},
        {"rgb24 table", TableRgb24RowAvx2, TableRgb24RowPairAvx2, TableRgb24Row, 3, &tables_}};
};

// Rows and row pairs against the scalar model: every width up to three steps and a remainder and
// the frame widths, at unaligned offsets, on buffers sized exactly so that any read or write
// beyond them is caught; samples random, at the edges of the arithmetic, or all one extreme.
TEST_F(Avx2Rows, EqualTheScalarModel) {
    std::vector<ULONG> widths;
    for (ULONG width = 1; width <= 100; ++width) {
        widths.push_back(width);
    }
    widths.insert(widths.end(), {176, 320, 352, 640});
    std::mt19937 random(11);
    for (const Kernel& k : kernels_) {
        for (ULONG width : widths) {
            for (int fill = 0; fill < 4; ++fill) {  // drawn; all 0; all 255; drawn again
                const ULONG offset = (width + fill) % 5;
                SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(width) + " fill " +
                             std::to_string(fill) + " offset " + std::to_string(offset));
                const ULONG chroma = (width + 1) / 2;
                std::vector<UCHAR> y0(offset + width), y1(offset + width), u(offset + chroma),
                    v(offset + chroma);
                for (auto* plane : {&y0, &y1, &u, &v}) {
                    for (UCHAR& sample : *plane) {
                        sample = fill == 1 ? 0 : (fill == 2 ? 255 : DrawSample(random));
                    }
                }
                const size_t bytes = offset + size_t(width) * k.bytesPerPixel;
                std::vector<UCHAR> model0(bytes, 0xA5), model1(bytes, 0xA5);
                k.scalar(&y0[offset], &u[offset], &v[offset], &model0[offset], width, k.context);
                k.scalar(&y1[offset], &u[offset], &v[offset], &model1[offset], width, k.context);
                std::vector<UCHAR> fast0(bytes, 0xA5), fast1(bytes, 0xA5);
                k.row(&y0[offset], &u[offset], &v[offset], &fast0[offset], width, nullptr);
                ASSERT_EQ(fast0, model0) << "row";
                fast0.assign(bytes, 0xA5);
                k.pair(&y0[offset], &y1[offset], &u[offset], &v[offset], &fast0[offset],
                       &fast1[offset], width, nullptr);
                ASSERT_EQ(fast0, model0) << "pair, first row";
                ASSERT_EQ(fast1, model1) << "pair, second row";
            }
        }
    }
}

// Every luma and chroma value, in rows where each chroma pair differs; the pair's second row takes
// the luma values in the other order.
TEST_F(Avx2Rows, EqualTheScalarModelOverAllSampleValues) {
    std::vector<UCHAR> y0(512), y1(512), u(256), v(256);
    for (int shift = 0; shift < 256; ++shift) {
        for (int i = 0; i < 256; ++i) {
            y0[2 * i] = static_cast<UCHAR>(i);
            y0[2 * i + 1] = static_cast<UCHAR>(255 - i);
            y1[2 * i] = static_cast<UCHAR>(255 - i);
            y1[2 * i + 1] = static_cast<UCHAR>(i);
            u[i] = static_cast<UCHAR>(i + shift);
            v[i] = static_cast<UCHAR>(i * 7 + shift);
        }
        for (const Kernel& k : kernels_) {
            std::vector<UCHAR> model0(512 * 3), model1(512 * 3), fast0(512 * 3), fast1(512 * 3);
            k.scalar(y0.data(), u.data(), v.data(), model0.data(), 512, k.context);
            k.scalar(y1.data(), u.data(), v.data(), model1.data(), 512, k.context);
            k.pair(y0.data(), y1.data(), u.data(), v.data(), fast0.data(), fast1.data(), 512,
                   nullptr);
            ASSERT_EQ(fast0, model0) << k.name << " shift " << shift;
            ASSERT_EQ(fast1, model1) << k.name << " shift " << shift;
        }
    }
}

// The level chosen for this processor: its kernels are the ones a device set up now records.
TEST(ConverterRowsChoice, DevicesRecordTheLevelInForceWhenSetUp) {
    DeviceContext device{};
    CapSimdLevel(SimdLevel::Sse2);
    SelectConverterRows(&device);
    CapSimdLevel(SimdLevel::Avx2);
    const SimdLevel own = ProcessorSimdLevel();
    EXPECT_LE(ConverterRowsOf(&device).level, SimdLevel::Sse2);
    EXPECT_EQ(ConverterRowsOf(&device).rgb555Pair, nullptr);
    DeviceContext later{};
    SelectConverterRows(&later);
    EXPECT_EQ(ConverterRowsOf(&later).level, own);
    if (own == SimdLevel::Avx2) {
        EXPECT_EQ(ConverterRowsOf(&later).rgb24Pair, SimdRgb24RowPairAvx2);
    }
}

}  // namespace

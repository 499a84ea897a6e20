// The plane geometry derived for the converters, and the inserted rows of 352x288 frames.
#include <string>

#include <gtest/gtest.h>

#include "capture/frame_geometry.h"

namespace {

// One row of inputs followed by the expected results, offsets in bytes. For Field640, 640 * 240
// luma bytes put U at 153600, and 320 * 120 chroma bytes more put V at 192000.
struct GeometryCase {
    const char* name;
    ULONG width, height, fullFrames;
    bool yuv420;
    ULONG halfWidth, uOffset, vOffset, lastLuma, lastChroma, lumaBack, chromaBack;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, MatchesTheDecodedLayout) {
    const GeometryCase& c = GetParam();
    SensorInfo sensor{};
    // Zero halves the 480-row case to 240 rows, but Qvga320 also passes zero and keeps all its 240
    // rows.
    sensor.fullFrames = c.fullFrames;
    DeviceContext device{};
    device.sensorInfo = &sensor;
    device.width = c.width;
    device.height = c.height;
    device.captureControl = c.yuv420 ? 0x30A3 : 0x00A2;
    // A stale value, so the zero expected below has to be written by the call.
    device.yPlaneOffset = 99;
    ComputeFrameGeometry(&device);
    EXPECT_EQ(device.halfWidth, c.halfWidth);
    EXPECT_EQ(device.yPlaneOffset, 0u);
    EXPECT_EQ(device.uPlaneOffset, c.uOffset);
    EXPECT_EQ(device.vPlaneOffset, c.vOffset);
    // With 4:2:0 this is the start of the last pair of rows, 238 * 640 = 152320 for Field640; with
    // 4:2:2 it is the last single row, 119 * 160 = 19040.
    EXPECT_EQ(device.lastLumaRowOffset, c.lastLuma);
    EXPECT_EQ(device.lastChromaRowOffset, c.lastChroma);
    // Twice the rows handled at a time: four luma rows for 4:2:0 (4 * 640 = 2560) and two for
    // 4:2:2 (2 * 160 = 320).
    EXPECT_EQ(device.lumaStepBack, c.lumaBack);
    EXPECT_EQ(device.chromaStepBack, c.chromaBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    ::testing::Values(
        // The video decoder's 640x480 is one 240-row field.
        GeometryCase{"Field640", 640, 480, 0, true, 320, 153600, 192000, 152320, 38080, 2560, 640},
        GeometryCase{"Full640", 640, 480, 1, true, 320, 307200, 384000, 305920, 76480, 2560, 640},
        GeometryCase{"Cif352", 352, 288, 1, true, 176, 101376, 126720, 100672, 25168, 1408, 352},
        GeometryCase{"Qcif176", 176, 144, 1, true, 88, 25344, 31680, 24992, 6248, 704, 176},
        GeometryCase{"Qvga320", 320, 240, 0, true, 160, 76800, 96000, 76160, 19040, 1280, 320},
        // 4:2:2: one luma row and one chroma row at a time.
        GeometryCase{"Narrow160", 160, 120, 1, false, 80, 19200, 28800, 19040, 9520, 320, 160}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InsertedRowFlags, FiftyRowsAtLeastFourApartNeverTheEdges) {
    DeviceContext device{};
    for (USHORT& flag : device.insertedRowFlags) {
        // Neither 0 nor 1, so every entry must be written, including the unflagged ones.
        flag = 7;
    }
    FillInsertedRowFlags(&device);
    const ULONG expected[] = {6,   12,  18,  24,  29,  35,  41,  47,  52,  58,  64,  69,  74,
                              80,  85,  91,  97,  103, 108, 114, 120, 125, 131, 137, 143, 147,
                              153, 159, 164, 170, 176, 181, 187, 193, 199, 204, 210, 216, 220,
                              226, 232, 237, 243, 249, 255, 260, 266, 272, 277, 283};
    ULONG next = 0;
    for (ULONG row = 0; row < kInsertedRowFlagCount; ++row) {
        // The bound is tested first, so the list is not read past its end once all 50 rows are
        // matched.
        const bool flagged = next < 50 && expected[next] == row;
        EXPECT_EQ(device.insertedRowFlags[row], flagged ? 1 : 0) << "row " << row;
        // Advances on the expected row, not on the flag found, so one wrong flag does not shift
        // the later comparisons.
        next += flagged ? 1 : 0;
    }
    // Fails if the flag array ends before the last listed row, 283.
    EXPECT_EQ(next, 50u);
}

}  // namespace

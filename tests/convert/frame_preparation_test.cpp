// Line doubling of the video decoder's field and smoothing of the inserted rows at 352x288.
#include <vector>

#include <gtest/gtest.h>

#include "capture/frame_geometry.h"
#include "convert/frame_preparation.h"

namespace {

constexpr ULONG kW = 640;

TEST(DoubleFieldLines, InterpolatesOddRowsAndRepeatsChroma) {
    std::vector<UCHAR> field(kW * 240 * 3 / 2);
    for (ULONG r = 0; r < 240; ++r) {
        for (ULONG x = 0; x < kW; ++x) {
            // Alternating black and white rows make every interpolated row 127, a value that no
            // copied row has.
            field[r * kW + x] = static_cast<UCHAR>(r % 2 == 0 ? 0 : 255);
        }
    }
    field[5] = 7;        // row 0
    field[kW + 5] = 10;  // row 1: 7 and 10 average down to 8
    for (ULONG i = kW * 240; i < field.size(); ++i) {
        // Neighbouring chroma rows differ by 320 * 13, which is 64 modulo 256, so a row taken one
        // too early or too late is noticed.
        field[i] = static_cast<UCHAR>(i * 13);
    }
    std::vector<UCHAR> frame(kW * 480 * 3 / 2, 0xEE);
    DoubleFieldLines(field.data(), kW, 240, frame.data());

    EXPECT_EQ(frame[5], 7);
    EXPECT_EQ(frame[kW + 5], 8);
    EXPECT_EQ(frame[2 * kW + 5], 10);
    // Stops before row 479, which has no following field row to average with and is checked
    // separately below.
    for (ULONG r = 1; r < 479; r += 2) {
        ASSERT_EQ(frame[r * kW + 100], 127) << "row " << r;  // (0 + 255) >> 1
    }
    for (ULONG x = 0; x < kW; ++x) {
        ASSERT_EQ(frame[479 * kW + x], frame[478 * kW + x]);
        ASSERT_EQ(frame[478 * kW + x], field[239 * kW + x]);
    }
    const UCHAR* fieldU = field.data() + kW * 240;
    const UCHAR* frameU = frame.data() + kW * 480;
    for (ULONG c = 0; c < 240; ++c) {  // U then V: 240 frame chroma rows from 120 field rows
        for (ULONG plane = 0; plane < 2; ++plane) {
            const UCHAR* got = frameU + plane * (kW / 2 * 240) + c * kW / 2;
            // The expression is evaluated from left to right, so c / 2 is cut to a whole row
            // first: c = 3 gives 1 * 640 / 2 = 320, the start of field chroma row 1.
            const UCHAR* want = fieldU + plane * (kW / 2 * 120) + c / 2 * kW / 2;
            ASSERT_EQ(std::vector<UCHAR>(got, got + kW / 2),
                      std::vector<UCHAR>(want, want + kW / 2))
                << "chroma row " << c << " plane " << plane;
        }
    }
}

// At the camera's width, and at one that leaves a remainder after eight-byte steps.
TEST(SmoothInsertedRows, AveragesFlaggedRowsAndNothingElse) {
    constexpr ULONG h = 288;
    // 352 is 44 steps of eight bytes with nothing left over, while 21 leaves five bytes for the
    // code after the steps.
    for (const ULONG w : {352u, 21u}) {
        SCOPED_TRACE(w);
        DeviceContext device{};
        FillInsertedRowFlags(&device);
        device.insertedRowFlags[0] = 1;  // rows without two neighbours stay as they are
        device.insertedRowFlags[287] = 1;
        std::vector<UCHAR> frame(w * h * 3 / 2);
        for (ULONG i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<UCHAR>(i * 31 + 3);
        }
        for (ULONG x = 0; x < w; ++x) {
            // Rows 5 and 7 frame the inserted row 6, whose average (10 + 21) >> 1 is 15, showing
            // that halves are rounded down.
            frame[5 * w + x] = 10;
            frame[7 * w + x] = 21;
        }
        // The expected averages read this copy, so they rest on the neighbours as they were before
        // any smoothing.
        const std::vector<UCHAR> before = frame;
        SmoothInsertedRows(device.insertedRowFlags, kInsertedRowFlagCount, frame.data(), w, h);
        for (ULONG r = 0; r < h; ++r) {
            for (ULONG x = 0; x < w; ++x) {
                const UCHAR want =
                    (r != 0 && r != 287 && device.insertedRowFlags[r])
                        ? static_cast<UCHAR>((before[(r - 1) * w + x] + before[(r + 1) * w + x]) >>
                                             1)
                        : before[r * w + x];
                ASSERT_EQ(frame[r * w + x], want) << "row " << r << " column " << x;
            }
        }
        EXPECT_EQ(frame[6 * w], 15);
        // Everything from w * h on is chroma, which must stay as it was.
        EXPECT_TRUE(std::equal(frame.begin() + w * h, frame.end(), before.begin() + w * h));
    }
}

}  // namespace

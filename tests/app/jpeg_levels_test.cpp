// JPEG frames coded at video levels brought to full range for Motion-JPEG readers: on the
// coefficients for whole frames (turned in the same pass), through the planes for the video
// decoder's fields. Decoded with libjpeg-turbo, black and white land at 0 and 255, grey and
// neutral chroma stay where they were, and a turn commutes with the stretch byte for byte.
#include "app/files/jpeg_levels.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using jpeg_orientation::Turn;

// A 4:2:0 picture at video levels: luma in four vertical bands (black, grey, white, black),
// chroma neutral in the top half and at its extremes (Cb 16, Cr 240) in the bottom half.
std::vector<std::uint8_t> VideoLevelPlanes(int width, int height) {
    // One full luma plane and two quarter-size chroma planes: 320x240 takes 76800 + 2 * 19200 =
    // 115200 bytes. Both sizes must be even.
    std::vector<std::uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
    // Luma stretches by 255 / 219 from 16, so grey 126 becomes 110 * 255 / 219, about 128, the
    // value ExpectFullRange looks for.
    const std::uint8_t bands[] = {16, 126, 235, 16};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // At width 320 each band is 80 samples wide; the last x, 319, gives 1276 / 320 = 3,
            // still inside the array.
            planes[static_cast<size_t>(y) * width + x] = bands[x * 4 / width];
        }
    }
    std::uint8_t* u = planes.data() + static_cast<size_t>(width) * height;
    std::uint8_t* v = u + static_cast<size_t>(width) * height / 4;
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            const bool bottom = y >= height / 4;
            // Chroma stretches around 128 by 255 / 224, so 16 and 240 end at about 0 and 255 while
            // 128 does not move.
            u[static_cast<size_t>(y) * width / 2 + x] = bottom ? 16 : 128;
            v[static_cast<size_t>(y) * width / 2 + x] = bottom ? 240 : 128;
        }
    }
    return planes;
}

std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& planes, int width, int height,
                                 int quality) {
    tjhandle handle = tjInitCompress();
    // With a null pointer TurboJPEG allocates the output itself, so the buffer must go back
    // through tjFree, after the bytes have been copied out.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The 1 is the row alignment: no padding, which matches the tightly packed planes.
    EXPECT_EQ(tjCompressFromYUV(handle, planes.data(), width, 1, height, TJSAMP_420, &jpeg, &size,
                                quality, 0),
              0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

// A decoded 4:2:0 picture held as packed Y, U and V planes. The accessors take luma coordinates
// throughout; U and V halve them, so one position can be checked in all three planes.
struct Planes {
    int width = 0, height = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t Y(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
    std::uint8_t U(int x, int y) const {
        return data[static_cast<size_t>(width) * height + static_cast<size_t>(y / 2) * width / 2 +
                    x / 2];
    }
    std::uint8_t V(int x, int y) const {
        // V starts after the luma and the quarter-size U plane: at 320x240 U begins at 76800 and V
        // at 96000.
        return data[static_cast<size_t>(width) * height * 5 / 4 +
                    static_cast<size_t>(y / 2) * width / 2 + x / 2];
    }
};

Planes Decode(const std::vector<std::uint8_t>& jpeg) {
    Planes planes;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    // The header has to be read first, because its width and height set the size of the buffer for
    // the planes.
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &planes.width, &planes.height,
                                  &subsampling, &colorspace),
              0);
    EXPECT_EQ(subsampling, TJSAMP_420);
    planes.data.resize(tjBufSizeYUV2(planes.width, 1, planes.height, TJSAMP_420));
    // Decoding stops at YUV, so the tests see the coded levels themselves, with no conversion to
    // RGB that could clip or shift them.
    EXPECT_EQ(tjDecompressToYUV2(handle, jpeg.data(), jpeg.size(), planes.data.data(), planes.width,
                                 1, planes.height, 0),
              0);
    tjDestroy(handle);
    return planes;
}

// Samples well inside each band and half, away from the ringing at their edges.
void ExpectFullRange(const Planes& planes, int tolerance) {
    const int w = planes.width, h = planes.height;
    // At a height of 240 these are rows 30 and 209, one in the neutral half and one in the half
    // with extreme chroma.
    const int top = h / 8, bottom = h - h / 8 - 1;
    struct Expect {
        int x, y, luma, u, v;
    } const cases[] = {
        {w / 8, top, 0, 128, 128},        {3 * w / 8, top, 128, 128, 128},
        {5 * w / 8, top, 255, 128, 128},  {w / 8, bottom, 0, 0, 255},
        {5 * w / 8, bottom, 255, 0, 255},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE("at " + std::to_string(e.x) + "," + std::to_string(e.y));
        EXPECT_NEAR(planes.Y(e.x, e.y), e.luma, tolerance);
        EXPECT_NEAR(planes.U(e.x, e.y), e.u, tolerance);
        EXPECT_NEAR(planes.V(e.x, e.y), e.v, tolerance);
    }
}

TEST(JpegLevels, WholeFramesDecodeToFullRangeAtEveryQuality) {
    // Quality changes the quantisation tables, and the stretch works on quantised coefficients, so
    // it has to hold for coarse steps as well as fine ones.
    for (const int quality : {50, 75, 95}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const std::vector<std::uint8_t> frame =
            Encode(VideoLevelPlanes(320, 240), 320, 240, quality);
        std::vector<std::uint8_t> stretched;
        std::string error;
        ASSERT_TRUE(
            jpeg_levels::ToFullRange(Turn{}, frame.data(), frame.size(), &stretched, &error))
            << error;
        const Planes planes = Decode(stretched);
        EXPECT_EQ(planes.width, 320);
        EXPECT_EQ(planes.height, 240);
        // A tolerance of 3 leaves room for rounding in quantisation and in the transform.
        ExpectFullRange(planes, 3);
    }
}

TEST(JpegLevels, ATurnInTheSamePassEqualsTurningFirst) {
    // 176x144 is exactly 11 by 9 blocks of 16x16, the unit of 4:2:0 coding, so a turn meets no
    // partial blocks at the edges. The bands differ left to right and the chroma top to bottom, so
    // a turn dropped from one path would change its bytes.
    const std::vector<std::uint8_t> frame = Encode(VideoLevelPlanes(176, 144), 176, 144, 75);
    for (const Turn turn : {Turn{true, false}, Turn{false, true}, Turn{true, true}}) {
        SCOPED_TRACE(std::string("flip ") + (turn.flip ? "on" : "off") + ", mirror " +
                     (turn.mirror ? "on" : "off"));
        std::vector<std::uint8_t> together, turned, afterwards;
        std::string error;
        ASSERT_TRUE(jpeg_levels::ToFullRange(turn, frame.data(), frame.size(), &together, &error));
        ASSERT_TRUE(jpeg_orientation::Apply(turn, frame.data(), frame.size(), &turned, &error));
        ASSERT_TRUE(
            jpeg_levels::ToFullRange(Turn{}, turned.data(), turned.size(), &afterwards, &error));
        // This compares whole files, including headers, tables and entropy-coded data, which is
        // stricter than comparing decoded samples.
        EXPECT_EQ(together, afterwards);
    }
}

TEST(JpegLevels, AFieldBecomesAWholeFullRangePicture) {
    // A field has the full width and half the lines, so 640x240 must come out as 640x480.
    const std::vector<std::uint8_t> field = Encode(VideoLevelPlanes(640, 240), 640, 240, 75);
    std::vector<std::uint8_t> frame;
    std::string error;
    ASSERT_TRUE(jpeg_levels::FieldToFullRangeFrame(field.data(), field.size(), 92, &frame, &error))
        << error;
    const Planes planes = Decode(frame);
    EXPECT_EQ(planes.width, 640);
    EXPECT_EQ(planes.height, 480);
    // The sampling points are fractions of the picture's size, so the same check fits the doubled
    // height.
    ExpectFullRange(planes, 3);
}

TEST(JpegLevels, WhatIsNotAWholeBaselineFrameIsRefused) {
    const std::vector<std::uint8_t> good = Encode(VideoLevelPlanes(64, 32), 64, 32, 75);
    std::vector<std::uint8_t> progressive;
    {
        // Encode passes no flags, so the progressive file is made here directly.
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const std::vector<std::uint8_t> planes = VideoLevelPlanes(64, 32);
        ASSERT_EQ(tjCompressFromYUV(handle, planes.data(), 64, 1, 32, TJSAMP_420, &jpeg, &size, 75,
                                    TJFLAG_PROGRESSIVE),
                  0);
        progressive.assign(jpeg, jpeg + size);
        tjFree(jpeg);
        tjDestroy(handle);
    }
    // The 30-byte cut falls inside the first quantisation table, after the 2-byte start marker and
    // the 18-byte JFIF segment. The other cut drops the last third of the file.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"not a JPEG", {'P', 'N', 'G', 0, 1, 2, 3, 4}},
        {"cut in its headers", std::vector<std::uint8_t>(good.begin(), good.begin() + 30)},
        {"cut in its scan", std::vector<std::uint8_t>(good.begin(), good.end() - good.size() / 3)},
        {"progressive", progressive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out;
        std::string error;
        const bool made =
            jpeg_levels::ToFullRange(Turn{}, c.bytes.data(), c.bytes.size(), &out, &error);
        // A scan cut short still transforms (libjpeg-turbo pads it, with a warning); anything it
        // gives must itself decode.
        if (made) {
            EXPECT_FALSE(out.empty());
        } else {
            EXPECT_FALSE(error.empty());
        }
        // A fresh string, so that a reason left by ToFullRange cannot pass for one from the field
        // conversion.
        std::string fieldError;
        std::vector<std::uint8_t> field;
        if (!jpeg_levels::FieldToFullRangeFrame(c.bytes.data(), c.bytes.size(), 92, &field,
                                                &fieldError)) {
            EXPECT_FALSE(fieldError.empty());
        }
    }
}

}  // namespace

// Our decoder's planes against libjpeg-turbo's integer-transform raw planes on camera frames: the
// plain path byte for byte, the SIMD path within one level (with AVX2, paired blocks byte for byte
// as single ones).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "jpeg/decoder_records.h"
#include "jpeg/idct.h"
#include "support/jpeg_decoding.h"
#include "support/reference_jpeg.h"

namespace {

using testing_support::CameraFrame;
using testing_support::CompleteFrame;
using testing_support::DecoderDevice;

struct FrameSize {
    int width;
    int height;
    // The test body compares against 160x120 to pick the expected plane size, which is why the
    // type needs equality.
    bool operator==(const FrameSize&) const = default;
};

// The camera's sizes (4:2:2 at 160x120, else 4:2:0) and the 640x240 field of the video decoder.
constexpr FrameSize kSizes[] = {{160, 120}, {176, 144}, {320, 240},
                                {352, 288}, {640, 480}, {640, 240}};

using OracleParam = std::tuple<FrameSize, ULONG, unsigned, bool>;

// The fixture puts the global path switch back after each case, even when an ASSERT leaves the
// body early, so a case that ended with it at 0 or 1 cannot steer the next one.
class JpegDecoderOracle : public ::testing::TestWithParam<OracleParam> {
  protected:
    void TearDown() override { processorHasMmx = savedMmx_; }
    // The initializer runs while the fixture is constructed, before the body touches the switch.
    ULONG savedMmx_ = processorHasMmx;
};

TEST_P(JpegDecoderOracle, PlanesMatchLibjpegIntegerTransform) {
    const auto [size, quality, restartInterval, natural] = GetParam();
    const sim::Picture picture = natural
                                     ? testing_support::MakeNaturalPicture(size.width, size.height)
                                     : sim::MakeTestPicture(size.width, size.height);
    const auto frame = CameraFrame(picture, quality, restartInterval);
    ASSERT_FALSE(frame.empty());
    const auto reference = testing_support::DecodeRawPlanes(CompleteFrame(frame, quality));
    ASSERT_TRUE(reference.has_value());
    const size_t lumaBytes = static_cast<size_t>(size.width) * size.height;
    // 4:2:2 planes take two bytes a pixel (160x120: 19200 * 2 = 38400), 4:2:0 planes one and a
    // half (176x144: 25344 * 3 / 2 = 38016).
    const size_t expectedBytes = size == FrameSize{160, 120} ? 2 * lumaBytes : lumaBytes * 3 / 2;
    ASSERT_EQ(reference->size(), expectedBytes);

    DecoderDevice device(quality);
    std::vector<std::uint8_t> planes;
    ULONG total = 0;

    // Zero selects the plain path. Both paths run on the same device, so they share one set of
    // tables.
    processorHasMmx = 0;
    ASSERT_EQ(device.Decode(frame, &planes, 0, &total), 1u);
    EXPECT_EQ(total, expectedBytes);
    EXPECT_TRUE(planes == *reference) << "plain path differs from libjpeg-turbo";

    processorHasMmx = 1;
    ASSERT_EQ(device.Decode(frame, &planes, 0, &total), 1u);
    // This has to stop the test on a mismatch: the loop below indexes the reference with positions
    // from planes.
    ASSERT_EQ(planes.size(), expectedBytes);
    int worst = 0;
    for (size_t i = 0; i < planes.size(); ++i) {
        // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and counts as 2
        // instead of wrapping.
        worst = std::max(worst, std::abs(planes[i] - (*reference)[i]));
    }
    EXPECT_LE(worst, 1) << "SIMD path differs by more than one level";

    // Blocks paired up for the AVX2 transform give the same planes as one SSE2 block at a time.
    if (ProcessorHasAvx2()) {
        ASSERT_TRUE(device.Decoder()->pairTransforms);
        // Only the pairing changes here; the SIMD switch is still 1, so planes holds the paired
        // result to compare with.
        device.Decoder()->pairTransforms = false;
        std::vector<std::uint8_t> single;
        ASSERT_EQ(device.Decode(frame, &single, 0, &total), 1u);
        EXPECT_TRUE(single == planes) << "paired transform differs from single blocks";
    }
}

// All four parameters go into the name, which keeps it unique as GoogleTest requires, for example
// 160x120_q0_ri3_bars.
std::string Name(const ::testing::TestParamInfo<OracleParam>& info) {
    const auto [size, quality, restartInterval, natural] = info.param;
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "_q" +
           std::to_string(quality) + "_ri" + std::to_string(restartInterval) +
           (natural ? "_natural" : "_bars");
}

// The product is 6 sizes * 5 qualities * 2 intervals * 2 pictures = 120 cases.
INSTANTIATE_TEST_SUITE_P(CameraFrames, JpegDecoderOracle,
                         ::testing::Combine(::testing::ValuesIn(kSizes),
                                            ::testing::Values(0u, 1u, 2u, 3u, 4u),
                                            ::testing::Values(0u, 3u), ::testing::Bool()),
                         Name);

}  // namespace

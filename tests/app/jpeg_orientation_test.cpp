// The camera's JPEG frames turned without loss: each turn decodes (libjpeg-turbo, planes as
// stored, so no upsampling can blur the comparison) to exactly the flipped or mirrored samples of
// the frame as sent, at every size the camera sends "TJPG", and each image source gets the turn
// its converters apply.
#include "app/files/jpeg_orientation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/device_context.h"
#include "sim/picture.h"
#include "support/jpeg_decoding.h"
#include "support/reference_jpeg.h"

namespace {

using jpeg_orientation::Turn;

constexpr ULONG kQualityIndex = 3;

struct Plane {
    int width, height;
    const std::uint8_t* samples;
};

// The Y, Cb and Cr planes of a 4:2:0 picture decoded as stored.
std::vector<Plane> Planes420(const std::vector<std::uint8_t>& planes, int width, int height) {
    const std::uint8_t* y = planes.data();
    const std::uint8_t* cb = y + width * height;
    const std::uint8_t* cr = cb + (width / 2) * (height / 2);
    return {{width, height, y}, {width / 2, height / 2, cb}, {width / 2, height / 2, cr}};
}

TEST(JpegOrientation, EachImageSourceGetsTheTurnItsConvertersApply) {
    const struct {
        ULONG kind;
        bool flip, mirror;
    } kCases[] = {{SensorKindSaa7111, false, false},
                  {SensorKindOv7620, false, false},
                  {SensorKindSanyo, true, false},  // mounted upside down
                  {SensorKindHei, false, true}};   // sees the scene mirrored
    for (const auto& c : kCases) {
        const Turn turn = jpeg_orientation::TurnFor(c.kind);
        EXPECT_EQ(turn.flip, c.flip) << "sensor kind " << c.kind;
        EXPECT_EQ(turn.mirror, c.mirror) << "sensor kind " << c.kind;
    }
}

TEST(JpegOrientation, TurnedFramesDecodeToExactlyTheTurnedSamples) {
    const struct {
        int width, height;
    } kSizes[] = {{176, 144}, {320, 240}, {352, 288}, {640, 240}, {640, 480}};
    const Turn kTurns[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& size : kSizes) {
        const auto frame = testing_support::CompleteFrame(
            testing_support::CameraFrame(sim::MakeNaturalScene(size.width, size.height),
                                         kQualityIndex),
            kQualityIndex);
        const auto sent = testing_support::DecodeRawPlanes(frame);
        ASSERT_TRUE(sent.has_value());
        for (const Turn& turn : kTurns) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (turn.flip ? " flipped" : "") + (turn.mirror ? " mirrored" : ""));
            std::vector<std::uint8_t> turned;
            std::string error;
            ASSERT_TRUE(jpeg_orientation::Apply(turn, frame.data(), frame.size(), &turned, &error))
                << error;
            const auto decoded = testing_support::DecodeRawPlanes(turned);
            ASSERT_TRUE(decoded.has_value());
            ASSERT_EQ(decoded->size(), sent->size());
            const auto before = Planes420(*sent, size.width, size.height);
            const auto after = Planes420(*decoded, size.width, size.height);
            size_t wrong = 0;
            for (size_t p = 0; p < before.size(); ++p) {
                const Plane& b = before[p];
                for (int y = 0; y < b.height; ++y) {
                    const int fromY = turn.flip ? b.height - 1 - y : y;
                    for (int x = 0; x < b.width; ++x) {
                        const int fromX = turn.mirror ? b.width - 1 - x : x;
                        wrong += after[p].samples[y * b.width + x] !=
                                 b.samples[fromY * b.width + fromX];
                    }
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(JpegOrientation, NothingToDoKeepsTheBytesAndBadFramesAreRefused) {
    const auto frame = testing_support::CompleteFrame(
        testing_support::CameraFrame(sim::MakeNaturalScene(320, 240), kQualityIndex),
        kQualityIndex);
    std::vector<std::uint8_t> out;
    std::string error;
    ASSERT_TRUE(jpeg_orientation::Apply(Turn{}, frame.data(), frame.size(), &out, &error));
    EXPECT_EQ(out, frame);

    // A frame cut short, one that is not JPEG, nothing at all: refused with a reason.
    const std::vector<std::uint8_t> cut(frame.begin(), frame.begin() + 200);
    const std::vector<std::uint8_t> garbage(64, 0x5a);
    for (const auto& bad : {cut, garbage}) {
        error.clear();
        EXPECT_FALSE(jpeg_orientation::Apply(Turn{true, false}, bad.data(), bad.size(), &out, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(jpeg_orientation::Apply(Turn{false, true}, nullptr, 0, &out, &error));
}

}  // namespace

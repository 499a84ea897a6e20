// The camera's JPEG frames turned without loss: each turn decodes (libjpeg-turbo without fancy
// upsampling, which would blend across the turned edges) to exactly the flipped or mirrored pixels
// of the frame as sent, at every size the camera sends "TJPG", and each image source gets the
// turn its converters apply.
#include "app/files/jpeg_orientation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/device_context.h"
#include "sim/libjpeg_support.h"
#include "sim/picture.h"
#include "support/jpeg_decoding.h"

namespace {

using jpeg_orientation::Turn;

constexpr ULONG kQualityIndex = 3;

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Kept out of the function that calls setjmp so that no C++ object lives across the jump there.
[[gnu::noinline]] void ReadRgb(jpeg_decompress_struct* cinfo, Decoded* out) {
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = JCS_RGB;
    cinfo->do_fancy_upsampling = FALSE;
    // The integer transform rounds halves up between its column and row passes, so a block and
    // its mirror (odd columns negated) can come out a step apart in a few samples; the float
    // transform is exact under negation. Flips (odd rows negated) are exact with either.
    cinfo->dct_method = JDCT_FLOAT;
    jpeg_start_decompress(cinfo);
    out->width = static_cast<int>(cinfo->output_width);
    out->height = static_cast<int>(cinfo->output_height);
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = &out->rgb[static_cast<size_t>(cinfo->output_scanline) * out->width * 3];
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
}

bool Decode(const std::vector<std::uint8_t>& jpeg, Decoded* out) {
    jpeg_decompress_struct cinfo{};
    sim::JpegErrorTrap trap;
    sim::InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &trap);
    jpeg_create_decompress(&cinfo);
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    ReadRgb(&cinfo, out);
    const bool clean = cinfo.err->num_warnings == 0;
    jpeg_destroy_decompress(&cinfo);
    return clean;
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
        Decoded sent;
        ASSERT_TRUE(Decode(frame, &sent));
        for (const Turn& turn : kTurns) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (turn.flip ? " flipped" : "") + (turn.mirror ? " mirrored" : ""));
            std::vector<std::uint8_t> turned;
            std::string error;
            ASSERT_TRUE(jpeg_orientation::Apply(turn, frame.data(), frame.size(), &turned, &error))
                << error;
            Decoded decoded;
            ASSERT_TRUE(Decode(turned, &decoded));
            ASSERT_EQ(decoded.width, size.width);
            ASSERT_EQ(decoded.height, size.height);
            size_t wrong = 0;
            for (int y = 0; y < size.height; ++y) {
                const int fromY = turn.flip ? size.height - 1 - y : y;
                for (int x = 0; x < size.width; ++x) {
                    const int fromX = turn.mirror ? size.width - 1 - x : x;
                    for (int c = 0; c < 3; ++c) {
                        wrong +=
                            decoded.rgb[(static_cast<size_t>(y) * size.width + x) * 3 + c] !=
                            sent.rgb[(static_cast<size_t>(fromY) * size.width + fromX) * 3 + c];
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
        EXPECT_FALSE(
            jpeg_orientation::Apply(Turn{true, false}, bad.data(), bad.size(), &out, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(jpeg_orientation::Apply(Turn{false, true}, nullptr, 0, &out, &error));
}

}  // namespace

// Picture controls as each image source receives them: the registers written on the simulated
// chips and the values the settings record keeps.
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ks/ks_vidcap.h"
#include "settings/apply_settings.h"
#include "settings/hei_tables.h"
#include "settings/picture_controls.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::SimCamera;
using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// Applies picture controls to a simulated camera and compares what reached the chip, and what the
// settings record holds afterwards, with worked numbers. The parameterised cases build a new
// camera each, and look at the ordered writes made during one ApplyPictureControl call. The
// HeiControls tests look at register contents instead, since their results depend on shadow values
// and earlier settings that the fixture or the test puts in the record first. The remaining tests
// need no camera: they check the tone curves, the colour matrices and the quality index directly.
struct ControlCase {
    const char* name;
    ImageSource source;
    ULONG control;
    LONG value;
    ULONG width;    // the recorded frame width (the Sanyo brightness doubles at 640)
    Writes writes;  // what the chip receives, in order
    // The settings field after the call, which need not equal value: 40 is stored as 15 where the
    // control is clamped, 300 stays 300 where only the register is limited.
    LONG stored;
};

// GoogleTest finds this by its name and argument type; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

std::uint8_t AddressOf(ImageSource source) {
    switch (source) {
        case ImageSource::kSaa7111:
            return sim::kSaa7111Address;
        case ImageSource::kOv7620:
            return sim::kOv7620Address;
        case ImageSource::kSanyo:
            return sim::kSanyoAddress;
        default:
            return sim::kHeiAddressB;
    }
}

LONG StoredField(const CameraSettings& s, ULONG control) {
    switch (control) {
        case PictureControlBrightness:
            return s.brightness;
        case PictureControlContrast:
            return s.contrast;
        case PictureControlHue:
            return s.hue;
        case PictureControlSaturation:
            return s.saturation;
        case PictureControlSharpness:
            return s.sharpness;
        default:
            return s.exposure;
    }
}

class PictureControls : public ::testing::TestWithParam<ControlCase> {};

TEST_P(PictureControls, WriteTheChipAndStoreTheValue) {
    const ControlCase& c = GetParam();
    SimCamera camera(c.source);
    DeviceContext* device = camera.Context();
    device->width = c.width;
    // A marker no case sends as an exposure. The exposure case sends 77 and still expects -1,
    // which shows that the value was not stored.
    device->settings->exposure = -1;
    sim::BusChip& chip = camera.Chip(AddressOf(c.source));
    // Setting up the camera may already have written to the chip. A count is kept rather than an
    // iterator, because the log grows during the call.
    const size_t before = chip.Writes().size();
    EXPECT_EQ(ApplyPictureControl(device, c.control, c.value, 0), STATUS_SUCCESS);
    const Writes written(chip.Writes().begin() + before, chip.Writes().end());
    EXPECT_EQ(written, c.writes);
    EXPECT_EQ(StoredField(*device->settings, c.control), c.stored);
}

constexpr auto B = PictureControlBrightness;
constexpr auto C = PictureControlContrast;
constexpr auto H = PictureControlHue;
constexpr auto S = PictureControlSaturation;
constexpr auto P = PictureControlSharpness;
constexpr auto E = PictureControlExposure;
constexpr auto Saa = ImageSource::kSaa7111;
constexpr auto Ov = ImageSource::kOv7620;
constexpr auto Sanyo = ImageSource::kSanyo;

// Limits differ by chip. Saa hue is written as value minus 128, so 0 gives 0x80 and 255 gives
// 0x7F, while 256 keeps 0x7F and is stored as 127. A Saa saturation of -1 goes to the top step,
// not to zero. Sanyo brightness 100 doubles to 200 at width 640 and is held at 0x7F; at 320 it
// stays 0x64. Sanyo saturation writes half the value to 0x80, rounded down: 25 gives 12. Where two
// registers are listed, their order is checked as well.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, PictureControls,
    ::testing::Values(
        ControlCase{"saa_contrast_8", Saa, C, 8, 320, {{0x0B, 67}}, 8},
        ControlCase{"saa_contrast_15", Saa, C, 15, 320, {{0x0B, 127}}, 15},
        ControlCase{"saa_contrast_40_clamped", Saa, C, 40, 320, {{0x0B, 127}}, 15},
        ControlCase{"saa_saturation_minus_1_clamped", Saa, S, -1, 320, {{0x0C, 127}}, 15},
        ControlCase{"saa_brightness_300_clamped", Saa, B, 300, 320, {{0x0A, 255}}, 255},
        ControlCase{"saa_hue_0", Saa, H, 0, 320, {{0x0D, 0x80}}, 0},
        ControlCase{"saa_hue_128", Saa, H, 128, 320, {{0x0D, 0x00}}, 128},
        ControlCase{"saa_hue_255", Saa, H, 255, 320, {{0x0D, 0x7F}}, 255},
        ControlCase{"saa_hue_256", Saa, H, 256, 320, {{0x0D, 0x7F}}, 127},
        ControlCase{"ov_brightness_90", Ov, B, 90, 320, {{0x2D, 0xC5}, {0x06, 90}}, 90},
        ControlCase{"ov_contrast_128", Ov, C, 128, 320, {{0x64, 0x5B}}, 128},
        ControlCase{"ov_contrast_255", Ov, C, 255, 320, {{0x64, 0xFF}}, 255},
        ControlCase{"ov_contrast_300_last_step", Ov, C, 300, 320, {{0x64, 0xFF}}, 300},
        ControlCase{"ov_sharpness_3", Ov, P, 3, 320, {{0x26, 0xA2}}, 3},
        ControlCase{"ov_sharpness_9_last_step", Ov, P, 9, 320, {{0x26, 0x32}}, 9},
        ControlCase{"ov_hue_31", Ov, H, 31, 320, {{0x79, 3}, {0x7A, 3}}, 31},
        ControlCase{"ov_hue_32", Ov, H, 32, 320, {{0x79, 0x80}}, 32},
        ControlCase{"ov_saturation_200", Ov, S, 200, 320, {{0x03, 200}}, 200},
        ControlCase{"ov_exposure_not_stored", Ov, E, 77, 320, {{0x29, 0x80}}, -1},
        ControlCase{"sanyo_brightness_100_at_640", Sanyo, B, 100, 640, {{0x36, 0x7F}}, 100},
        ControlCase{"sanyo_brightness_100_at_320", Sanyo, B, 100, 320, {{0x36, 0x64}}, 100},
        ControlCase{"sanyo_saturation_10", Sanyo, S, 10, 320, {{0x81, 0}, {0x80, 5}}, 10},
        ControlCase{"sanyo_saturation_25", Sanyo, S, 25, 320, {{0x81, 15}, {0x80, 12}}, 25},
        ControlCase{"sanyo_saturation_45", Sanyo, S, 45, 320, {{0x81, 49}, {0x80, 22}}, 45},
        ControlCase{"sanyo_hue_15", Sanyo, H, 15, 320, {{0x7F, 35}, {0x7E, 15}}, 15},
        ControlCase{"sanyo_contrast_25", Sanyo, C, 25, 320, {{0x65, 25}}, 25},
        ControlCase{"sanyo_sharpness_2", Sanyo, P, 2, 320, {{0x60, 2}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class HeiControls : public ::testing::Test {
  protected:
    HeiControls() : camera_(ImageSource::kHei) {
        // As the sensor table leaves them: tone writes on, hue manual.
        settings().heiRegA0Shadow = 0x9B;
        // Two bits matter to the tests: 0x04 lets contrast through, and 0x02 marks manual hue,
        // which saturation also needs. Clearing them gives the 0x03 and 0x05 seen below.
        settings().heiReg81Shadow = 0x07;
        settings().gain = 0;
        settings().gamma = 2;
    }
    CameraSettings& settings() { return *camera_.Context()->settings; }
    // Copies the registers as they stand now, so a later call does not change the result. The
    // range from first must stay inside the chip's register file.
    std::vector<std::uint8_t> Registers(std::uint8_t first, int count) {
        const std::uint8_t* file = camera_.Chip(sim::kHeiAddressB).Registers();
        return std::vector<std::uint8_t>(file + first, file + first + count);
    }
    SimCamera camera_;
};

TEST_F(HeiControls, ContrastWritesItsToneCurve) {
    ApplyPictureControl(camera_.Context(), PictureControlContrast, 2, 0);
    EXPECT_EQ(Registers(0xD0, 14),
              (std::vector<std::uint8_t>{0x00, 0x37, 0x4F, 0x61, 0x70, 0xA0, 0xC5, 0x37, 0x17, 0x12,
                                         0x0F, 0x0B, 0x09, 0x07}));
    EXPECT_EQ(settings().contrast, 2);
    // Without the tone bit nothing is written or stored.
    settings().heiReg81Shadow = 0x03;
    ApplyPictureControl(camera_.Context(), PictureControlContrast, 4, 0);
    // Contrast 4 with this gain and gamma has 0x3E in its second entry, so 0x37 shows that the
    // curve for contrast 2 is still in place.
    EXPECT_EQ(Registers(0xD1, 1)[0], 0x37);
    EXPECT_EQ(settings().contrast, 2);
}

TEST_F(HeiControls, AutomaticBrightnessClearsTheManualBitAndKeepsTheValue) {
    settings().brightness = 77;
    ApplyPictureControl(camera_.Context(), PictureControlBrightness, 150,
                        KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
    EXPECT_EQ(Registers(0xA0, 1)[0], 0x9A);
    EXPECT_EQ(settings().brightness, 77);
    EXPECT_EQ(settings().brightnessFlags, 1);
    ApplyPictureControl(camera_.Context(), PictureControlBrightness, 150, 0);
    EXPECT_EQ(Registers(0xA0, 1)[0], 0x9B);
    EXPECT_EQ(Registers(0xAD, 1)[0], 150);
    EXPECT_EQ(settings().brightness, 150);
}

TEST_F(HeiControls, HueAndSaturationWriteTheTunedMatrices) {
    struct Tuned {
        LONG hue, saturation;
        std::vector<std::int8_t> matrix;
    };
    const Tuned tuned[] = {
        {5, 0, {64, 0, 0, 0, 64, 0, 0, 0, 64}},
        {5, 6, {83, -10, -10, -10, 83, -10, -10, -10, 83}},
        {5, 8, {90, -13, -13, -13, 90, -13, -13, -13, 90}},
        {0, 0, {68, -6, 31, 20, 56, -17, -23, 14, 51}},
        {0, 8, {96, -23, 37, 18, 78, -41, -50, 9, 68}},
        {10, 0, {48, 11, -26, -9, 65, 28, 25, -12, 62}},
        {10, 8, {65, 5, -54, -27, 91, 32, 27, -32, 86}},
    };
    for (const Tuned& t : tuned) {
        SCOPED_TRACE(testing::Message() << "hue " << t.hue << " saturation " << t.saturation);
        // A hue write picks its matrix by the recorded saturation, so the record has to be set
        // before the call.
        settings().saturation = t.saturation;
        ApplyPictureControl(camera_.Context(), PictureControlHue, t.hue, 0);
        std::vector<std::int8_t> written;
        for (std::uint8_t b : Registers(0x8A, 9))
            written.push_back(static_cast<std::int8_t>(b));
        EXPECT_EQ(written, t.matrix);
        EXPECT_EQ(settings().hue, t.hue);
        // The saturation step writes the same entry for the recorded hue.
        settings().saturation = 0;
        // The recorded saturation was just put back to 0, so the step has to come from the
        // argument. The hue comes from the record, where the call above left it.
        ApplyPictureControl(camera_.Context(), PictureControlSaturation, t.saturation, 0);
        written.clear();
        for (std::uint8_t b : Registers(0x8A, 9))
            written.push_back(static_cast<std::int8_t>(b));
        EXPECT_EQ(written, t.matrix);
    }
}

TEST_F(HeiControls, AutomaticHueAndSharpnessAndOutOfRangeIndexes) {
    ApplyPictureControl(camera_.Context(), PictureControlHue, 3, 1);
    EXPECT_EQ(Registers(0x81, 1)[0], 0x05);
    // Saturation is gated by the manual hue bit: nothing written, nothing stored.
    settings().saturation = 6;
    ApplyPictureControl(camera_.Context(), PictureControlSaturation, 2, 0);
    EXPECT_EQ(settings().saturation, 6);
    // Past the table: the last hue step.
    ApplyPictureControl(camera_.Context(), PictureControlHue, 40, 0);
    EXPECT_EQ(Registers(0x81, 1)[0], 0x07);
    // Hue 40 is held at step 10. The 6 is the saturation still on record, because the refused 2
    // was never stored.
    EXPECT_EQ(static_cast<std::int8_t>(Registers(0x8A, 1)[0]), HeiColourMatrix(10, 6)[0]);
    ApplyPictureControl(camera_.Context(), PictureControlSharpness, 2, 1);
    EXPECT_EQ(Registers(0xC0, 1)[0], 0x00);
    ApplyPictureControl(camera_.Context(), PictureControlSharpness, 2, 0);
    EXPECT_EQ(Registers(0xC0, 1)[0], 0x02);
    EXPECT_EQ(settings().sharpness, 2);
}

// The tables the formulas make keep the shapes the sensor needs.
TEST(HeiTables, EveryToneCurveRisesThenFallsAndTheBaseCurvesAreExact) {
    for (ULONG contrast = 0; contrast < kHeiContrastSteps; ++contrast) {
        for (ULONG gain = 0; gain < kHeiGainSteps; ++gain) {
            for (ULONG gamma = 0; gamma < kHeiGammaSteps; ++gamma) {
                SCOPED_TRACE(testing::Message() << contrast << "/" << gain << "/" << gamma);
                const HeiToneEntry& e = HeiToneCurve(contrast, gain, gamma);
                EXPECT_EQ(e[0], 0);
                for (int i = 2; i <= 6; ++i)
                    EXPECT_GT(e[i], e[i - 1]);
                // Entries 1 to 6 are rising levels and entry 7 starts a second, falling run. Equal
                // neighbours are allowed in that run but not among the levels.
                EXPECT_EQ(e[7], e[1]);
                for (int i = 9; i < 14; ++i)
                    EXPECT_LE(e[i], e[i - 1]);
            }
        }
    }
    // In these numbers the second run follows the steps between the levels: 0x58 - 0x3E is 0x1A,
    // and (0xB3 - 0x7E) / 4 is 13, or 0x0D.
    const HeiToneEntry& base = HeiToneCurve(4, 0, 2);
    EXPECT_EQ(std::vector<UCHAR>(base, base + 14),
              (std::vector<UCHAR>{0x00, 0x3E, 0x58, 0x6D, 0x7E, 0xB3, 0xDD, 0x3E, 0x1A, 0x14, 0x11,
                                  0x0D, 0x0A, 0x08}));
}

TEST(HeiTables, ColourMatricesKeepTheChannelSumAndVarySmoothly) {
    for (ULONG hue = 0; hue < kHeiHueSteps; ++hue) {
        for (ULONG sat = 0; sat < kHeiSaturationSteps; ++sat) {
            SCOPED_TRACE(testing::Message() << "hue " << hue << " saturation " << sat);
            const HeiMatrixEntry& m = HeiColourMatrix(hue, sat);
            for (int col = 0; col < 3; ++col) {
                // 64 is the diagonal of the neutral matrix. Rounding may move a sum by 2; for hue
                // 0 and saturation 8 the first column is 96 + 18 - 50 = 64.
                EXPECT_NEAR(m[col] + m[3 + col] + m[6 + col], 64, 2);
            }
            for (auto [h2, s2] : {std::pair{hue + 1, sat}, {hue, sat + 1}}) {
                // The last hue and the last saturation have no next step, so this must come before
                // the lookup.
                if (h2 >= kHeiHueSteps || s2 >= kHeiSaturationSteps)
                    continue;
                const HeiMatrixEntry& n = HeiColourMatrix(h2, s2);
                for (int i = 0; i < 9; ++i)
                    EXPECT_LE(std::abs(n[i] - m[i]), 12);
            }
        }
    }
}

TEST(CompressionQuality, IndexRule) {
    // The index is the quality divided by 2000 as an unsigned number, except that 10000 gives 4
    // instead of 5. Nothing is clamped: 12000 gives 6, and -1 wraps round to a huge index.
    for (auto [quality, index] : {std::pair<LONG, ULONG>{10000, 4},
                                  {9999, 4},
                                  {6000, 3},
                                  {0, 0},
                                  {12000, 6},
                                  {23999, 11},
                                  {-1, 0xFFFFFFFFu / 2000}}) {
        EXPECT_EQ(QualityIndexFor(quality), index) << quality;
    }
}

}  // namespace

// The decoder standard and input switches, read back from the simulated decoder and bridge.
#include <array>

#include <gtest/gtest.h>

#include "hw/video_decoder.h"
#include "support/sim_camera.h"

namespace {

using testing_support::SimCamera;

// Order: horizontal start, vertical start, horizontal end, vertical end.
std::array<int, 4> Window(SimCamera& camera) {
    return {camera.Usb().Register(16), camera.Usb().Register(17), camera.Usb().Register(18),
            camera.Usb().Register(19)};
}

TEST(VideoStandard, ProgramsTheDecoderAndTheWindow) {
    struct Case {
        ULONG standard;
        int decoderValue;  // -1: no write
        std::array<int, 4> window;
    };
    // The ends are positions, not sizes: 10 to 714 is 704 wide, and 12 to 252 is 240 rows. The
    // other standards run from 18 to 306, which is 288 rows.
    const Case cases[] = {
        {KS_AnalogVideo_NTSC_M, 0x01, {10, 12, 714, 252}},
        {KS_AnalogVideo_PAL_M, 0x31, {10, 12, 714, 252}},
        {KS_AnalogVideo_PAL_B, 0x01, {20, 18, 722, 306}},
        {KS_AnalogVideo_PAL_N, 0x21, {10, 18, 714, 306}},
        {KS_AnalogVideo_SECAM_L, 0x51, {10, 18, 714, 306}},
        {KS_AnalogVideo_PAL_G, -1, {10, 18, 714, 306}},  // not among the decoder's standards
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "standard " << c.standard);
        SimCamera camera(sim::ImageSource::kSaa7111, true);
        sim::BusChip& decoder = camera.Chip(sim::kSaa7111Address);
        // A marker value, so that a standard which writes nothing to the decoder leaves it
        // visible.
        decoder.SetRegister(0x0E, 0xEE);
        // PAL_G also returns TRUE: its window is set and the standard stored, although the decoder
        // keeps its old value.
        EXPECT_EQ(SetVideoStandard(camera.Context(), c.standard), TRUE);
        EXPECT_EQ(decoder.Register(0x0E), c.decoderValue < 0 ? 0xEE : c.decoderValue);
        EXPECT_EQ(Window(camera), c.window);
        EXPECT_EQ(camera.Context()->settings->videoStandard, c.standard);
    }
}

TEST(VideoStandard, AFailedWindowWriteStopsTheRest) {
    SimCamera camera(sim::ImageSource::kSaa7111, true);
    camera.Usb().FailRegister(kWindowHEndRegister);
    EXPECT_EQ(SetVideoStandard(camera.Context(), KS_AnalogVideo_PAL_B), FALSE);
    // The two starts were written before the failure; the horizontal end failed and the vertical
    // end was not written after it.
    EXPECT_EQ(Window(camera), (std::array<int, 4>{20, 18, 0, 0}));
    // The shadow already holds the new end although the bridge register is still 0, so after a
    // failure the two can disagree.
    EXPECT_EQ(camera.Context()->bridgeRegisterShadow[kWindowVEndRegister], 306);
}

TEST(VideoInputs, MoveTheWindowKeepingItsSize) {
    SimCamera camera(sim::ImageSource::kSaa7111, true);
    SetVideoStandard(camera.Context(), KS_AnalogVideo_NTSC_M);
    SelectSVideoInput(camera.Context());
    // Relative to composite, the window moves 10 right and 20 down and stays 704 by 240.
    EXPECT_EQ(Window(camera), (std::array<int, 4>{20, 32, 724, 272}));
    EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0E), 0x51);
    SelectCompositeInput(camera.Context());
    EXPECT_EQ(Window(camera), (std::array<int, 4>{10, 12, 714, 252}));
    EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0E), 0x01);
}

}  // namespace

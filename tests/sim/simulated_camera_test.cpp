#include <gtest/gtest.h>

#include "sim/simulated_camera.h"

namespace {

using sim::ImageSource;
using sim::SimulatedCamera;

TEST(SimulatedBridge, AlternateSettingsAsTheHostGrantsThem) {
    SimulatedCamera camera(ImageSource::kOv7620);
    USHORT size = 0;
    EXPECT_EQ(camera.SelectAlternateSetting(0, 2, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 1023);
    EXPECT_EQ(camera.SelectAlternateSetting(0, 16, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 1023 - 64 * 14);
    EXPECT_EQ(camera.AlternateSetting(), 16u);
    for (UCHAR invalid : {1, 17, 255}) {
        EXPECT_LT(camera.SelectAlternateSetting(0, invalid, &size), 0);
    }
    camera.GrantAlternateSettings(1u << 9);
    EXPECT_LT(camera.SelectAlternateSetting(0, 8, &size), 0);
    EXPECT_EQ(camera.AlternateSetting(), 16u);  // a refusal keeps the current setting
    EXPECT_EQ(camera.SelectAlternateSetting(0, 9, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 1023 - 64 * 7);
    EXPECT_EQ(camera.SelectAlternateSetting(0, 0, &size), STATUS_SUCCESS);
    EXPECT_EQ(camera.AlternateSetting(), 0u);
}

TEST(SimulatedBridge, RefusesRequestsItDoesNotKnow) {
    SimulatedCamera camera(ImageSource::kOv7620);
    UCHAR data[8] = {};
    ULONG length = 6;
    EXPECT_LT(camera.ControlTransfer(false, 0, 1, 5, data, &length), 0);  // data stage off reg 6
    length = 4;
    EXPECT_LT(camera.ControlTransfer(false, 0, 1, 6, data, &length), 0);  // short waveform
    length = 2;
    EXPECT_LT(camera.ControlTransfer(false, 1, 0, 3, data, &length), 0);  // read the wrong way
    EXPECT_LT(camera.ControlTransfer(true, 2, 0, 3, data, &length), 0);   // unknown request
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(camera.Register(5), 0);
    // A read into a one-byte buffer gets the low byte only.
    camera.SetRegister(3, 0xA55A);
    length = 1;
    EXPECT_EQ(camera.ControlTransfer(true, 1, 0, 3, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(data[0], 0x5A);
}

TEST(SimulatedBus, WiredAndDataLineAndConditions) {
    // Address the OV7620 by hand through register 1 and watch its acknowledge pull the line low.
    SimulatedCamera camera(ImageSource::kOv7620);
    auto lines = [&](bool data, bool clock) {
        camera.SetRegister(1, static_cast<USHORT>((data ? 2 : 0) | (clock ? 1 : 0)));
    };
    lines(true, true);
    lines(false, true);  // start
    lines(false, false);
    for (int bit = 7; bit >= 0; --bit) {
        const bool level = ((0x42 >> bit) & 1) != 0;
        lines(level, false);
        lines(level, true);
        lines(level, false);
    }
    lines(true, false);  // released: the chip holds it low
    EXPECT_FALSE(camera.Bus().DataLevel());
    lines(true, true);
    EXPECT_FALSE(camera.Bus().DataLevel());
    lines(true, false);  // end of the acknowledge clock
    EXPECT_TRUE(camera.Bus().DataLevel());
    EXPECT_EQ(camera.Chip(sim::kOv7620Address)->AddressAcknowledges(), 1u);
}

}  // namespace

// The settings a stream start brings each image source to, from an empty registry and from
// stored values, and what a stream stop writes back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/video_decoder.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::SimCamera;

// Store and Stored join this key, a backslash and a subkey such as "OMNI7620Settings", so the
// tests seed and inspect the same place by going to the registry directly.
const std::string kDriverKey = registry::DriverKeyPathForCamera("0000");

// Lays the number out low byte first, the order Stored puts back together: 300 (0x12C) becomes 2C
// 01 00 00. Each UCHAR cast keeps only the low eight bits of its shift.
std::vector<UCHAR> Dword(ULONG v) {
    return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
}

// The type is REG_DWORD whatever the length of data, which lets a test store one byte or eight
// under that type. A value meant for a start has to be stored before StartCapture is called.
void Store(const std::string& subkey, const std::string& name, std::vector<UCHAR> data) {
    registry::WriteValue(kDriverKey + "\\" + subkey, name, REG_DWORD, data);
}

// The stored value as a 32-bit number; false when absent.
bool Stored(const std::string& subkey, const std::string& name, ULONG* value) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    // The length is tested before the bytes are indexed further down, so an absent, short or long
    // value never leads to a read past the end of data.
    if (!registry::ReadValue(kDriverKey + "\\" + subkey, name, &type, &data) || data.size() != 4 ||
        type != REG_DWORD) {
        // The caller's number is left as it was, so after a false result it may still hold an
        // earlier value.
        return false;
    }
    *value = data[0] | data[1] << 8 | data[2] << 16 | ULONG(data[3]) << 24;
    return true;
}

// Starts (to pause: the allocation applies the settings) the capture pin in I420 at 320x240.
HW_STREAM_OBJECT* StartCapture(SimCamera& camera) {
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    // ASSERT_NE returns without a value and cannot be used in a function that returns one, hence
    // EXPECT_NE here and the null test before the stream is used.
    EXPECT_NE(stream, nullptr);
    if (stream != nullptr) {
        EXPECT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    }
    return stream;
}

// Expects a stream that StartCapture has paused. The tests look for the saved values as soon as
// this returns, without going to KSSTATE_STOP. A failed ASSERT_EQ leaves only this function; the
// calling test carries on.
void StopCapture(SimCamera& camera, HW_STREAM_OBJECT* stream) {
    ASSERT_EQ(camera.SetState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
}

TEST(StoredSettings, FreshMachineOv7620TakesEveryDefaultAndTheFirstStopWritesThemAll) {
    SimCamera camera(ImageSource::kOv7620);
    HW_STREAM_OBJECT* stream = StartCapture(camera);
    // A reference into the camera's context rather than a copy, so it must not outlive the camera.
    const CameraSettings& s = *camera.Context()->settings;
    EXPECT_EQ(s.brightness, 102);
    EXPECT_EQ(s.contrast, 128);
    EXPECT_EQ(s.saturation, 128);
    EXPECT_EQ(s.hue, 32);
    EXPECT_EQ(s.sharpness, 3);
    EXPECT_EQ(s.exposure, -1);
    EXPECT_EQ(s.compressionQuality, 6000);
    EXPECT_EQ(s.qualityIndex, 3u);
    EXPECT_EQ(s.videoStandard, KS_AnalogVideo_NTSC_M);
    sim::BusChip& chip = camera.Chip(sim::kOv7620Address);
    EXPECT_EQ(chip.Register(0x06), 102);
    EXPECT_EQ(chip.Register(0x64), 0x5B);
    EXPECT_EQ(chip.Register(0x79), 0x80);
    EXPECT_EQ(chip.Register(0x26), 0xA2);
    EXPECT_EQ(chip.Register(0x29), 0x80);
    ULONG value = 0;
    // A start alone saves nothing: the value is still absent here and is found only after
    // StopCapture.
    EXPECT_FALSE(Stored("OMNI7620Settings", "Brightness", &value));

    StopCapture(camera, stream);
    // The settings are saved as 32-bit patterns, so the exposure of -1 checked above is expected
    // as 0xFFFFFFFF.
    const std::pair<const char*, ULONG> expected[] = {
        {"Brightness", 102},           {"Contrast", 128},
        {"Saturation", 128},           {"Sharpness", 3},
        {"Exposure", 0xFFFFFFFF},      {"CompressionQuality", 6000},
        {"BandingFilter", 0xFFFFFFFF}, {"SVideo", 0xFFFFFFFF}};
    for (auto [name, want] : expected) {
        // Stops the test at a missing name, because value would otherwise still hold the number
        // read for the name before it.
        ASSERT_TRUE(Stored("OMNI7620Settings", name, &value)) << name;
        EXPECT_EQ(value, want) << name;
    }
    EXPECT_FALSE(Stored("OMNI7620Settings", "Hue", &value));  // not one of this kind's values
    EXPECT_EQ(registry::OpenHandleCount(), 0u);
}

TEST(StoredSettings, StoredValuesApplyAndOutOfRangeOnesTakeTheDefault) {
    SimCamera camera(ImageSource::kOv7620);
    Store("omni7620settings", "brightness", Dword(300));  // names are case-insensitive
    Store("OMNI7620Settings", "Saturation", Dword(77));
    Store("OMNI7620Settings", "Exposure", Dword(0xFFFFFFFF));
    StartCapture(camera);
    const CameraSettings& s = *camera.Context()->settings;
    // The stored 300 gives way to the default 102; it is neither limited to 255 nor cut to its low
    // byte, 44.
    EXPECT_EQ(s.brightness, 102);
    EXPECT_EQ(camera.Chip(sim::kOv7620Address).Register(0x06), 102);
    EXPECT_EQ(s.saturation, 77);
    EXPECT_EQ(camera.Chip(sim::kOv7620Address).Register(0x03), 77);
    EXPECT_EQ(s.exposure, -1);
}

TEST(StoredSettings, Saa7111ClampsStoredValuesAndSettlesItsInputs) {
    {
        // Each camera lives in its own scope, so the first is destroyed before the second is
        // built.
        SimCamera camera(ImageSource::kSaa7111, true);
        Store("Saa7111Settings", "Contrast", Dword(20));
        Store("Saa7111Settings", "BandingFilter", Dword(5));  // the S-Video flag's value name
        StartCapture(camera);
        const CameraSettings& s = *camera.Context()->settings;
        EXPECT_EQ(s.contrast, 8);
        EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0B), 67);
        // The names are crossed: the value stored as "BandingFilter" feeds sVideoInput, where 5
        // ends up as 0, while bandingFilter comes from "SVideo", which this block does not store,
        // and ends up as 1.
        EXPECT_EQ(s.sVideoInput, 0u);
        EXPECT_EQ(s.bandingFilter, 1u);
        EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0E), 0x01);
        EXPECT_EQ(camera.Usb().Register(kWindowHStartRegister), 10);
        EXPECT_EQ(camera.Usb().Register(kWindowVStartRegister), 12);
    }
    {
        SimCamera camera(ImageSource::kSaa7111, true);
        Store("Saa7111Settings", "BandingFilter", Dword(1));
        Store("Saa7111Settings", "SVideo", Dword(0));
        HW_STREAM_OBJECT* stream = StartCapture(camera);
        const CameraSettings& s = *camera.Context()->settings;
        // With the names crossed, the 1 stored as "BandingFilter" arrives in sVideoInput and the 0
        // stored as "SVideo" in bandingFilter.
        EXPECT_EQ(s.sVideoInput, 1u);
        EXPECT_EQ(s.bandingFilter, 0u);
        EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0E), 0x51);
        // The first pair is spelled out because it fixes the element type of the list; the plain
        // braces after it convert to that type.
        for (auto [reg, value] : {std::pair{16, 20}, {17, 32}, {18, 724}, {19, 272}}) {
            EXPECT_EQ(camera.Usb().Register(reg), value) << reg;
        }
        // Stop writes each flag back under the name it came from.
        StopCapture(camera, stream);
        ULONG value = 0;
        ASSERT_TRUE(Stored("Saa7111Settings", "BandingFilter", &value));
        EXPECT_EQ(value, 1u);
        ASSERT_TRUE(Stored("Saa7111Settings", "SVideo", &value));
        EXPECT_EQ(value, 0u);
    }
}

TEST(StoredSettings, SanyoAndHeiDefaults) {
    {
        SimCamera camera(ImageSource::kSanyo);
        Store("SanyoSettings", "Hue", Dword(3));  // not a Sanyo value: never read
        StartCapture(camera);
        const CameraSettings& s = *camera.Context()->settings;
        EXPECT_EQ(s.hue, 15);
        EXPECT_EQ(s.brightness, 18);
        sim::BusChip& chip = camera.Chip(sim::kSanyoAddress);
        EXPECT_EQ(chip.Register(0x7F), 35);
        EXPECT_EQ(chip.Register(0x7E), 15);
        EXPECT_EQ(chip.Register(0x36), 18);
    }
    {
        SimCamera camera(ImageSource::kHei);
        // Put directly into the settings before the start, to show that the start replaces them
        // with 0 and 2 instead of keeping what it finds.
        camera.Context()->settings->gain = 3;
        camera.Context()->settings->gamma = 7;
        StartCapture(camera);
        const CameraSettings& s = *camera.Context()->settings;
        EXPECT_EQ(s.gain, 0);
        EXPECT_EQ(s.gamma, 2);
        EXPECT_EQ(s.brightness, 128);
        EXPECT_EQ(s.contrast, 4);
        EXPECT_EQ(s.hue, 5);
        EXPECT_EQ(s.saturation, 6);
        EXPECT_EQ(s.sharpness, 1);
        const std::uint8_t* b = camera.Chip(sim::kHeiAddressB).Registers();
        EXPECT_EQ(b[0xD1], 0x3E);  // contrast 4's curve
        // The end pointer is exclusive, so this compares the three registers 0x8A, 0x8B and 0x8C.
        EXPECT_EQ(std::vector<int>(b + 0x8A, b + 0x8D), (std::vector<int>{83, 246, 246}));
        EXPECT_EQ(b[0xAD], 128);
    }
}

TEST(StoredSettings, LongValuesGiveTheirFirstFourBytesAndShortOnesTheLowBytes) {
    SimCamera camera(ImageSource::kOv7620);
    // Only the first four bytes count: 5A 00 00 00 is 90, and the bytes from 0xAA on are ignored.
    Store("OMNI7620Settings", "Brightness", {90, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
    Store("OMNI7620Settings", "Contrast", {200});
    StartCapture(camera);
    const CameraSettings& s = *camera.Context()->settings;
    EXPECT_EQ(s.brightness, 90);
    EXPECT_EQ(s.saturation, 128);
    // One byte over the unset value's low byte: 0xFFFFFFC8 is out of range.
    EXPECT_EQ(s.contrast, 128);
}

TEST(StoredSettings, QualityIsReadOnlyOnTheFirstStartAfterInitialization) {
    SimCamera camera(ImageSource::kHei);
    Store("HEISettings", "CompressionQuality", Dword(2000));
    HW_STREAM_OBJECT* stream = StartCapture(camera);
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 2000);
    EXPECT_EQ(camera.Context()->settings->qualityIndex, 1u);
    StopCapture(camera, stream);
    // Goes all the way to KSSTATE_STOP so that the next change to KSSTATE_PAUSE is a second start
    // on the same stream.
    ASSERT_EQ(camera.SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    // A later change stays in force; the stored value is not read again.
    camera.Context()->settings->compressionQuality = 8000;
    // Stored after the stop, whose own save writes this value too and would replace the 0. Were
    // the second start to read it, 8000 would not survive.
    Store("HEISettings", "CompressionQuality", Dword(0));
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 8000);
    // The index is worked out again from the quality in force: 2000 gave 1 on the first start,
    // 8000 gives 4 now.
    EXPECT_EQ(camera.Context()->settings->qualityIndex, 4u);
}

TEST(StoredSettings, RegistryFailuresOnlyMeanDefaults) {
    SimCamera camera(ImageSource::kOv7620);
    Store("OMNI7620Settings", "Brightness", Dword(50));
    // Set after the value is stored and just before the start, so the failure falls on the start's
    // own lookup. The start must still succeed, with 102 in place of the stored 50.
    registry::FailNth(registry::Operation::kOpenDeviceKey, 1, STATUS_OBJECT_NAME_NOT_FOUND);
    HW_STREAM_OBJECT* stream = StartCapture(camera);
    EXPECT_EQ(camera.Context()->settings->brightness, 102);
    // Fails the save at the stop, yet StopCapture still expects STATUS_SUCCESS from both state
    // changes.
    registry::FailNth(registry::Operation::kCreateKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    StopCapture(camera, stream);
    registry::ClearFaults();
    ULONG value = 0;
    ASSERT_TRUE(Stored("OMNI7620Settings", "Brightness", &value));
    EXPECT_EQ(value, 50u);  // the failed save wrote nothing
    // The failed paths must close the keys they opened, just as the successful ones do.
    EXPECT_EQ(registry::OpenHandleCount(), 0u);
}

// The first start's registry fails: the quality is the default, 6000 (row 3), not a zero, and no
// zero is saved at the stop as if someone had chosen it.
TEST(StoredSettings, ARegistryFailureAtTheFirstStartLeavesTheDefaultQuality) {
    SimCamera camera(ImageSource::kHei);
    Store("HEISettings", "CompressionQuality", Dword(2000));
    registry::FailNth(registry::Operation::kOpenDeviceKey, 1, STATUS_OBJECT_NAME_NOT_FOUND);
    HW_STREAM_OBJECT* stream = StartCapture(camera);
    // Cleared before the stop, so that its save runs against a working registry.
    registry::ClearFaults();
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 6000);
    EXPECT_EQ(camera.Context()->settings->qualityIndex, 3u);
    StopCapture(camera, stream);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    ULONG value = 0;
    ASSERT_TRUE(Stored("HEISettings", "CompressionQuality", &value));
    // Accepts either the 2000 stored at the outset or a saved default of 6000; only a zero fails.
    EXPECT_NE(value, 0u);
}

}  // namespace

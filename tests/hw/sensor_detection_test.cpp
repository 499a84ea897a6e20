/*
 * Runs the driver's sensor detection against a simulated camera and checks which kind it settles
 * on, the defaults that come with it and the port traffic it took. Apart from the last test,
 * detection is never called by name: building a DriverHarness over the camera runs it. So register
 * values, delays and faults have to be set on the camera first, and the results are read
 * afterwards from sensorInfo and the recorded transfers.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "hw/sensor_detection.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace {

using sim::ImageSource;
using sim::SimulatedCamera;

struct DetectionCase {
    const char* name;
    ImageSource source;
    bool tvChips;
    ULONG kind;
    ULONG fullFrames;
    ULONG captureControl;
    ULONG uprightRows;
    int probes;  // addresses probed before the answer
};

// GoogleTest finds this by overload and prints the case name in failures instead of the raw bytes
// of the struct.
void PrintTo(const DetectionCase& c, std::ostream* os) {
    *os << c.name;
}

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, KindAndDefaultsThroughCamInitialize) {
    const DetectionCase& c = GetParam();
    SimulatedCamera camera(c.source, c.tvChips);
    testing_support::DriverHarness harness(&camera);
    const SensorInfo* info = harness.Context()->sensorInfo;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->fullFrames, c.fullFrames);
    EXPECT_EQ(info->captureControl, c.captureControl);
    EXPECT_EQ(info->uprightRows, c.uprightRows);

    // Each probe writes register 1 thirty times; the prepare and finish steps write once each
    // more to register 1.
    int portWrites = 0;
    for (const auto& t : camera.Transfers()) {
        portWrites += !t.deviceToHost && t.index == 1;
    }
    // One probe gives 32 writes, two give 62 and three give 92, so the total shows how many
    // addresses were tried before detection stopped.
    EXPECT_EQ(portWrites, 30 * c.probes + 2);
    EXPECT_EQ(camera.Register(0) & 0x10, 0);
    EXPECT_EQ(camera.Register(1) & 0x20, 0x20);
}

// Ov7620 and Nothing expect the same row: kind 2 is the answer left over when three probes find
// nobody, not the result of a probe of its own.
INSTANTIATE_TEST_SUITE_P(
    Sources, Detection,
    ::testing::Values(DetectionCase{"Hei", ImageSource::kHei, false, 4, 1, 0x12B8, 0, 1},
                      DetectionCase{"Saa7111", ImageSource::kSaa7111, false, 1, 0, 0x30A8, 0, 2},
                      DetectionCase{"Saa7111WithTvChips", ImageSource::kSaa7111, true, 1, 0, 0x30A8,
                                    0, 2},
                      DetectionCase{"Sanyo", ImageSource::kSanyo, false, 3, 1, 0x00A0, 1, 3},
                      DetectionCase{"Ov7620", ImageSource::kOv7620, false, 2, 1, 0x30A0, 0, 3},
                      DetectionCase{"Nothing", ImageSource::kNone, false, 2, 1, 0x30A0, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectionProbe, AcknowledgeCountsUpToTheSixthRead) {
    // With delay 0 the first read sees the acknowledge, and with delay 5 the sixth does. With
    // delay 6 all six reads miss it, so the three probes use 18 reads and detection ends at kind
    // 2.
    for (unsigned delay : {0u, 5u, 6u}) {
        SCOPED_TRACE(delay);
        // A slow HEI device: its acknowledge shows only after `delay` reads of register 1.
        SimulatedCamera camera(ImageSource::kHei);
        camera.Chip(sim::kHeiAddressA)->SetAcknowledgeDelay(delay);
        testing_support::DriverHarness harness(&camera);
        EXPECT_EQ(harness.Context()->sensorInfo->kind, delay < 6 ? 4u : 2u);
        int probeReads = 0;
        for (const auto& t : camera.Transfers()) {
            probeReads += t.deviceToHost && t.index == 1;
        }
        // Prepare and finish read register 1 five times; the rest are acknowledge reads.
        EXPECT_EQ(probeReads - 5, delay < 6 ? static_cast<int>(delay) + 1 : 3 * 6);
    }
}

TEST(DetectionProbe, LeavesControlBitsWhateverTheyWere) {
    for (USHORT reg0 : {0x0000, 0xFFFF}) {
        for (USHORT reg1 : {0x0000, 0x0020, 0xFFDF, 0xFFFF}) {
            SCOPED_TRACE(testing::Message() << reg0 << " " << reg1);
            SimulatedCamera camera(ImageSource::kSaa7111);
            camera.SetRegister(0, reg0);
            camera.SetRegister(1, reg1);
            testing_support::DriverHarness harness(&camera);
            EXPECT_EQ(harness.Context()->sensorInfo->kind, 1u);
            // Bit 4 is cleared and the other bits survive: 0xFFFF becomes 0xFFEF, and 0x0000 stays
            // as it is.
            EXPECT_EQ(camera.Register(0), reg0 & 0xFFEF);
            EXPECT_EQ(camera.Register(1) & 0x20, 0x20);
        }
    }
}

TEST(DetectionProbe, FailedTransfersFallBackToOv7620) {
    SimulatedCamera camera(ImageSource::kSaa7111);
    camera.FailRegister(1);
    testing_support::DriverHarness harness(&camera);
    EXPECT_EQ(harness.Context()->sensorInfo->kind, 2u);
    EXPECT_EQ(harness.Context()->sensorInfo->captureControl, 0x30A0u);
    // And with no USB device at all.
    testing_support::DriverHarness unplugged(nullptr);
    EXPECT_EQ(unplugged.Context()->sensorInfo->kind, 2u);
}

TEST(DetectionProbe, DefaultsIgnoreUnknownKinds) {
    SensorInfo info{0, 7, 0x1234, 9};
    DeviceContext device{};
    device.sensorInfo = &info;
    // Kinds 0 and 5 lie just outside the 1 to 4 used above. The odd starting values make an
    // unwanted default show.
    for (ULONG kind : {0u, 5u, 0xFFFFFFFFu}) {
        SetSensorInfoDefaults(&device, kind);
        EXPECT_EQ(info.fullFrames, 7u);
        EXPECT_EQ(info.captureControl, 0x1234u);
        EXPECT_EQ(info.uprightRows, 9u);
    }
}

}  // namespace

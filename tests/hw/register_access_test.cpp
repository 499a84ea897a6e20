/*
 * Checks how the register primitives turn into USB control transfers, using a simulated camera
 * that records each transfer and can be told to fail. The register number travels as the index and
 * a written word as the value; further words follow as little-endian data. Failures have to come
 * back as false without changing the caller's variable or the register.
 */
#include <gtest/gtest.h>

#include "hw/register_access.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace {

class RegisterAccess : public ::testing::Test {
  protected:
    // The order of these members matters: the harness takes the camera's address and the device
    // pointer comes from the harness, and members are initialized in the order of declaration.
    sim::SimulatedCamera camera{sim::ImageSource::kOv7620};
    testing_support::DriverHarness harness{&camera};
    DeviceContext* device = harness.Context();
};

TEST_F(RegisterAccess, DataStageWriteSendsFirstWordAsValueAndRestLittleEndian) {
    camera.ClearTransfers();
    const USHORT words[4] = {0x8208, 0x0820, 0x2082, 0x001D};
    // The 6 is the register, not a length. Of the four words, 0x8208 becomes the value and the
    // other three make six data bytes, 0x0820 going out as 20 08.
    EXPECT_TRUE(WriteRegisterData(device, 6, words));
    ASSERT_EQ(camera.Transfers().size(), 1u);
    const sim::ControlTransferRecord& sent = camera.Transfers()[0];
    EXPECT_FALSE(sent.deviceToHost);
    EXPECT_EQ(sent.request, 0);
    EXPECT_EQ(sent.index, 6);
    EXPECT_EQ(sent.value, 0x8208);
    EXPECT_EQ(sent.data, (std::vector<std::uint8_t>{0x20, 0x08, 0x82, 0x20, 0x1D, 0x00}));
}

TEST_F(RegisterAccess, WriteThenReadRoundTrip) {
    camera.ClearTransfers();
    EXPECT_TRUE(WriteRegister(device, 0x39, 0xBEEF));
    EXPECT_EQ(camera.Register(0x39), 0xBEEF);
    USHORT value = 0;
    EXPECT_TRUE(ReadRegister(device, 0x39, &value));
    EXPECT_EQ(value, 0xBEEF);
    ASSERT_EQ(camera.Transfers().size(), 2u);
    EXPECT_TRUE(camera.Transfers()[0].data.empty());  // no data stage on a plain write
    EXPECT_TRUE(camera.Transfers()[1].deviceToHost);
    EXPECT_EQ(camera.Transfers()[1].request, 1);
    EXPECT_EQ(camera.Transfers()[1].value, 0);
}

TEST_F(RegisterAccess, FailedTransferGivesFalseFromEachPrimitive) {
    camera.SetRegister(0x20, 0x1234);
    // This fault stays in force until ClearFaults, so both the read and the write below meet it.
    camera.FailRegister(0x20);
    USHORT value = 0x5555;
    const USHORT words[4] = {1, 2, 3, 4};
    EXPECT_FALSE(ReadRegister(device, 0x20, &value));
    EXPECT_EQ(value, 0x5555);  // untouched
    EXPECT_FALSE(WriteRegister(device, 0x20, 0x0001));
    EXPECT_EQ(camera.Register(0x20), 0x1234);
    camera.ClearFaults();
    // This fault hits a single transfer, so repeating the same write succeeds.
    camera.FailNthTransfer(1);
    EXPECT_FALSE(WriteRegisterData(device, 6, words));
    EXPECT_TRUE(WriteRegisterData(device, 6, words));
    // The bridge stalls registers past 0x7F.
    EXPECT_FALSE(WriteRegister(device, 0x80, 0));
    EXPECT_FALSE(ReadRegister(device, 0x80, &value));
}

}  // namespace

/*
 * Exercises the two ways the driver talks on the camera's serial bus, judged by the recorded USB
 * transfers and by what arrives in the simulated chips. The waveform port packs a whole bus byte
 * into one write of register 6. The software port moves the clock and data lines step by step
 * through register 1, whose bit 5 it clears for the transaction and then puts back. Building the
 * harness already causes traffic, so tests that count or index transfers call ClearTransfers
 * first.
 */
#include <cstdio>
#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include "hw/software_port.h"
#include "hw/waveform_port.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace {

using sim::ImageSource;
using sim::SimulatedCamera;

struct WaveformCase {
    UCHAR byte;
    WaveformPosition position;
    // The first word travels as the value of the control transfer, the other three as its six data
    // bytes, low byte first.
    USHORT words[4];
};

void PrintTo(const WaveformCase& c, std::ostream* os) {
    *os << "byte " << int(c.byte) << " position " << c.position;
}

std::string WaveformCaseName(const ::testing::TestParamInfo<WaveformCase>& info) {
    // Indexed by the WaveformPosition value, so the order has to follow the enum. GoogleTest
    // accepts only letters, digits and underscores in such names; byte 0x42 sent first becomes
    // Byte42First.
    static const char* const kPositions[] = {"Middle", "Last", "First"};
    char name[32];
    std::snprintf(name, sizeof(name), "Byte%02X%s", info.param.byte,
                  kPositions[info.param.position]);
    return name;
}

class WaveformWords : public ::testing::TestWithParam<WaveformCase> {};

TEST_P(WaveformWords, SentAsOneRegisterSixWrite) {
    const WaveformCase& c = GetParam();
    SimulatedCamera camera(ImageSource::kNone);
    testing_support::DriverHarness harness(&camera);
    camera.ClearTransfers();
    WaveformSendByte(harness.Context(), c.byte, c.position);
    ASSERT_EQ(camera.Transfers().size(), 1u);
    const sim::ControlTransferRecord& sent = camera.Transfers()[0];
    EXPECT_EQ(sent.index, 6);
    ASSERT_EQ(sent.data.size(), 6u);
    // For byte 0x42 sent first, the value is 0x482F and the data bytes are 87 20 08 D2 21 1D,
    // which join up to 0x2087, 0xD208 and 0x1D21.
    const USHORT words[4] = {sent.value, static_cast<USHORT>(sent.data[0] | sent.data[1] << 8),
                             static_cast<USHORT>(sent.data[2] | sent.data[3] << 8),
                             static_cast<USHORT>(sent.data[4] | sent.data[5] << 8)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(words[i], c.words[i]) << "word " << i;
    }
}

// Bits go out most significant first: compared with 0x00 sent last, 0x80 changes just the first
// word and 0x01 just the third. Middle and Last differ in the high byte of the fourth word, 0x00
// against 0xFE. First begins with the low byte 0x2F, the one WaveformSendStart sends alone.
INSTANTIATE_TEST_SUITE_P(
    Examples, WaveformWords,
    ::testing::Values(WaveformCase{0x00, WaveformMiddle, {0x8208, 0x0820, 0x2082, 0x001D}},
                      WaveformCase{0x00, WaveformLast, {0x8208, 0x0820, 0x2082, 0xFE1D}},
                      WaveformCase{0x42, WaveformFirst, {0x482F, 0x2087, 0xD208, 0x1D21}},
                      WaveformCase{0x48, WaveformFirst, {0x482F, 0x2087, 0x821D, 0x1D20}},
                      WaveformCase{0xFF, WaveformMiddle, {0xD75D, 0x5D75, 0x75D7, 0x001D}},
                      WaveformCase{0x01, WaveformLast, {0x8208, 0x0820, 0x7482, 0xFE1D}},
                      WaveformCase{0x80, WaveformLast, {0x821D, 0x0820, 0x2082, 0xFE1D}}),
    WaveformCaseName);

TEST(WaveformPort, StartWaveformAndWriteCounts) {
    SimulatedCamera camera(ImageSource::kNone);
    testing_support::DriverHarness harness(&camera);
    DeviceContext* device = harness.Context();
    camera.ClearTransfers();
    WaveformSendStart(device);
    ASSERT_EQ(camera.Transfers().size(), 1u);
    EXPECT_EQ(camera.Transfers()[0].value, 0x002F);
    EXPECT_EQ(camera.Transfers()[0].data, std::vector<std::uint8_t>(6, 0));

    camera.ClearTransfers();
    const UCHAR one = 0x43;
    EXPECT_TRUE(WaveformWrite(device, 0x88, &one, 1));
    EXPECT_EQ(camera.Transfers().size(), 2u);  // address First, data Last
    camera.ClearTransfers();
    // An empty or null payload is refused before anything is sent, so not even the address byte
    // goes out.
    EXPECT_FALSE(WaveformWrite(device, 0x88, &one, 0));
    EXPECT_FALSE(WaveformWrite(device, 0x88, nullptr, 1));
    EXPECT_TRUE(camera.Transfers().empty());
}

// Each device writer reaches the chip at its own address and nothing else on the bus.
struct WriterCase {
    const char* name;
    ImageSource source;
    DeviceRegisterWriter writer;
    std::uint8_t address;
    // Transfers for one register write. Three fits one each for the address, register and value
    // bytes; the HEI writers take one more.
    ULONG transfers;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceWriters : public ::testing::TestWithParam<WriterCase> {};

TEST_P(DeviceWriters, WriteLandsInTheChipsRegister) {
    const WriterCase& c = GetParam();
    SimulatedCamera camera(c.source);
    testing_support::DriverHarness harness(&camera);
    camera.ClearTransfers();
    EXPECT_TRUE(c.writer(harness.Context(), 0x77, 0xFF));
    EXPECT_TRUE(c.writer(harness.Context(), 0x10, 0x5A));
    // The test makes two register writes, so 6 transfers are expected, or 8 for HEI.
    EXPECT_EQ(camera.Transfers().size(), 2 * c.transfers);
    const sim::BusChip* chip = camera.Chip(c.address);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->Register(0x77), 0xFF);
    EXPECT_EQ(chip->Register(0x10), 0x5A);
    using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    EXPECT_EQ(chip->Writes(), (Writes{{0x77, 0xFF}, {0x10, 0x5A}}));
    // This matters for the HEI camera, where both chips share the bus and a write to one must not
    // reach the other. The null check passes over chips that the camera lacks.
    for (std::uint8_t other : {sim::kHeiAddressA, sim::kHeiAddressB}) {
        if (other != c.address && camera.Chip(other) != nullptr) {
            EXPECT_TRUE(camera.Chip(other)->Writes().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DeviceWriters,
    ::testing::Values(WriterCase{"Saa7111", ImageSource::kSaa7111, WriteSaa7111Register, 0x48, 3},
                      WriterCase{"Ov7620", ImageSource::kOv7620, WriteOv7620Register, 0x42, 3},
                      WriterCase{"Sanyo", ImageSource::kSanyo, WriteSanyoRegister, 0x78, 3},
                      WriterCase{"HeiA", ImageSource::kHei, WriteHeiRegisterA, 0x22, 4},
                      WriterCase{"HeiB", ImageSource::kHei, WriteHeiRegisterB, 0x40, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaveformPort, SensorWriterFollowsTheKindAndSkipsHei) {
    SimulatedCamera ov(ImageSource::kOv7620);
    testing_support::DriverHarness ovHarness(&ov);
    EXPECT_TRUE(WriteSensorRegister(ovHarness.Context(), 0x2D, 0x95));
    EXPECT_EQ(ov.Chip(sim::kOv7620Address)->Register(0x2D), 0x95);

    SimulatedCamera hei(ImageSource::kHei);
    testing_support::DriverHarness heiHarness(&hei);
    hei.ClearTransfers();
    // The call returns TRUE although nothing is sent, so the result does not tell a caller that a
    // register was written.
    EXPECT_TRUE(WriteSensorRegister(heiHarness.Context(), 0x2D, 0x95));
    EXPECT_TRUE(hei.Transfers().empty());
}

// Members are built in the order declared, and each later one depends on an earlier one: the
// harness on the camera, the device on the harness. Reordering them would use objects that do not
// exist yet.
class SoftwarePort : public ::testing::Test {
  protected:
    SimulatedCamera camera{ImageSource::kSaa7111, true};
    testing_support::DriverHarness harness{&camera};
    DeviceContext* device = harness.Context();
    sim::BusChip* decoder = camera.Chip(sim::kSaa7111Address);
};

TEST_F(SoftwarePort, ReadReturnsTheChipsRegisters) {
    for (int r = 0; r < 256; ++r) {
        // Multiplying by 7 modulo 256 gives 256 different values, so a read from the wrong
        // register cannot match by chance. Registers 0xFE, 0xFF, 0x00 and 0x01 hold 0xF5, 0xFC,
        // 0x03 and 0x0A.
        decoder->SetRegister(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r * 7 + 3));
    }
    const UCHAR sub = 0x02;
    UCHAR value = 0;
    EXPECT_TRUE(SerialBusRead(device, 0x48, &value, 1, &sub, 1));
    EXPECT_EQ(value, decoder->Register(0x02));
    // Several bytes: the chip's pointer moves on after each acknowledged byte.
    const UCHAR from = 0xFE;
    UCHAR values[4] = {};
    // Starting at 0xFE, four bytes also cover the wrap of the chip's pointer from 0xFF to 0x00.
    EXPECT_TRUE(SerialBusRead(device, 0x48, values, 4, &from, 1));
    EXPECT_EQ(values[0], decoder->Register(0xFE));
    EXPECT_EQ(values[1], decoder->Register(0xFF));
    EXPECT_EQ(values[2], decoder->Register(0x00));
    EXPECT_EQ(values[3], decoder->Register(0x01));
    // A device that does not answer reads as all ones.
    EXPECT_TRUE(SerialBusRead(device, 0x5A, values, 1, &sub, 1));
    // The read still returned TRUE, so a caller cannot tell a missing device from registers that
    // hold 0xFF.
    EXPECT_EQ(values[0], 0xFF);
    EXPECT_FALSE(SerialBusRead(device, 0x48, values, 0, &sub, 1));
    EXPECT_FALSE(SerialBusRead(device, 0x48, nullptr, 1, &sub, 1));
}

TEST_F(SoftwarePort, WritesReachSubAddressedAndDirectChips) {
    const UCHAR input[2] = {0x02, 0xC5};
    EXPECT_TRUE(SerialBusWrite(device, 0x48, input, 2));
    EXPECT_EQ(decoder->Register(0x02), 0xC5);
    // The tuner takes no register number: all four bytes are data and are stored from position 0.
    const UCHAR tuner[4] = {0x0B, 0x5C, 0x8E, 0x01};
    EXPECT_TRUE(SerialBusWrite(device, 0xC2, tuner, 4));
    const sim::BusChip* chip = camera.Chip(sim::kTunerAddress);
    EXPECT_EQ(0, std::memcmp(chip->Registers(), tuner, 4));
    // And the waveform port still works after the software port has had the bus.
    WriteSaa7111Register(device, 0x0A, 0x99);
    EXPECT_EQ(decoder->Register(0x0A), 0x99);
}

TEST_F(SoftwarePort, RegisterOneBitFiveIsRestoredAsFound) {
    const UCHAR data[2] = {0x0A, 0x80};
    for (bool wasSet : {false, true}) {
        SCOPED_TRACE(wasSet);
        // The two start values differ in bit 5 alone.
        const USHORT start = wasSet ? 0x0033 : 0x0013;
        camera.SetRegister(1, start);
        camera.ClearTransfers();
        SerialBusWrite(device, 0x48, data, 2);
        EXPECT_EQ(camera.Register(1) & 0x20, start & 0x20);
        EXPECT_EQ(decoder->Register(0x0A), 0x80);
        // Between the first and the last transfer no register-1 write carries bit 5.
        const auto& sent = camera.Transfers();
        ASSERT_GT(sent.size(), 4u);
        // The last two transfers are left out because they are the read and write that restore bit
        // 5.
        for (size_t i = 0; i + 2 < sent.size(); ++i) {
            if (!sent[i].deviceToHost && sent[i].index == 1) {
                EXPECT_EQ(sent[i].value & 0x20, 0) << "transfer " << i;
            }
        }
        // Clears the result of this pass, so the next one cannot succeed on a leftover 0x80.
        decoder->SetRegister(0x0A, 0);
    }
}

TEST_F(SoftwarePort, AbsentDeviceGetsEveryStep) {
    camera.SetRegister(1, 0x0033);
    camera.ClearTransfers();
    const UCHAR data[3] = {1, 2, 3};
    EXPECT_TRUE(SerialBusWrite(device, 0x5A, data, 3));
    // Note and clear bit 5, start, four bytes each with an acknowledge clock, stop, restore.
    const size_t lineChange = 2;
    // Three line changes for each of the eight bits, three more for the acknowledge clock and one
    // read of the data line: 48 + 6 + 1 = 55 transfers.
    const size_t byteWithAck = 24 * lineChange + 3 * lineChange + 1;
    // The sum is 2 + 8 + 220 + 6 + 2 = 238. A missing acknowledge therefore does not cut the
    // transaction short.
    EXPECT_EQ(camera.Transfers().size(), 2 + 4 * lineChange + 4 * byteWithAck + 3 * lineChange + 2);
    EXPECT_EQ(camera.Register(1) & 0x23, 0x23);  // bus released, port handed back
}

TEST_F(SoftwarePort, FailedTransferEndsOnlyItsByte) {
    // Fail one transfer inside the address byte: the rest of the transaction still runs, but the
    // chip never heard its whole address.
    const UCHAR data[2] = {0x0C, 0x42};
    camera.SetRegister(1, 0x0033);
    const std::uint8_t powerOn = decoder->Register(0x0C);
    // Transfer 15: two to note and clear bit 5, eight for the start, then the fifth of the address
    // byte, which falls within its first bit.
    camera.FailNthTransfer(2 + 4 * 2 + 5);
    // The result is TRUE even though the chip was never reached, unlike the line primitives below,
    // which do report a failed transfer.
    EXPECT_TRUE(SerialBusWrite(device, 0x48, data, 2));
    EXPECT_EQ(decoder->Register(0x0C), powerOn);
    EXPECT_EQ(camera.Register(1) & 0x20, 0x20);  // restored at the end
    // The line primitives report the failure.
    camera.FailNthTransfer(1);
    EXPECT_FALSE(SoftSetClock(device, TRUE));
    // A line change is a read of register 1 followed by a write. Failing the second transfer
    // covers the write half, where the clock check above covered the read.
    camera.FailNthTransfer(2);
    EXPECT_FALSE(SoftSetData(device, TRUE));
    camera.FailNthTransfer(1);
    BOOLEAN level = FALSE;
    EXPECT_FALSE(SoftReadData(device, &level));
    camera.FailNthTransfer(3);
    EXPECT_FALSE(SoftWriteByte(device, 0xAA));
    camera.ClearFaults();
    // A later transaction is whole again.
    EXPECT_TRUE(SerialBusWrite(device, 0x48, data, 2));
    EXPECT_EQ(decoder->Register(0x0C), 0x42);
}

}  // namespace

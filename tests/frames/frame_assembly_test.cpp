// Packet sequences through the camera class's frame assembly and the driver's packet and raw-frame
// callbacks ("TJPG"): what is kept, what is dropped, and packets that come without their bytes.
#include <vector>

#include <gtest/gtest.h>

#include "frames/jpeg_table_data.h"
#include "support/driver_harness.h"

namespace {

using Bytes = std::vector<UCHAR>;

struct Packet {
    Bytes bytes;
    bool withoutBuffer;  // the length arrives with a null buffer
    ULONG length;        // used when withoutBuffer
    LONG status;
};

struct AssemblyCase {
    const char* name;
    // Room for the camera's bytes alone; appBuffer also has to hold the inserted tables.
    ULONG rawCapacity;
    ULONG appBuffer;
    std::vector<Packet> packets;
    Bytes expected;  // the frame's camera bytes (tables are inserted after its first two); empty: 0
};

const Packet kStart{{0xFF, 0xD8, 0x01, 0x02}, false, 0, 0};
const Packet kMiddle{{0x03, 0x04}, false, 0, 0};
const Bytes kFrame{0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04};
// Exactly the finished size: the 6 bytes of kFrame plus the inserted tables. One byte less is a
// dropped case below.
constexpr ULONG kApp = 6 + kInsertedTableBytes;

class FrameAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(FrameAssembly, KeepsTheFrameOrDropsItWhole) {
    const AssemblyCase& c = GetParam();
    testing_support::DriverHarness harness;
    harness.SetCompressedFormat(FOURCC_TJPG, 320, 240, 12);
    std::vector<Bytes> delivered;
    ASSERT_EQ(harness.Camera().StartFrameAssembly(c.rawCapacity, c.appBuffer,
                                                  [&](const UCHAR* data, ULONG bytes, NTSTATUS) {
                                                      // Copies the bytes during the callback, so the
                                                      // checks do not depend on the buffer afterwards.
                                                      delivered.emplace_back(data, data + bytes);
                                                  }),
              STATUS_SUCCESS);
    for (const Packet& packet : c.packets) {
        harness.Camera().SubmitIsoPacket(
            packet.withoutBuffer ? nullptr : packet.bytes.data(),
            packet.withoutBuffer ? packet.length : static_cast<ULONG>(packet.bytes.size()),
            packet.status);
    }
    // A second start packet closes the frame under test and brings about its delivery. The frame
    // it opens itself stays unfinished, so exactly one delivery is expected.
    harness.Camera().SubmitIsoPacket(kStart.bytes.data(), static_cast<ULONG>(kStart.bytes.size()),
                                     0);
    ASSERT_EQ(delivered.size(), 1u);
    // A dropped frame is still delivered, but with no bytes, so the count above is 1 in these
    // cases too.
    if (c.expected.empty()) {
        EXPECT_TRUE(delivered[0].empty());
        return;
    }
    ASSERT_EQ(delivered[0].size(), c.expected.size() + kInsertedTableBytes);
    // Checks the camera's bytes on both sides of the inserted tables; the tables themselves are
    // skipped here.
    EXPECT_TRUE(Bytes(delivered[0].begin(), delivered[0].begin() + 2) ==
                Bytes(c.expected.begin(), c.expected.begin() + 2));
    EXPECT_TRUE(Bytes(delivered[0].begin() + 2 + kInsertedTableBytes, delivered[0].end()) ==
                Bytes(c.expected.begin() + 2, c.expected.end()));
}

// The two limits are tried separately: kFrame has 6 bytes, so a raw capacity of 5 drops it, and so
// does an application buffer of kApp - 1. Packets with a null buffer, even with length 5, or with
// status -1 add nothing but leave the frame intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAssembly,
    ::testing::Values(
        AssemblyCase{"Plain", 64, kApp, {kStart, kMiddle}, kFrame},
        AssemblyCase{
            "EmptyPacketWithoutBuffer", 64, kApp, {kStart, {{}, true, 0, 0}, kMiddle}, kFrame},
        AssemblyCase{
            "LengthWithoutBufferIsIgnored", 64, kApp, {kStart, {{}, true, 5, 0}, kMiddle}, kFrame},
        AssemblyCase{
            "ErrorPacketIsNotKept", 64, kApp, {kStart, {{9, 9}, false, 0, -1}, kMiddle}, kFrame},
        AssemblyCase{"FrameLongerThanRawBuffer", 5, kApp, {kStart, kMiddle}, {}},
        AssemblyCase{"ApplicationBufferOneShort", 64, kApp - 1, {kStart, kMiddle}, {}},
        AssemblyCase{"ApplicationBufferEmpty", 64, 0, {kStart, kMiddle}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Feeds hand-built packets to the frame callbacks and checks how they find frame boundaries and
 * count bytes. With compression on, a packet that opens with FF D8 ends the running frame, and its
 * length goes into the device context's firstPacketLength instead of the running byteCount. The
 * new-frame callbacks then start the next frame's count from that stored length, so the packet
 * callback has to run before them.
 */
#include <vector>

#include <gtest/gtest.h>

#include "frames/frame_callbacks.h"

namespace {

struct PacketCase {
    const char* name;
    std::vector<UCHAR> data;
    LONG status;
    bool compressionOn;
    bool withFrame;
    ULONG expectReturn;
    bool expectStart;
    ULONG expectCount;  // byteCount afterwards, starting from 100
};

class PacketProcessing : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketProcessing, BoundariesAndCounts) {
    const PacketCase& c = GetParam();
    DeviceContext device{};
    device.compressionControl = c.compressionOn ? 0x0013 : 0x0011;
    device.firstPacketLength = 7;
    FrameContext frame{100};
    USBD_ISO_PACKET_DESCRIPTOR packet{0, static_cast<ULONG>(c.data.size()), c.status};
    BOOLEAN complete = FALSE;
    // Nonzero seeds make the zero checks below prove that the callback writes both outputs, even
    // for an empty or failed packet.
    ULONG flag = 99, offset = 99;
    std::vector<UCHAR> data = c.data;
    ULONG kept = CamProcessUSBPacketEx(nullptr, &device, c.withFrame ? &frame : nullptr, nullptr,
                                       nullptr, &packet, data.data(), &complete, &flag, &offset);
    EXPECT_EQ(kept, c.expectReturn);
    EXPECT_EQ(complete != FALSE, c.expectStart);
    EXPECT_EQ(frame.byteCount, c.expectCount);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(device.firstPacketLength, c.expectStart ? c.data.size() : 7u);
}

// A start packet is returned in full but leaves byteCount at 100, because its bytes belong to the
// next frame. FF D8 one byte further in is plain data, so the count becomes 100 + 4 = 104. A
// packet with an error status returns 0 and counts nothing, although it opens with FF D8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketProcessing,
    ::testing::Values(
        PacketCase{"StartOfImage", {0xFF, 0xD8, 0xFF, 0xC0}, 0, true, true, 4, true, 100},
        PacketCase{"StartOfImageWithoutFrame", {0xFF, 0xD8}, 0, true, false, 2, true, 100},
        PacketCase{"MarkerFurtherIn", {0x00, 0xFF, 0xD8, 0x01}, 0, true, true, 4, false, 104},
        PacketCase{"OneByte", {0xFF}, 0, true, true, 1, false, 101},
        PacketCase{"Empty", {}, 0, true, true, 0, false, 100},
        PacketCase{"UsbError", {0xFF, 0xD8, 1}, -1, true, true, 0, false, 100},
        PacketCase{"DataWithoutFrame", {1, 2, 3}, 0, true, false, 3, false, 100},
        PacketCase{"CompressionOffNeverStarts", {0xFF, 0xD8, 1}, 0, false, true, 3, false, 103}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketProcessing, NewFrameStartsCountAtItsFirstPacketAcrossFrames) {
    DeviceContext device{};
    device.compressionControl = 0x0013;
    std::vector<UCHAR> start(300, 0x11);
    start[0] = 0xFF;
    start[1] = 0xD8;
    USBD_ISO_PACKET_DESCRIPTOR packet{0, 300, 0};
    BOOLEAN complete = FALSE;
    BOOLEAN still = TRUE;
    FrameContext frame{555};
    CamProcessUSBPacket(nullptr, &device, &frame, nullptr, nullptr, &packet, start.data(), &complete, &still);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(still);
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // two closures have different types and the list would not compile.
    for (auto newFrame : {+[](DeviceContext* d, FrameContext* f) { CamNewVideoFrameEx(d, f, 0, nullptr); },
                          +[](DeviceContext* d, FrameContext* f) { CamNewVideoFrame(d, f); }}) {
        // The stale 12345 has to be replaced, not added to.
        FrameContext next{12345};
        newFrame(&device, &next);
        EXPECT_EQ(next.byteCount, 300u);
    }
    // The length of the last frame-starting packet is kept until another one arrives.
    std::vector<UCHAR> middle(50, 0x22);
    packet.Length = 50;
    ULONG flag, offset;
    CamProcessUSBPacketEx(nullptr, &device, &frame, nullptr, nullptr, &packet, middle.data(), &complete, &flag, &offset);
    EXPECT_EQ(device.firstPacketLength, 300u);
}

}  // namespace

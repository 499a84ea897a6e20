// A real client's view: camera frames cut into isochronous packets, assembled by the camera class,
// completed by the pass-through, and decoded by libjpeg-turbo.
#include <vector>

#include <gtest/gtest.h>

#include "frames/jpeg_table_data.h"
#include "platform/kernel/pool.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"
#include "support/driver_harness.h"
#include "sim/libjpeg_support.h"

namespace {

// An empty optional means that the stream could not be decoded, so callers test it before they
// dereference.
std::optional<sim::Picture> DecodeToRgb(const std::vector<UCHAR>& jpeg) {
    return sim::DecodeJpegToRgb(jpeg.data(), jpeg.size());
}

struct OracleCase {
    ULONG qualityIndex;
    int width;
    int height;
    unsigned restartInterval;
};

class PassThroughOracle : public ::testing::TestWithParam<OracleCase> {};

// The reference is the same picture encoded with the same tables and options but with its tables
// left in the stream. Any pixel difference therefore comes from the assembly or from the inserted
// tables, not from JPEG loss.
TEST_P(PassThroughOracle, DecodesToTheSamePictureAsTheFrameWithItsTables) {
    const OracleCase& c = GetParam();
    testing_support::DriverHarness harness;
    harness.SetCompressedFormat(FOURCC_TJPG, c.width, c.height, 12);
    harness.Context()->settings->qualityIndex = c.qualityIndex;

    const sim::Picture picture = sim::MakeTestPicture(c.width, c.height);
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(c.width, c.height);
    options.restartInterval = c.restartInterval;
    // The encoder quantizes with the row that the driver is told to insert; with another row the
    // output would still decode, but to wrong pixel values.
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[c.qualityIndex]);
    const auto frame = sim::EncodeCameraFrame(picture, tables, options);
    options.keepTables = true;
    const auto complete = sim::EncodeCameraFrame(picture, tables, options);
    ASSERT_FALSE(frame.empty());

    std::vector<std::vector<UCHAR>> delivered;
    // Sized as 12 bits per pixel plus room for the tables: 320x240 gives 115200 bytes before
    // kInsertedTableBytes is added.
    const ULONG appBuffer = c.width * c.height * 3 / 2 + kInsertedTableBytes;
    // The callback copies each frame into its own vector, so both can be compared after all
    // packets have been submitted.
    ASSERT_EQ(harness.Camera().StartFrameAssembly(static_cast<ULONG>(frame.size()) + 1024, appBuffer,
                                                  [&](const UCHAR* data, ULONG bytes, NTSTATUS status) {
                                                      EXPECT_EQ(status, STATUS_SUCCESS);
                                                      delivered.emplace_back(data, data + bytes);
                                                  }),
              STATUS_SUCCESS);
    const auto packets = sim::SplitIntoPackets(frame, 959);
    // Two frames back to back, then the start of a third to complete the second.
    for (int repeat = 0; repeat < 2; ++repeat) {
        for (const auto& packet : packets) {
            harness.Camera().SubmitIsoPacket(packet.data(), static_cast<ULONG>(packet.size()), 0);
        }
    }
    // A frame is delivered only when the next one begins, so without this packet just one of the
    // two would have arrived.
    harness.Camera().SubmitIsoPacket(packets[0].data(), static_cast<ULONG>(packets[0].size()), 0);

    ASSERT_EQ(delivered.size(), 2u);
    for (const auto& output : delivered) {
        // The growth of 570 bytes is 138 of quantization tables plus 432 of Huffman tables.
        ASSERT_EQ(output.size(), frame.size() + 570);
        const auto ours = DecodeToRgb(output);
        const auto reference = DecodeToRgb(complete);
        ASSERT_TRUE(ours.has_value());
        ASSERT_TRUE(reference.has_value());
        EXPECT_EQ(ours->width, c.width);
        EXPECT_EQ(ours->height, c.height);
        EXPECT_TRUE(ours->rgb == reference->rgb);
    }
}

// The cases vary the table row and the picture size together; one of them also sets a restart
// interval of 4, which puts restart markers into the scan data.
INSTANTIATE_TEST_SUITE_P(QualityRows, PassThroughOracle,
                         ::testing::Values(OracleCase{0, 320, 240, 0}, OracleCase{1, 176, 144, 0},
                                           OracleCase{3, 640, 480, 0}, OracleCase{4, 352, 288, 0},
                                           OracleCase{3, 320, 240, 4}, OracleCase{4, 160, 120, 0}));

TEST(PassThroughOracle, UncompletedFrameDoesNotDecode) {
    // Without the inserted tables the camera's frame is not a decodable stream.
    const sim::Picture picture = sim::MakeTestPicture(320, 240);
    const auto frame = sim::EncodeCameraFrame(picture, sim::TablesFromDqtRow(QualityDqtBlocks[3]), {});
    EXPECT_FALSE(DecodeToRgb(frame).has_value());
}

TEST(DeviceLifetime, LeavesNoLivePoolAllocation) {
    // The pool counters cover the whole process, so the test compares with a starting value
    // instead of with zero.
    const size_t before = pool::GetStats().liveBlocks;
    {
        testing_support::DriverHarness harness;
        harness.SetCompressedFormat(FOURCC_TJPG, 320, 240, 12);
        ASSERT_EQ(harness.Camera().StartFrameAssembly(4096, 4096, nullptr), STATUS_SUCCESS);
        // Shows that the harness really holds pool memory at this point; otherwise the equality
        // after the scope would prove nothing. The harness is destroyed at the closing brace,
        // before the count is read again.
        EXPECT_GT(pool::GetStats().liveBlocks, before);
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, before);
}

}  // namespace

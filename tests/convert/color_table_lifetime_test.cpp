// The colour tables across stream set-ups and releases: built for the RGB format being set up,
// reused when they exist, and released only with the RGB format of their own bit count.
#include <gtest/gtest.h>

#include "capture/capture_format.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_video.h"

namespace {

class ColorTableLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        InitializeDeviceState(&device_);
        sensor_.kind = SensorKindOv7620;
        sensor_.fullFrames = 1;
        sensor_.captureControl = 0x30A0;
        device_.sensorInfo = &sensor_;
        live_ = pool::GetStats().liveBlocks;
    }

    void Prepare(ULONG compression, USHORT bitCount) {
        const KS_BITMAPINFOHEADER header{
            40, 320, 240, 1, bitCount, compression, 320u * 240 * bitCount / 8, 0, 0, 0, 0};
        ASSERT_EQ(PrepareCaptureFormat(&device_, &header), STATUS_SUCCESS);
    }

    bool HasTermTables() const {
        return device_.yTable != nullptr && device_.vToRedTable != nullptr &&
               device_.uToBlueTable != nullptr && device_.uToGreenTable != nullptr &&
               device_.vToGreenTable != nullptr;
    }

    SensorInfo sensor_{};
    DeviceContext device_{};
    size_t live_ = 0;
};

TEST_F(ColorTableLifetime, EachReleaseFreesOnlyTheTablesOfItsOwnFormat) {
    Prepare(KS_BI_RGB, 16);
    const USHORT* rgb555 = device_.rgb555Table;
    ASSERT_NE(rgb555, nullptr);
    EXPECT_FALSE(HasTermTables());

    Prepare(KS_BI_RGB, 24);  // a second allocation without a release in between
    EXPECT_TRUE(HasTermTables());
    EXPECT_EQ(device_.rgb555Table, rgb555);

    ReleaseCaptureFormat(&device_);  // an RGB24 stream leaves the RGB555 table alone
    EXPECT_EQ(device_.yTable, nullptr);
    EXPECT_EQ(device_.vToGreenTable, nullptr);
    EXPECT_EQ(device_.rgb555Table, rgb555);

    Prepare(FOURCC_I420, 12);
    ReleaseCaptureFormat(&device_);  // not RGB: no table is touched
    EXPECT_EQ(device_.rgb555Table, rgb555);

    Prepare(KS_BI_RGB, 16);  // the existing table is used as it is
    EXPECT_EQ(device_.rgb555Table, rgb555);
    ReleaseCaptureFormat(&device_);
    EXPECT_EQ(device_.rgb555Table, nullptr);
    EXPECT_EQ(device_.decodeBuffer, nullptr);
    EXPECT_EQ(pool::GetStats().liveBlocks, live_);
}

}  // namespace

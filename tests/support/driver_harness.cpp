/*
 * Loads the driver, then creates and initializes one stream class device whose context tests can
 * read and alter.
 */
#include "support/driver_harness.h"

#include <gtest/gtest.h>

#include "driver/driver_entry.h"

namespace testing_support {

DriverHarness::DriverHarness(UsbCameraDevice* usb) {
    EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
    device_ = StreamClassDevice::Create(usb);
    EXPECT_NE(device_, nullptr);
    // A failed expectation does not end the constructor, so a null device has to be skipped here.
    if (device_ != nullptr) {
        EXPECT_EQ(device_->Initialize(), STATUS_SUCCESS);
    }
}

DriverHarness::~DriverHarness() = default;

void DriverHarness::SetCompressedFormat(ULONG compression, ULONG width, ULONG height,
                                        ULONG bitCount) {
    DeviceContext* context = Context();
    context->compression = compression;
    context->compressionControl = 0x0013;
    context->width = width;
    context->height = height;
    context->bitCount = bitCount;
    // Bytes from bits per pixel: 640x480 at 12 bits gives 460800.
    context->imageSize = width * height * bitCount / 8;
}

}  // namespace testing_support

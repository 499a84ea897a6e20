// A device brought up as the stream class and the camera class do, for tests of the driver.
#pragma once

#include <memory>

#include "driver/device_context.h"
#include "platform/ks/stream_class_device.h"

namespace testing_support {

class DriverHarness {
  public:
    // Loads the driver and initializes one device on `usb` (which may be null: no USB traffic).
    explicit DriverHarness(UsbCameraDevice* usb = nullptr);
    ~DriverHarness();

    DeviceContext* Context() const { return static_cast<DeviceContext*>(device_->DeviceContext()); }
    StreamClassDevice& Device() { return *device_; }
    usbcamd::CameraDevice& Camera() { return *device_->Camera(); }

    // Sets the format fields as a bandwidth allocation for a compressed capture would.
    void SetCompressedFormat(ULONG compression, ULONG width, ULONG height, ULONG bitCount);

  private:
    std::unique_ptr<StreamClassDevice> device_;
};

}  // namespace testing_support

// The stream class's side of one device: it owns the camera-class device and sends the device
// requests to the minidriver's request callback in the order the stream class uses.
#pragma once

#include <memory>

#include "platform/usbcamd/camera_device.h"

class StreamClassDevice {
public:
    // The minidriver must have registered (its load entry point has run). Null on failure.
    static std::unique_ptr<StreamClassDevice> Create(UsbCameraDevice* usb);
    ~StreamClassDevice();
    StreamClassDevice(const StreamClassDevice&) = delete;
    StreamClassDevice& operator=(const StreamClassDevice&) = delete;

    // SRB_INITIALIZE_DEVICE, then SRB_INITIALIZATION_COMPLETE. Returns the first failure.
    NTSTATUS Initialize();
    // Lets the camera class uninitialize the device, as it does when the device goes away.
    void Uninitialize();

    // Sends one device request; returns its final status. The request must be completed once.
    NTSTATUS SendDeviceRequest(HW_STREAM_REQUEST_BLOCK& srb);
    HW_STREAM_REQUEST_BLOCK MakeRequest(SRB_COMMAND command);

    PVOID DeviceContext() const { return camera_->DeviceContext(); }
    usbcamd::CameraDevice* Camera() const { return camera_; }
    DEVICE_OBJECT* ClassDeviceObject() { return &classDeviceObject_; }
    DEVICE_OBJECT* PhysicalDeviceObject() { return &physicalDeviceObject_; }

private:
    explicit StreamClassDevice(usbcamd::CameraDevice* camera) : camera_(camera) {}

    usbcamd::CameraDevice* camera_;
    DEVICE_OBJECT classDeviceObject_{};
    DEVICE_OBJECT physicalDeviceObject_{};
    bool initialized_ = false;
};

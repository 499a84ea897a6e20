// The camera class's own side of a device: the memory it owns for the minidriver, the callback
// tables the minidriver registered, and the assembly of isochronous packets into raw frames.
#pragma once

#include <functional>

#include "platform/usb/usb_camera_device.h"
#include "platform/usbcamd/usbcamd.h"

namespace usbcamd {

// What the minidriver's load entry point registered.
struct Registration {
    ULONG deviceContextSize;
    ULONG frameContextSize;
    PHW_RECEIVE_DEVICE_SRB receivePacket;
};
const Registration& Registered();

// Called with each completed application frame: its bytes and the count the driver returned.
using FrameSink = std::function<void(const UCHAR* frame, ULONG bytesReturned, NTSTATUS status)>;

class CameraDevice {
public:
    // Allocates the device extension with a zero-filled minidriver context of the registered
    // size. Null when the minidriver has not registered or memory is short.
    static CameraDevice* Create(UsbCameraDevice* usb);
    static void Destroy(CameraDevice* device);
    // The camera class finds its device from the minidriver context it handed out.
    static CameraDevice* FromDeviceContext(PVOID deviceContext);

    PVOID DeviceContext() const { return context_; }
    UsbCameraDevice* Usb() const { return usb_; }
    DEVICE_OBJECT* BusDeviceObject() { return &busDeviceObject_; }

    void SetCallbacks(const USBCAMD_DEVICE_DATA* table) { table1_ = table; }
    void SetCallbacks2(const USBCAMD_DEVICE_DATA2* table, ULONG flags) {
        table2_ = table;
        controlFlags_ = flags;
    }
    const USBCAMD_DEVICE_DATA* Callbacks() const { return table1_; }
    const USBCAMD_DEVICE_DATA2* Callbacks2() const { return table2_; }
    ULONG ControlFlags() const { return controlFlags_; }

    // Streaming: raw frames of up to rawFrameCapacity bytes (the size the driver reported) are
    // assembled from packets and processed into application buffers of appBufferSize bytes.
    NTSTATUS StartFrameAssembly(ULONG rawFrameCapacity, ULONG appBufferSize, FrameSink sink);
    void StopFrameAssembly();
    // One isochronous packet as it arrived, with its USBD status.
    void SubmitIsoPacket(const UCHAR* data, ULONG length, LONG usbdStatus);

    ULONG FramesCompleted() const { return framesCompleted_; }
    ULONG BytesDiscarded() const { return bytesDiscarded_; }

private:
    CameraDevice() = default;
    void CompleteFrame();

    UsbCameraDevice* usb_ = nullptr;
    PVOID context_ = nullptr;
    DEVICE_OBJECT busDeviceObject_{};
    const USBCAMD_DEVICE_DATA* table1_ = nullptr;
    const USBCAMD_DEVICE_DATA2* table2_ = nullptr;
    ULONG controlFlags_ = 0;

    PVOID frameContext_ = nullptr;
    UCHAR* rawFrame_ = nullptr;
    ULONG rawCapacity_ = 0;
    ULONG rawLength_ = 0;
    ULONG packetsInFrame_ = 0;
    bool inFrame_ = false;
    UCHAR* appBuffer_ = nullptr;
    ULONG appBufferSize_ = 0;
    FrameSink sink_;
    ULONG framesCompleted_ = 0;
    ULONG bytesDiscarded_ = 0;
};

}  // namespace usbcamd

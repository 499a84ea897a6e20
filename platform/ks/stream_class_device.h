// The stream class's side of one device: it owns the camera-class device, sends the device
// requests to the minidriver's request callback in the order the stream class uses, keeps the
// stream information the minidriver reported, and carries a kernel-streaming client's requests
// (intersections, stream opens, format and state changes, properties) to the minidriver.
//
// Client buffers come with their real sizes. A size the client claims inside a buffer (the
// FormatSize of a format or range) is checked against the bytes it passed before any request
// reaches the minidriver, which may then rely on it.
#pragma once

#include <memory>
#include <vector>

#include "platform/kernel/requestor_memory.h"
#include "platform/ks/frame_read.h"
#include "platform/usbcamd/camera_device.h"

// One published device property as a client sees it: where it lives, which directions it
// supports, the data size it needs and, for the controls that publish them, its range, stepping
// and default.
struct PublishedControl {
    GUID set;
    ULONG id;
    bool getSupported;
    bool setSupported;
    ULONG dataSize;
    bool hasRange;
    LONG minimum;
    LONG maximum;
    ULONG stepping;
    bool hasDefault;
    LONG defaultValue;
};

class StreamClassDevice {
  public:
    // The minidriver must have registered (its load entry point has run). Null on failure.
    // `instance` numbers the camera among its class: its driver key (where its settings live) is
    // the class key's subkey of that number, so each camera keeps settings of its own.
    static std::unique_ptr<StreamClassDevice> Create(UsbCameraDevice* usb, unsigned instance = 0);
    ~StreamClassDevice();
    StreamClassDevice(const StreamClassDevice&) = delete;
    StreamClassDevice& operator=(const StreamClassDevice&) = delete;

    // SRB_INITIALIZE_DEVICE, SRB_INITIALIZATION_COMPLETE, then SRB_GET_STREAM_INFO. Returns the
    // first failure.
    NTSTATUS Initialize();
    // Closes open streams and lets the camera class uninitialize the device, as it does when the
    // device goes away.
    void Uninitialize();

    // Sends one device request; returns its final status.
    NTSTATUS SendDeviceRequest(HW_STREAM_REQUEST_BLOCK& srb);
    HW_STREAM_REQUEST_BLOCK MakeRequest(SRB_COMMAND command);

    // Stream information as reported at SRB_GET_STREAM_INFO (kept by Initialize).
    NTSTATUS QueryStreamInfo();
    const HW_STREAM_HEADER& StreamHeader() const { return header_; }
    // Null for a stream number the minidriver did not report.
    const HW_STREAM_INFORMATION* StreamInfo(ULONG streamNumber) const;
    // The pin's video range of that subtype and frame size, or null.
    const KS_DATARANGE_VIDEO* FindVideoRange(ULONG streamNumber, const GUID& subtype, LONG width,
                                             LONG height) const;
    // The published device property item, or null.
    const KSPROPERTY_ITEM* FindDevicePropertyItem(const GUID& set, ULONG id) const;

    // Data intersection of the client's range (rangeBytes bytes at `range`) with a pin's ranges.
    // The minidriver sees a copy; the client's range is not changed.
    NTSTATUS IntersectDataRange(ULONG streamNumber, const void* range, size_t rangeBytes,
                                void* formatBuffer, ULONG formatBufferSize, ULONG* bytesReturned);

    // Opens a stream with a format; on success *stream is the stream object, valid until
    // CloseStream or the end of the device.
    NTSTATUS OpenStream(ULONG streamNumber, const void* format, size_t formatBytes,
                        HW_STREAM_OBJECT** stream);
    NTSTATUS CloseStream(HW_STREAM_OBJECT* stream);

    // Stream requests, through the stream object's control routine.
    NTSTATUS SendStreamRequest(HW_STREAM_OBJECT* stream, HW_STREAM_REQUEST_BLOCK& srb);
    NTSTATUS ProposeDataFormat(HW_STREAM_OBJECT* stream, const void* format, size_t formatBytes);
    NTSTATUS SetDataFormat(HW_STREAM_OBJECT* stream, const void* format, size_t formatBytes);
    NTSTATUS GetDataFormat(HW_STREAM_OBJECT* stream);
    NTSTATUS SetStreamState(HW_STREAM_OBJECT* stream, KSSTATE state);
    // Sends a read of one frame; it completes later (FrameRead::Wait), or at once when refused.
    NTSTATUS SubmitRead(HW_STREAM_OBJECT* stream, FrameRead& read);

    // Property requests, validated against the published tables first. `property` begins with a
    // KSPROPERTY; `data` receives (get) or supplies (set) the value; they may be one buffer.
    //
    // Refusals, before the minidriver sees anything: a set or id the tables do not publish,
    // STATUS_NOT_FOUND; a direction the item does not support, STATUS_NOT_SUPPORTED; a property
    // shorter than MinProperty or data shorter than MinData, STATUS_BUFFER_TOO_SMALL.
    // Gets flagged KSPROPERTY_TYPE_BASICSUPPORT or KSPROPERTY_TYPE_DEFAULTVALUES are answered
    // from the tables (property_support.h); a set flagged so is STATUS_INVALID_PARAMETER.
    //
    // `requestor` is the client's address space, in which the minidriver resolves addresses the
    // data carries; null stands for a client that has mapped nothing.
    NTSTATUS GetDeviceProperty(const void* property, ULONG propertyBytes, void* data,
                               ULONG dataBytes, ULONG* bytesReturned,
                               const RequestorAddressSpace* requestor = nullptr);
    NTSTATUS SetDeviceProperty(const void* property, ULONG propertyBytes, void* data,
                               ULONG dataBytes, ULONG* bytesReturned,
                               const RequestorAddressSpace* requestor = nullptr);
    // Every published device property, each set once (a set published twice is answered from
    // its first entry), in table order, with its range and default from basic-support and
    // default-value queries.
    std::vector<PublishedControl> ListPublishedControls();
    NTSTATUS GetStreamProperty(HW_STREAM_OBJECT* stream, const void* property, ULONG propertyBytes,
                               void* data, ULONG dataBytes, ULONG* bytesReturned);

    PVOID DeviceContext() const { return camera_->DeviceContext(); }
    usbcamd::CameraDevice* Camera() const { return camera_; }
    DEVICE_OBJECT* ClassDeviceObject() { return &classDeviceObject_; }
    DEVICE_OBJECT* PhysicalDeviceObject() { return &physicalDeviceObject_; }

  private:
    struct OpenedStream {
        HW_STREAM_OBJECT object;
    };

    StreamClassDevice(usbcamd::CameraDevice* camera, unsigned instance);
    NTSTATUS SendFormatRequest(HW_STREAM_OBJECT* stream, SRB_COMMAND command, const void* format,
                               size_t formatBytes);
    NTSTATUS PropertyRequest(SRB_COMMAND command, HW_STREAM_OBJECT* stream, const void* property,
                             ULONG propertyBytes, void* data, ULONG dataBytes, ULONG* bytesReturned,
                             const RequestorAddressSpace* requestor);
    bool IsOpen(const HW_STREAM_OBJECT* stream) const;

    usbcamd::CameraDevice* camera_;
    DEVICE_OBJECT classDeviceObject_{};
    DEVICE_OBJECT physicalDeviceObject_{};
    bool initialized_ = false;
    HW_STREAM_HEADER header_{};
    std::vector<HW_STREAM_INFORMATION> streamInfo_;
    std::vector<std::unique_ptr<OpenedStream>> openStreams_;
};

/*
 * Receives the stream class's requests and either answers them here or passes them to the camera
 * class. Each path ends in exactly one call of Complete or HandOver, never both, because either
 * one gives the request away. The camera class's receive routine serves two purposes: with FALSE
 * as its last argument it only yields the device context, with TRUE it takes the request over.
 */
#include <cstring>

#include "driver/callback_tables.h"
#include "driver/camera_class_interface.h"
#include "driver/device_context.h"
#include "driver/driver_entry.h"
#include "driver/format_matching.h"
#include "driver/select_property_sets.h"
#include "driver/stream_formats.h"
#include "driver/stream_requests.h"
#include "settings/property_requests.h"

namespace {

// The camera class handles the request and completes it.
void HandOver(HW_STREAM_REQUEST_BLOCK* srb) {
    USBCAMD_AdapterReceivePacket(srb, &CameraCallbackTable, nullptr, TRUE);
}

// Sets no status itself, so a caller with a result must store it in the request first. The request
// must not be touched afterwards.
void Complete(HW_STREAM_REQUEST_BLOCK* srb) {
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Fills the stream header and the entries that follow it. The count is bounded by the pins the
// driver has and by the buffer the stream class passed.
void ReportStreamInfo(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* device =
        static_cast<DeviceContext*>(USBCAMD_AdapterReceivePacket(srb, nullptr, nullptr, FALSE));
    HW_STREAM_DESCRIPTOR* descriptor = srb->CommandData.StreamBuffer;
    // The table copied below has kPinCount entries, so a larger streamCount would read past its
    // end.
    const ULONG streams = device->streamCount < kPinCount ? device->streamCount : kPinCount;
    // Measured from the start of the descriptor to the end of the last entry copied, so a buffer
    // of exactly this size is enough.
    const size_t needed = offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) +
                          static_cast<size_t>(streams) * sizeof(HW_STREAM_INFORMATION);
    if (descriptor == nullptr || srb->NumberOfBytesToTransfer < needed) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
        Complete(srb);
        return;
    }
    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = streams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    std::memcpy(descriptor->StreamInfo, StreamInformation, streams * sizeof(HW_STREAM_INFORMATION));
    // The choice depends on the sensor record, so detection must have filled it in for the
    // sensor's own properties to be published.
    header.DevicePropertiesArray = SelectPropertySets(device, &header.NumDevPropArrayEntries);
    HandOver(srb);
}

void OpenStream(HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_OBJECT* stream = srb->StreamObject;
    if (stream == nullptr) {
        srb->Status = STATUS_INVALID_PARAMETER;
        Complete(srb);
        return;
    }
    // The camera class keeps these and calls them before its own handling of each request.
    stream->ReceiveDataPacket = StreamRoutineToSlot(StreamDataRequest);
    stream->ReceiveControlPacket = StreamRoutineToSlot(StreamControlRequest);
    // The format must match a range of this stream's own pin. A stream number without ranges fails
    // here too, because PinRanges then gives null.
    if (FormatInFormats(srb->CommandData.OpenFormat, stream->StreamNumber)) {
        HandOver(srb);
        return;
    }
    srb->Status = STATUS_INVALID_PARAMETER;
    Complete(srb);
}

// Serves both gets and sets; isSet tells the handler which. The camera class is asked only for the
// device context, and the request is completed here.
void DeviceProperty(HW_STREAM_REQUEST_BLOCK* srb, BOOLEAN isSet) {
    DEVICE_OBJECT* busDeviceObject = nullptr;
    auto* device = static_cast<DeviceContext*>(
        USBCAMD_AdapterReceivePacket(srb, &CameraCallbackTable, &busDeviceObject, FALSE));
    HandleDevicePropertyRequest(device, srb, isSet);
    Complete(srb);
}

void InitializeDevice(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* device =
        static_cast<DeviceContext*>(USBCAMD_AdapterReceivePacket(srb, nullptr, nullptr, FALSE));
    const PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
    // Without configuration information both device objects keep their earlier values.
    // QueryCameraClassInterface later sends its request to classDeviceObject.
    if (config != nullptr) {
        device->classDeviceObject = config->ClassDeviceObject;
        device->physicalDeviceObject = config->RealPhysicalDeviceObject != nullptr
                                           ? config->RealPhysicalDeviceObject
                                           : config->PhysicalDeviceObject;
    }
    // This has to precede HandOver, so that the version 2 callbacks are registered before the
    // camera class starts on the initialization itself.
    USBCAMD_InitializeNewInterface(
        device, &CameraCallbackTable2, USBCAMD_VERSION_200,
        USBCAMD_CamControlFlag_AssociatedFormat | USBCAMD_CamControlFlag_EnableDeviceEvents);
    HandOver(srb);
}

}  // namespace

void ReceivePacket(HW_STREAM_REQUEST_BLOCK* srb) {
    switch (srb->Command) {
        case SRB_GET_STREAM_INFO:
            ReportStreamInfo(srb);
            break;
        case SRB_OPEN_STREAM:
            OpenStream(srb);
            break;
        case SRB_GET_DEVICE_PROPERTY:
            DeviceProperty(srb, FALSE);
            break;
        case SRB_SET_DEVICE_PROPERTY:
            DeviceProperty(srb, TRUE);
            break;
        case SRB_INITIALIZE_DEVICE:
            InitializeDevice(srb);
            break;
        case SRB_CHANGE_POWER_STATE:
        case SRB_UNINITIALIZE_DEVICE:
            // Completed with the status they arrived with; the camera class never sees them.
            Complete(srb);
            break;
        case SRB_GET_DATA_INTERSECTION:
            // DataIntersection has also set the byte count, which on a zero-sized buffer tells the
            // client how much to allocate.
            srb->Status = DataIntersection(srb);
            Complete(srb);
            break;
        case SRB_INITIALIZATION_COMPLETE:
            // Relies on InitializeDevice having stored the class device object during the earlier
            // initialization request.
            srb->Status = QueryCameraClassInterface(srb);
            Complete(srb);
            break;
        default:
            HandOver(srb);
            break;
    }
}

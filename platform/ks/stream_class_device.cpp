/*
 * Drives one camera's minidriver with request blocks and checks client input before it gets there.
 * Create builds the object, then Initialize runs the start-up requests and caches the reported
 * header and stream entries; the lookups, stream opens and property requests work from that cache,
 * which is empty until then. Device requests go through the registered callback, while requests on
 * an open stream go through the routines in its stream object. openStreams_ owns those objects and
 * is the list a stream pointer is checked against before use.
 */
#include "platform/ks/stream_class_device.h"

#include <cstring>

#include "platform/kernel/registry.h"
#include "platform/ks/property_support.h"

namespace {

// A client's format or range as the stream class captures it: the FormatSize it claims must lie
// within the bytes it passed. The copy is 8-byte aligned, as kernel-streaming records need.
bool CaptureFormat(const void* format, size_t bytes, std::vector<ULONGLONG>& copy) {
    // The fixed part has to be present before its FormatSize can be read.
    if (format == nullptr || bytes < sizeof(KSDATAFORMAT)) {
        return false;
    }
    // The header is copied out first because the client's pointer may not be aligned for a direct
    // read.
    KSDATAFORMAT header;
    std::memcpy(&header, format, sizeof(header));
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > bytes) {
        return false;
    }
    // The size is rounded up to whole 8-byte units: a FormatSize of 90 gives (90 + 7) / 8 = 12
    // units, or 96 bytes, and the last 6 stay zero. Client bytes beyond FormatSize are not copied.
    copy.assign((header.FormatSize + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
    std::memcpy(copy.data(), format, header.FormatSize);
    return true;
}

// The class device object passes interface queries down to the camera class and answers every
// other PnP request as unsupported (the status the request was sent with).
NTSTATUS ClassDeviceDispatch(DEVICE_OBJECT* self, IRP* irp) {
    auto* camera = static_cast<usbcamd::CameraDevice*>(self->Context);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (camera != nullptr && stack != nullptr && stack->MajorFunction == IRP_MJ_PNP &&
        stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        const NTSTATUS status = camera->AnswerInterfaceQuery(stack);
        // STATUS_NOT_SUPPORTED means the camera class did not answer, so the status already in the
        // IRP is kept.
        if (status != STATUS_NOT_SUPPORTED) {
            irp->IoStatus.Status = status;
        }
    }
    // The status is read before completion, since the IRP may no longer exist once
    // IoCompleteRequest has run.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, 0);
    return status;
}

}  // namespace

// Takes over the camera, which the destructor destroys. The registry binding is keyed by the
// address of physicalDeviceObject_, so it has to be removed before this object's memory goes away.
StreamClassDevice::StreamClassDevice(usbcamd::CameraDevice* camera, unsigned instance)
    : camera_(camera) {
    classDeviceObject_.Dispatch = ClassDeviceDispatch;
    classDeviceObject_.Context = camera;
    registry::BindDeviceKey(&physicalDeviceObject_, registry::DriverKeyPathForCamera(
                                                        registry::DriverKeyInstanceName(instance)));
}

std::unique_ptr<StreamClassDevice> StreamClassDevice::Create(UsbCameraDevice* usb,
                                                             unsigned instance) {
    // SendDeviceRequest calls this callback without a null check, so no device is built until one
    // is registered.
    if (usbcamd::Registered().receivePacket == nullptr) {
        return nullptr;
    }
    usbcamd::CameraDevice* camera = usbcamd::CameraDevice::Create(usb);
    if (camera == nullptr) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<StreamClassDevice>(new StreamClassDevice(camera, instance));
}

// The order matters: Uninitialize still needs camera_ for the stream closes and the uninitialize
// callback, so the camera is destroyed after it, and the driver key stays bound until both steps
// are done.
StreamClassDevice::~StreamClassDevice() {
    Uninitialize();
    usbcamd::CameraDevice::Destroy(camera_);
    registry::UnbindDeviceKey(&physicalDeviceObject_);
}

// The block starts zeroed, so it has no stream object, command data or completion routine until
// the caller sets them.
HW_STREAM_REQUEST_BLOCK StreamClassDevice::MakeRequest(SRB_COMMAND command) {
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.SizeOfThisPacket = sizeof(srb);
    srb.Command = command;
    srb.Status = STATUS_SUCCESS;
    srb.HwDeviceExtension = camera_->DeviceContext();
    return srb;
}

// The status is read as soon as the callback returns, so the minidriver has to finish a device
// request within the call. Resetting the count lets the same block be sent again.
NTSTATUS StreamClassDevice::SendDeviceRequest(HW_STREAM_REQUEST_BLOCK& srb) {
    srb.CompletionCount = 0;
    usbcamd::Registered().receivePacket(&srb);
    return srb.Status;
}

NTSTATUS StreamClassDevice::Initialize() {
    // This record is a local and the minidriver gets its address, so the address is good only
    // during this call.
    PORT_CONFIGURATION_INFORMATION config{};
    config.SizeOfThisPacket = sizeof(config);
    config.HwDeviceExtension = camera_->DeviceContext();
    config.ClassDeviceObject = &classDeviceObject_;
    config.PhysicalDeviceObject = &physicalDeviceObject_;
    HW_STREAM_REQUEST_BLOCK init = MakeRequest(SRB_INITIALIZE_DEVICE);
    init.CommandData.ConfigInfo = &config;
    NTSTATUS status = SendDeviceRequest(init);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Set as soon as the first request succeeds, so that a failure in either later step still
    // leaves Uninitialize to run the minidriver's uninitialize callback.
    initialized_ = true;
    HW_STREAM_REQUEST_BLOCK complete = MakeRequest(SRB_INITIALIZATION_COMPLETE);
    status = SendDeviceRequest(complete);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QueryStreamInfo();
}

NTSTATUS StreamClassDevice::QueryStreamInfo() {
    // The division drops any remainder and the extra element makes up for it: 100 bytes would give
    // 100 / 8 + 1 = 13 elements, or 104 bytes. ULONGLONG elements also supply the alignment the
    // records need.
    std::vector<ULONGLONG> buffer(usbcamd::kStreamDescriptorSize / sizeof(ULONGLONG) + 1, 0);
    auto* descriptor = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.data());
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_GET_STREAM_INFO);
    srb.CommandData.StreamBuffer = descriptor;
    srb.NumberOfBytesToTransfer = usbcamd::kStreamDescriptorSize;
    const NTSTATUS status = SendDeviceRequest(srb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // This copy and the one of the entries below are shallow: the property and format tables they
    // point to are not duplicated and have to outlive the cache.
    header_ = descriptor->StreamHeader;
    // The count comes from the minidriver and sets how many entries are read below, so it is
    // checked first. When it is too large both caches are emptied, so that a new header is never
    // paired with old stream entries.
    if (header_.NumberOfStreams > usbcamd::kMaxStreams) {
        header_ = {};
        streamInfo_.clear();
        return STATUS_INVALID_PARAMETER;  // more entries than the buffer could hold
    }
    // The entries follow the header; the record declares only the first of them.
    const auto* entries = reinterpret_cast<const HW_STREAM_INFORMATION*>(
        reinterpret_cast<const UCHAR*>(descriptor) + offsetof(HW_STREAM_DESCRIPTOR, StreamInfo));
    streamInfo_.assign(entries, entries + header_.NumberOfStreams);
    return status;
}

// A stream number is the entry's position: with two streams, 0 and 1 are found and 2 gives null.
// The pointer holds until the next QueryStreamInfo, which refills the vector.
const HW_STREAM_INFORMATION* StreamClassDevice::StreamInfo(ULONG streamNumber) const {
    return streamNumber < streamInfo_.size() ? &streamInfo_[streamNumber] : nullptr;
}

const KSPROPERTY_ITEM* StreamClassDevice::FindDevicePropertyItem(const GUID& set, ULONG id) const {
    for (ULONG i = 0; i < header_.NumDevPropArrayEntries; ++i) {
        const KSPROPERTY_SET& entry = header_.DevicePropertiesArray[i];
        if (!(*entry.Set == set)) {
            continue;
        }
        for (ULONG j = 0; j < entry.PropertiesCount; ++j) {
            if (entry.PropertyItem[j].PropertyId == id) {
                return &entry.PropertyItem[j];
            }
        }
        // The search ends at the first entry for the set even when the id is missing there.
        // PropertyRequest looks no further either, so the two agree on what is published.
        return nullptr;
    }
    return nullptr;
}

void StreamClassDevice::Uninitialize() {
    // CloseStream erases its entry whatever the minidriver answers, so the list shrinks on each
    // pass and the loop ends. Streams are closed first, while the minidriver still has its device
    // set up.
    while (!openStreams_.empty()) {
        CloseStream(&openStreams_.back()->object);
    }
    if (!initialized_) {
        return;
    }
    // Cleared before the callback, so that a second call, such as the destructor's after an
    // explicit Uninitialize, does not run it again.
    initialized_ = false;
    // The camera class calls the uninitialize callback itself when the device is removed.
    const USBCAMD_DEVICE_DATA2* table2 = camera_->Callbacks2();
    const USBCAMD_DEVICE_DATA* table1 = camera_->Callbacks();
    // At most one callback runs. The second table takes precedence, and the first is used when the
    // second is absent or leaves this entry null.
    if (table2 != nullptr && table2->CamUnInitialize != nullptr) {
        table2->CamUnInitialize(camera_->BusDeviceObject(), camera_->DeviceContext());
    } else if (table1 != nullptr && table1->CamUnInitialize != nullptr) {
        table1->CamUnInitialize(camera_->BusDeviceObject(), camera_->DeviceContext());
    }
}

NTSTATUS StreamClassDevice::IntersectDataRange(ULONG streamNumber, const void* range,
                                               size_t rangeBytes, void* formatBuffer,
                                               ULONG formatBufferSize, ULONG* bytesReturned) {
    std::vector<ULONGLONG> copy;
    // A null format buffer is accepted when its size is zero, so a caller can ask without
    // supplying room for a result.
    if (!CaptureFormat(range, rangeBytes, copy) ||
        (formatBufferSize != 0 && formatBuffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    STREAM_DATA_INTERSECT_INFO info{};
    info.StreamNumber = streamNumber;
    info.DataRange = reinterpret_cast<KSDATARANGE*>(copy.data());
    info.DataFormatBuffer = formatBuffer;
    info.SizeOfDataFormatBuffer = formatBufferSize;
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_GET_DATA_INTERSECTION);
    srb.CommandData.IntersectInfo = &info;
    const NTSTATUS status = SendDeviceRequest(srb);
    // The count is passed on even when the minidriver fails the request, so the caller can read it
    // together with the status. It is left untouched when the arguments are refused above.
    if (bytesReturned != nullptr) {
        *bytesReturned = srb.ActualBytesTransferred;
    }
    return status;
}

// Compares addresses without following the pointer, so it can be asked about null or a stream that
// is already closed.
bool StreamClassDevice::IsOpen(const HW_STREAM_OBJECT* stream) const {
    for (const auto& opened : openStreams_) {
        if (&opened->object == stream) {
            return true;
        }
    }
    return false;
}

NTSTATUS StreamClassDevice::OpenStream(ULONG streamNumber, const void* format, size_t formatBytes,
                                       HW_STREAM_OBJECT** stream) {
    *stream = nullptr;
    const HW_STREAM_INFORMATION* info = StreamInfo(streamNumber);
    if (info == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Open instances are counted from the list itself, so there is no separate counter to keep in
    // step. With a limit of 1 and one stream open, 1 >= 1 refuses the second open; a limit of 0
    // refuses every open.
    ULONG instances = 0;
    for (const auto& opened : openStreams_) {
        instances += opened->object.StreamNumber == streamNumber ? 1 : 0;
    }
    if (instances >= info->NumberOfPossibleInstances) {
        return STATUS_DEVICE_BUSY;
    }
    std::vector<ULONGLONG> copy;
    if (!CaptureFormat(format, formatBytes, copy)) {
        return STATUS_INVALID_PARAMETER;
    }
    // make_unique zeroes the object, so its receive routines stay null unless the minidriver fills
    // them in during the open request. SendStreamRequest and SubmitRead refuse a stream whose
    // routine is null.
    auto opened = std::make_unique<OpenedStream>();
    opened->object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    opened->object.StreamNumber = streamNumber;
    opened->object.HwDeviceExtension = camera_->DeviceContext();
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_OPEN_STREAM);
    srb.StreamObject = &opened->object;
    srb.CommandData.OpenFormat = reinterpret_cast<KSDATAFORMAT*>(copy.data());
    const NTSTATUS status = SendDeviceRequest(srb);
    // On refusal the object is freed on return and *stream is still null. It joins openStreams_
    // only after success, so IsOpen does not recognise it while the open request is running.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *stream = &opened->object;
    // Moving the unique_ptr leaves the object where it is, so the pointer given to the caller
    // stays valid as the vector grows.
    openStreams_.push_back(std::move(opened));
    return status;
}

NTSTATUS StreamClassDevice::CloseStream(HW_STREAM_OBJECT* stream) {
    for (auto it = openStreams_.begin(); it != openStreams_.end(); ++it) {
        if (&(*it)->object != stream) {
            continue;
        }
        // The close goes through the device callback, so it does not depend on the stream having a
        // control routine.
        HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_CLOSE_STREAM);
        srb.StreamObject = stream;
        const NTSTATUS status = SendDeviceRequest(srb);
        openStreams_.erase(it);  // the stream object is gone whatever the minidriver said
        return status;
    }
    // A stream that is not in the list, including one closed before, ends here without any request
    // being sent.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS StreamClassDevice::SendStreamRequest(HW_STREAM_OBJECT* stream,
                                              HW_STREAM_REQUEST_BLOCK& srb) {
    // IsOpen has to come first: the pointer is followed only once it is known to name an object in
    // the list.
    if (!IsOpen(stream) || stream->ReceiveControlPacket == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    srb.StreamObject = stream;
    srb.CompletionCount = 0;
    stream->ReceiveControlPacket(&srb);
    return srb.Status;
}

const KS_DATARANGE_VIDEO* StreamClassDevice::FindVideoRange(ULONG streamNumber, const GUID& subtype,
                                                            LONG width, LONG height) const {
    const HW_STREAM_INFORMATION* info = StreamInfo(streamNumber);
    // An unknown stream number gives a null info, which skips the loop and returns null.
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        const KSDATAFORMAT* entry = info->StreamFormatsArray[i];
        // The size is checked before the cast, because a shorter entry has no complete video
        // header to read.
        if (entry == nullptr || entry->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
            continue;
        }
        const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(entry);
        // The sizes must match exactly, sign included: a range of 640 by 480 is not returned for
        // 640 by -480.
        if (range->DataRange.SubFormat == subtype &&
            range->VideoInfoHeader.bmiHeader.biWidth == width &&
            range->VideoInfoHeader.bmiHeader.biHeight == height) {
            return range;
        }
    }
    return nullptr;
}

NTSTATUS StreamClassDevice::SubmitRead(HW_STREAM_OBJECT* stream, FrameRead& read) {
    if (!IsOpen(stream) || stream->ReceiveDataPacket == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The block comes from the caller's FrameRead and not from a local, because the read may
    // complete after this method has returned.
    HW_STREAM_REQUEST_BLOCK& srb = read.Arm(stream, camera_->DeviceContext());
    stream->ReceiveDataPacket(&srb);
    // A read that finished inside the call reports its own status; otherwise the caller gets
    // STATUS_PENDING and waits on the FrameRead.
    return read.Done() ? srb.Status : STATUS_PENDING;
}

// Shared by the propose and set requests, which differ only in the command. The captured copy is
// freed on return, so the minidriver must not keep the pointer it is given.
NTSTATUS StreamClassDevice::SendFormatRequest(HW_STREAM_OBJECT* stream, SRB_COMMAND command,
                                              const void* format, size_t formatBytes) {
    std::vector<ULONGLONG> copy;
    if (!CaptureFormat(format, formatBytes, copy)) {
        return STATUS_INVALID_PARAMETER;
    }
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(command);
    srb.CommandData.OpenFormat = reinterpret_cast<KSDATAFORMAT*>(copy.data());
    return SendStreamRequest(stream, srb);
}

NTSTATUS StreamClassDevice::ProposeDataFormat(HW_STREAM_OBJECT* stream, const void* format,
                                              size_t formatBytes) {
    return SendFormatRequest(stream, SRB_PROPOSE_DATA_FORMAT, format, formatBytes);
}

NTSTATUS StreamClassDevice::SetDataFormat(HW_STREAM_OBJECT* stream, const void* format,
                                          size_t formatBytes) {
    return SendFormatRequest(stream, SRB_SET_DATA_FORMAT, format, formatBytes);
}

// The request block is a local, so the caller learns only the status from it.
NTSTATUS StreamClassDevice::GetDataFormat(HW_STREAM_OBJECT* stream) {
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_GET_DATA_FORMAT);
    return SendStreamRequest(stream, srb);
}

NTSTATUS StreamClassDevice::SetStreamState(HW_STREAM_OBJECT* stream, KSSTATE state) {
    HW_STREAM_REQUEST_BLOCK srb = MakeRequest(SRB_SET_STREAM_STATE);
    // The state travels by value inside the union, so there is no buffer to keep alive.
    srb.CommandData.StreamState = state;
    return SendStreamRequest(stream, srb);
}

// All property requests, get or set, device or stream, take this path. The arguments are checked
// first, then the set, the id, the query flags, the direction and the sizes, and that order
// decides the status when several things are wrong: an unpublished id with a short buffer gives
// STATUS_NOT_FOUND, not STATUS_BUFFER_TOO_SMALL.
NTSTATUS StreamClassDevice::PropertyRequest(SRB_COMMAND command, HW_STREAM_OBJECT* stream,
                                            const void* property, ULONG propertyBytes, void* data,
                                            ULONG dataBytes, ULONG* bytesReturned,
                                            const RequestorAddressSpace* requestor) {
    ULONG ignored = 0;
    if (bytesReturned == nullptr) {
        bytesReturned = &ignored;
    }
    *bytesReturned = 0;
    if (property == nullptr || propertyBytes < sizeof(KSPROPERTY) ||
        (dataBytes != 0 && data == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null stream means the device's own tables; an open stream replaces them with the tables of
    // its stream entry.
    const KSPROPERTY_SET* sets = header_.DevicePropertiesArray;
    ULONG setCount = header_.NumDevPropArrayEntries;
    if (stream != nullptr) {
        if (!IsOpen(stream)) {
            return STATUS_INVALID_PARAMETER;
        }
        const HW_STREAM_INFORMATION* info = StreamInfo(stream->StreamNumber);
        sets = info != nullptr ? info->StreamPropertiesArray : nullptr;
        setCount = info != nullptr ? info->NumStreamPropArrayEntries : 0;
    }
    // The property is captured as the stream class's own copy, aligned.
    std::vector<ULONGLONG> captured((propertyBytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
    // A property of 30 bytes takes (30 + 7) / 8 = 4 units, and whatever follows the KSPROPERTY is
    // carried along. The checks below and the minidriver both read this copy, so the set and id
    // that were checked are the ones sent.
    std::memcpy(captured.data(), property, propertyBytes);
    auto* header = reinterpret_cast<KSPROPERTY*>(captured.data());

    for (ULONG index = 0; index < setCount; ++index) {
        if (!(*sets[index].Set == header->Set)) {
            continue;
        }
        const KSPROPERTY_ITEM* item = nullptr;
        for (ULONG j = 0; j < sets[index].PropertiesCount && item == nullptr; ++j) {
            if (sets[index].PropertyItem[j].PropertyId == header->Id) {
                item = &sets[index].PropertyItem[j];
            }
        }
        // A missing id ends the search here, even if a later entry repeats the same set.
        if (item == nullptr) {
            return STATUS_NOT_FOUND;
        }
        const bool isSet = command == SRB_SET_DEVICE_PROPERTY || command == SRB_SET_STREAM_PROPERTY;
        const ULONG query =
            header->Flags & (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES);
        // Queries are handled before the direction and size checks, so a property that supports
        // only sets can still be described, and a bare KSPROPERTY is enough to ask. Both flags
        // together are refused because one buffer cannot carry two answers.
        if (query != 0) {
            if (isSet || query == (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES)) {
                return STATUS_INVALID_PARAMETER;
            }
            return query == KSPROPERTY_TYPE_BASICSUPPORT
                       ? AnswerBasicSupport(*item, data, dataBytes, bytesReturned)
                       : AnswerDefaultValues(*item, data, dataBytes, bytesReturned);
        }
        if (!(isSet ? item->SetSupported : item->GetSupported)) {
            return STATUS_NOT_SUPPORTED;
        }
        if (propertyBytes < item->MinProperty || dataBytes < item->MinData) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // index is the set's position in whichever table was searched, device or stream. The
        // descriptor points at the captured copy, so it is valid only for the duration of the
        // request.
        STREAM_PROPERTY_DESCRIPTOR descriptor{header, index, data, propertyBytes, dataBytes};
        HW_STREAM_REQUEST_BLOCK srb = MakeRequest(command);
        srb.CommandData.PropertyInfo = &descriptor;
        // The minidriver serves the request in the client's context.
        ScopedRequestor context(requestor);
        // The count handed back below is capped at the client's buffer: 100 bytes reported for a
        // 64-byte buffer gives 64.
        const NTSTATUS status =
            stream != nullptr ? SendStreamRequest(stream, srb) : SendDeviceRequest(srb);
        *bytesReturned =
            srb.ActualBytesTransferred < dataBytes ? srb.ActualBytesTransferred : dataBytes;
        return status;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS StreamClassDevice::GetDeviceProperty(const void* property, ULONG propertyBytes, void* data,
                                              ULONG dataBytes, ULONG* bytesReturned,
                                              const RequestorAddressSpace* requestor) {
    return PropertyRequest(SRB_GET_DEVICE_PROPERTY, nullptr, property, propertyBytes, data,
                           dataBytes, bytesReturned, requestor);
}

NTSTATUS StreamClassDevice::SetDeviceProperty(const void* property, ULONG propertyBytes, void* data,
                                              ULONG dataBytes, ULONG* bytesReturned,
                                              const RequestorAddressSpace* requestor) {
    return PropertyRequest(SRB_SET_DEVICE_PROPERTY, nullptr, property, propertyBytes, data,
                           dataBytes, bytesReturned, requestor);
}

// Both queries made here carry a query flag, so PropertyRequest answers them from the tables and
// the minidriver is not called.
std::vector<PublishedControl> StreamClassDevice::ListPublishedControls() {
    std::vector<PublishedControl> controls;
    for (ULONG s = 0; s < header_.NumDevPropArrayEntries; ++s) {
        const KSPROPERTY_SET& set = header_.DevicePropertiesArray[s];
        bool seen = false;
        // With sets published in the order A, B, A, the third entry finds its match at position 0
        // and is skipped.
        for (ULONG earlier = 0; earlier < s && !seen; ++earlier) {
            seen = *header_.DevicePropertiesArray[earlier].Set == *set.Set;
        }
        if (seen) {
            continue;  // requests reach the first entry only
        }
        for (ULONG i = 0; i < set.PropertiesCount; ++i) {
            PublishedControl control{};
            control.set = *set.Set;
            control.id = set.PropertyItem[i].PropertyId;
            control.dataSize = set.PropertyItem[i].MinData;

            // Asked as a client asks: the whole description, then the default.
            KSPROPERTY query{*set.Set, control.id, KSPROPERTY_TYPE_BASICSUPPORT};
            // This gives 256 aligned bytes for the answer. A property whose query fails, or
            // returns less than a KSPROPERTY_DESCRIPTION, is left out of the list.
            ULONGLONG answer[32] = {};
            ULONG returned = 0;
            if (!NT_SUCCESS(
                    GetDeviceProperty(&query, sizeof(query), answer, sizeof(answer), &returned)) ||
                returned < sizeof(KSPROPERTY_DESCRIPTION)) {
                continue;
            }
            const auto* bytes = reinterpret_cast<const UCHAR*>(answer);
            KSPROPERTY_DESCRIPTION description;
            std::memcpy(&description, bytes, sizeof(description));
            control.getSupported = (description.AccessFlags & KSPROPERTY_TYPE_GET) != 0;
            control.setSupported = (description.AccessFlags & KSPROPERTY_TYPE_SET) != 0;
            // The member lists follow the description, each a header and then its members. offset
            // walks over them, and the walk stops at the first list that would run past the
            // returned bytes, keeping what was found so far.
            ULONG offset = sizeof(description);
            for (ULONG l = 0; l < description.MembersListCount; ++l) {
                KSPROPERTY_MEMBERSHEADER list;
                if (offset + sizeof(list) > returned) {
                    break;
                }
                std::memcpy(&list, bytes + offset, sizeof(list));
                offset += sizeof(list);
                // The product is taken in 64 bits because it could wrap in 32: a size and a count
                // of 0x10000 each would give 0 and pass the check below.
                const ULONGLONG members =
                    static_cast<ULONGLONG>(list.MembersSize) * list.MembersCount;
                if (offset + members > returned) {
                    break;
                }
                // Only the first member of a range list is read, and its size must cover the whole
                // stepping record. If several lists qualify, the last one sets the range.
                if ((list.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
                     list.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
                    list.MembersCount > 0 && list.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG)) {
                    KSPROPERTY_STEPPING_LONG range;
                    std::memcpy(&range, bytes + offset, sizeof(range));
                    control.hasRange = true;
                    control.minimum = range.Bounds.SignedMinimum;
                    control.maximum = range.Bounds.SignedMaximum;
                    control.stepping = range.SteppingDelta;
                }
                // Lists of other kinds are stepped over too. The cast loses nothing, since members
                // was just found to fit within returned.
                offset += static_cast<ULONG>(members);
            }
            query.Flags = KSPROPERTY_TYPE_DEFAULTVALUES;
            LONG defaultValue = 0;
            // The default counts only when it is exactly one LONG. Otherwise hasDefault stays
            // false and the control is still listed.
            if (NT_SUCCESS(GetDeviceProperty(&query, sizeof(query), &defaultValue,
                                             sizeof(defaultValue), &returned)) &&
                returned == sizeof(defaultValue)) {
                control.hasDefault = true;
                control.defaultValue = defaultValue;
            }
            controls.push_back(control);
        }
    }
    return controls;
}

NTSTATUS StreamClassDevice::GetStreamProperty(HW_STREAM_OBJECT* stream, const void* property,
                                              ULONG propertyBytes, void* data, ULONG dataBytes,
                                              ULONG* bytesReturned) {
    // Without this check a null stream would make PropertyRequest search the device tables
    // instead.
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return PropertyRequest(SRB_GET_STREAM_PROPERTY, stream, property, propertyBytes, data,
                           dataBytes, bytesReturned, nullptr);
}

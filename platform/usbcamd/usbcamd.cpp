/*
 * Connects a camera minidriver to the stream class: it registers the minidriver, builds its device
 * extension, answers device and stream requests, and turns camera packets into finished frames.
 * USBCAMD_DriverEntry has to succeed before CameraDevice::Create, since the extension is sized
 * from the registration. After that the context pointer is the common key, and the services and
 * packet routines turn it back into the CameraDevice through FromDeviceContext. Opening a stream
 * puts this class's packet routines in the stream object, and they offer requests to the
 * minidriver first. State changes then drive bandwidth, capture and the pipeline, with version 2
 * callbacks preferred over version 1.
 */
#include "platform/usbcamd/usbcamd.h"

#include <cstring>
#include <new>

#include "platform/kernel/pool.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_video.h"
#include "platform/usbcamd/camera_device.h"

namespace usbcamd {
namespace {

constexpr ULONG kCameraClassTag = 0x6D616355;  // "Ucam"
constexpr std::uint64_t kExtensionMagic = 0x5458454D41434255ull;

// Filled by USBCAMD_DriverEntry and read by Create. There is one registration for the whole
// module, so a second successful call replaces the first.
Registration gRegistration{};

// The device extension: the camera class's header, then the minidriver's context.
struct alignas(16) ExtensionHeader {
    // Checked by FromDeviceContext before it uses the device pointer, and set to 0 by Destroy just
    // before the block is freed.
    std::uint64_t magic;
    // Back pointer to the object that owns this block. Create and Destroy allocate and free the
    // two as a pair.
    CameraDevice* device;
};

}  // namespace

const Registration& Registered() {
    return gRegistration;
}

CameraDevice* CameraDevice::Create(UsbCameraDevice* usb) {
    // Both fields are zero until USBCAMD_DriverEntry has succeeded. A minidriver that needs no
    // context of its own still passes, because its receivePacket is not null.
    if (gRegistration.deviceContextSize == 0 && gRegistration.receivePacket == nullptr) {
        return nullptr;
    }
    auto* device = new (std::nothrow) CameraDevice();
    if (device == nullptr) {
        return nullptr;
    }
    // One block holds the header and the context. With 8-byte pointers the header takes 16 bytes,
    // so a 200-byte context makes a 216-byte block with the context at offset 16, still on a
    // 16-byte step from the start.
    const size_t bytes = sizeof(ExtensionHeader) + gRegistration.deviceContextSize;
    auto* header =
        static_cast<ExtensionHeader*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kCameraClassTag));
    if (header == nullptr) {
        delete device;
        return nullptr;
    }
    // The minidriver's context starts out as zeros, because pool memory arrives with arbitrary
    // contents.
    std::memset(header, 0, bytes);
    header->magic = kExtensionMagic;
    header->device = device;
    device->usb_ = usb;
    device->context_ = header + 1;
    // The minidriver can reach its context from the device object as well as from the context
    // argument. Both hold the same pointer.
    device->busDeviceObject_.DeviceExtension = device->context_;
    return device;
}

// Accepts null. The order matters: the pipeline thread and frame assembly are ended first, then
// waiting reads are cancelled, and only then are the formats and the context freed.
void CameraDevice::Destroy(CameraDevice* device) {
    if (device == nullptr) {
        return;
    }
    // Has to come before StopFrameAssembly, which returns without doing anything while the
    // pipeline is marked as running.
    device->EndPipelineThread();
    device->StopFrameAssembly();
    for (ULONG stream = 0; stream < kMaxStreams; ++stream) {
        device->CompleteReads(stream, STATUS_CANCELLED);
    }
    for (StreamRecord& stream : device->streams_) {
        if (stream.format != nullptr) {
            ExFreePool(stream.format);
        }
        stream = {};
    }
    // The pool block begins at the header, one ExtensionHeader before the context, so that address
    // is the one to free.
    auto* header = static_cast<ExtensionHeader*>(device->context_) - 1;
    header->magic = 0;
    ExFreePool(header);
    delete device;
}

// Steps back from the context to the header in front of it and compares the magic value. A null
// context or a mismatch gives null, which callers treat as an unknown device. The bytes before the
// pointer are read, so it has to be a pointer with readable memory in front of it.
CameraDevice* CameraDevice::FromDeviceContext(PVOID deviceContext) {
    if (deviceContext == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<ExtensionHeader*>(deviceContext) - 1;
    return header->magic == kExtensionMagic ? header->device : nullptr;
}

AssemblyCallbacks CameraDevice::Assembly() {
    return AssemblyCallbacks{&busDeviceObject_, context_, table1_, table2_};
}

// Runs the assembler without the pipeline: packets come in through SubmitIsoPacket and finished
// frames go to the sink. Calling it again ends the earlier assembly first. The pipeline check
// comes after that stop, which leaves a running pipeline untouched.
NTSTATUS CameraDevice::StartFrameAssembly(ULONG rawFrameCapacity, ULONG appBufferSize,
                                          FrameSink sink) {
    StopFrameAssembly();
    if (pipelineRunning_) {
        return STATUS_INVALID_DEVICE_STATE;  // the pipeline owns the assembler while it runs
    }
    // A size of 0 still allocates one byte, so a null result means only that memory ran out. The
    // recorded size stays 0, and the limit further down then hands the sink 0 bytes.
    appBuffer_ = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPool, appBufferSize ? appBufferSize : 1, kCameraClassTag));
    if (appBuffer_ == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    appBufferSize_ = appBufferSize;
    sink_ = std::move(sink);
    // This callback runs for a raw frame: the minidriver converts it into appBuffer_ and the sink
    // receives the result. The buffer is shared by successive frames, so a sink that needs the
    // data later has to copy it before returning.
    const NTSTATUS status = assembler_.Start(Assembly(), rawFrameCapacity, [this](RawFrame& frame) {
        ULONG bytesReturned = 0;
        NTSTATUS processed;
        // The version 2 form gets two more arguments, the length of data in the raw frame and the
        // stream number, here 0. Version 1 is told only the capacity of the raw buffer.
        if (table2_ != nullptr) {
            processed = table2_.load()->CamProcessRawVideoFrameEx(
                &busDeviceObject_, context_, frame.frameContext, appBuffer_, appBufferSize_,
                frame.bytes, frame.capacity, frame.packets, &bytesReturned, frame.length, 0);
        } else {
            processed = table1_.load()->CamProcessRawVideoFrame(
                &busDeviceObject_, context_, frame.frameContext, appBuffer_, appBufferSize_,
                frame.bytes, frame.capacity, frame.packets, &bytesReturned);
        }
        // For example, with a 614400-byte buffer and a reported 700000 bytes, the sink is given
        // 614400.
        if (bytesReturned > appBufferSize_) {
            bytesReturned = appBufferSize_;  // never hand out more than the buffer holds
        }
        // The sink is called even when the minidriver failed the frame, so it has to look at the
        // status before using the bytes.
        if (sink_) {
            sink_(appBuffer_, bytesReturned, processed);
        }
    });
    if (!NT_SUCCESS(status)) {
        // Frees the application buffer and drops the sink, so a failed start leaves nothing
        // allocated here.
        StopFrameAssembly();
    }
    return status;
}

void CameraDevice::StopFrameAssembly() {
    if (pipelineRunning_) {
        return;  // the pipeline's assembly ends with the pipeline
    }
    // The assembler stops before the buffer is freed, because its frame callback writes into that
    // buffer.
    assembler_.Stop();
    if (appBuffer_ != nullptr) {
        ExFreePool(appBuffer_);
        appBuffer_ = nullptr;
    }
    appBufferSize_ = 0;
    sink_ = nullptr;
}

// Feeds one packet and its USB status to the assembler started by StartFrameAssembly.
void CameraDevice::SubmitIsoPacket(const UCHAR* data, ULONG length, LONG usbdStatus) {
    if (pipelineRunning_) {
        return;  // packets come from the device while the pipeline runs
    }
    assembler_.Submit(data, length, usbdStatus, 0);
}

namespace {

// A camera-class copy of a format. The stream class has already checked that FormatSize covers
// no more than the client supplied; a size too small for a header is refused here.
KSDATAFORMAT* CopyFormat(const KSDATAFORMAT* format) {
    if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT)) {
        return nullptr;
    }
    // The whole FormatSize is copied, so whatever follows the basic header, such as the video
    // header, comes along. The caller owns the copy and releases it with ExFreePool.
    auto* copy = static_cast<KSDATAFORMAT*>(
        ExAllocatePoolWithTag(NonPagedPool, format->FormatSize, kCameraClassTag));
    if (copy != nullptr) {
        std::memcpy(copy, format, format->FormatSize);
    }
    return copy;
}

void CameraClassControlPacket(HW_STREAM_REQUEST_BLOCK* srb);
void CameraClassDataPacket(HW_STREAM_REQUEST_BLOCK* srb);

}  // namespace

// The number picks the slot and the pointer has to match too. An object that is closed, or a
// different object with the same number, gives null. An empty slot cannot match, since a null
// object is turned away first.
StreamRecord* CameraDevice::FindStream(const HW_STREAM_OBJECT* object) {
    if (object == nullptr || object->StreamNumber >= kMaxStreams) {
        return nullptr;
    }
    StreamRecord& stream = streams_[object->StreamNumber];
    return stream.object == object ? &stream : nullptr;
}

// Null for a number out of range or a stream that is not open. The pointer stays owned by the
// stream record and dies when SetVideoFormat replaces the format or the stream closes.
const KSDATAFORMAT* CameraDevice::StreamFormat(ULONG streamNumber) const {
    return streamNumber < kMaxStreams ? streams_[streamNumber].format : nullptr;
}

// Claims the slot for the stream number, takes its own copy of the format and puts the camera
// class's routines in the stream object. A slot holds one open stream at a time, so a second open
// of the same number gets STATUS_DEVICE_BUSY.
NTSTATUS CameraDevice::OpenStream(HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_OBJECT* object = srb->StreamObject;
    if (object == nullptr || object->StreamNumber >= kMaxStreams) {
        return STATUS_INVALID_PARAMETER;
    }
    StreamRecord& stream = streams_[object->StreamNumber];
    if (stream.object != nullptr) {
        return STATUS_DEVICE_BUSY;
    }
    // Copied before the record is touched, so a failure here leaves the slot free for another
    // open.
    KSDATAFORMAT* format = CopyFormat(srb->CommandData.OpenFormat);
    if (format == nullptr) {
        return srb->CommandData.OpenFormat == nullptr ? STATUS_INVALID_PARAMETER
                                                      : STATUS_INSUFFICIENT_RESOURCES;
    }
    // The minidriver's routines run first; the stream object gets the camera class's own.
    stream.object = object;
    // The minidriver's routines have to be saved before the slots are overwritten below. In the
    // reverse order the record would hold the camera class's own routines, and a request would
    // call itself without end.
    stream.driverControl = StreamRoutineFromSlot(object->ReceiveControlPacket);
    stream.driverData = StreamRoutineFromSlot(object->ReceiveDataPacket);
    stream.format = format;
    SetState(stream, KSSTATE_STOP);
    object->ReceiveControlPacket = CameraClassControlPacket;
    object->ReceiveDataPacket = CameraClassDataPacket;
    return STATUS_SUCCESS;
}

// Undoes as much as the current state requires. From run it stops capture and frees bandwidth,
// from pause or acquire it frees bandwidth, and from stop it does neither.
NTSTATUS CameraDevice::CloseStream(HW_STREAM_REQUEST_BLOCK* srb) {
    StreamRecord* stream = FindStream(srb->StreamObject);
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A stream closed while it runs is stopped and its bandwidth freed first; reads still
    // pending (queued in pause or acquire) are cancelled before the stream object goes.
    if (stream->state == KSSTATE_RUN) {
        StopCapture(*stream);
    }
    // StopCapture does not change the recorded state, so a stream that was running also enters
    // this branch.
    if (stream->state != KSSTATE_STOP) {
        FreeBandwidth(*stream);
    }
    SetState(*stream, KSSTATE_STOP);
    // Needs the stream object for its number, so it comes before the record is cleared.
    CompleteReads(stream->object->StreamNumber, STATUS_CANCELLED);
    if (stream->format != nullptr) {
        ExFreePool(stream->format);
    }
    *stream = {};
    return STATUS_SUCCESS;
}

// Reached both from a set-format request and from the direct-call interface, which is why srb is
// tested for null. It swaps the stored format and leaves bandwidth and state alone.
// AllocateBandwidth reads the new format the next time the stream leaves stop.
NTSTATUS CameraDevice::SetVideoFormat(HW_STREAM_REQUEST_BLOCK* srb) {
    StreamRecord* stream = srb != nullptr ? FindStream(srb->StreamObject) : nullptr;
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KSDATAFORMAT* format = CopyFormat(srb->CommandData.OpenFormat);
    if (format == nullptr) {
        return srb->CommandData.OpenFormat == nullptr ? STATUS_INVALID_PARAMETER
                                                      : STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new copy already exists at this point, so a failed allocation above leaves the old
    // format in use.
    ExFreePool(stream->format);
    stream->format = format;
    return STATUS_SUCCESS;
}

// Asks the minidriver for bandwidth and keeps the raw frame length it reports, which StartCapture
// later hands to the pipeline. Version 2 serves any stream number and version 1 serves stream 0.
// Stream 0 with neither routine present ends as STATUS_NOT_SUPPORTED.
NTSTATUS CameraDevice::AllocateBandwidth(StreamRecord& stream) {
    // The minidriver reads the video header of the format the stream was opened with.
    if (stream.format == nullptr ||
        stream.format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG number = stream.object->StreamNumber;
    // Stays 0 when no minidriver routine runs, as for a still stream under version 1.
    ULONG rawFrameLength = 0;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (table2_ != nullptr && table2_.load()->CamAllocateBandwidthEx != nullptr) {
        status = table2_.load()->CamAllocateBandwidthEx(&busDeviceObject_, context_,
                                                        &rawFrameLength, stream.format, number);
    } else if (table1_ != nullptr && table1_.load()->CamAllocateBandwidth != nullptr &&
               number == 0) {
        status = table1_.load()->CamAllocateBandwidth(&busDeviceObject_, context_, &rawFrameLength,
                                                      stream.format);
    } else if (table1_ != nullptr && number != 0) {
        status = STATUS_SUCCESS;  // version 1 has no still pin of its own
    }
    if (NT_SUCCESS(status)) {
        stream.rawFrameLength = rawFrameLength;
    }
    return status;
}

// Forgets the raw frame length first, whatever the minidriver answers. A missing routine counts as
// success, unlike in AllocateBandwidth, so a stream can still reach stop.
NTSTATUS CameraDevice::FreeBandwidth(StreamRecord& stream) {
    const ULONG number = stream.object->StreamNumber;
    stream.rawFrameLength = 0;
    if (table2_ != nullptr && table2_.load()->CamFreeBandwidthEx != nullptr) {
        return table2_.load()->CamFreeBandwidthEx(&busDeviceObject_, context_, number);
    }
    if (table1_ != nullptr && table1_.load()->CamFreeBandwidth != nullptr && number == 0) {
        return table1_.load()->CamFreeBandwidth(&busDeviceObject_, context_);
    }
    return STATUS_SUCCESS;
}

// The minidriver starts first and the pipeline follows, for stream 0 alone. Other streams have no
// pipeline of their own, so for them the minidriver's answer is the result.
NTSTATUS CameraDevice::StartCapture(StreamRecord& stream) {
    const ULONG number = stream.object->StreamNumber;
    NTSTATUS status = STATUS_SUCCESS;
    if (table2_ != nullptr && table2_.load()->CamStartCaptureEx != nullptr) {
        status = table2_.load()->CamStartCaptureEx(&busDeviceObject_, context_, number);
    } else if (table1_ != nullptr && table1_.load()->CamStartCapture != nullptr && number == 0) {
        status = table1_.load()->CamStartCapture(&busDeviceObject_, context_);
    }
    // The capture pin's stream carries the still pin's frames too.
    if (NT_SUCCESS(status) && number == 0) {
        status = StartPipeline(stream.rawFrameLength);
        if (!NT_SUCCESS(status)) {
            // The minidriver has already been told to start, so it is told to stop again. The
            // pipeline's error is what gets returned.
            StopCapture(stream);
        }
    }
    return status;
}

// Works in the reverse order of StartCapture: the pipeline ends before the minidriver is told.
NTSTATUS CameraDevice::StopCapture(StreamRecord& stream) {
    const ULONG number = stream.object->StreamNumber;
    if (number == 0) {
        StopPipeline();
    } else {
        // The pipeline belongs to stream 0 and keeps running for it. Stopping another stream just
        // cancels that stream's own waiting reads.
        CompleteReads(number, STATUS_CANCELLED);
    }
    if (table2_ != nullptr && table2_.load()->CamStopCaptureEx != nullptr) {
        return table2_.load()->CamStopCaptureEx(&busDeviceObject_, context_, number);
    }
    if (table1_ != nullptr && table1_.load()->CamStopCapture != nullptr && number == 0) {
        return table1_.load()->CamStopCapture(&busDeviceObject_, context_);
    }
    return STATUS_SUCCESS;
}

// Writes the state under the mutex that guards the reads, so code holding that mutex does not see
// the state change partway through its work.
void CameraDevice::SetState(StreamRecord& stream, KSSTATE state) {
    std::lock_guard<std::mutex> lock(readsMutex_);
    stream.state = state;
}

// Allows stop to acquire or pause, moves between acquire and pause, pause to run, run to pause,
// and acquire or pause to stop. The sequence stop, acquire, pause, run, pause, stop calls
// AllocateBandwidth, StartCapture, StopCapture and FreeBandwidth once each. The steps between
// acquire and pause call nothing and just record the new state.
NTSTATUS CameraDevice::ChangeStreamState(StreamRecord& stream, KSSTATE state) {
    if (state > KSSTATE_RUN) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSSTATE from = stream.state;
    // Asking for the current state succeeds without calling the minidriver, so bandwidth is not
    // allocated twice.
    if (state == from) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (from == KSSTATE_STOP) {
        if (state == KSSTATE_RUN) {
            return STATUS_INVALID_DEVICE_STATE;  // run is reached through pause
        }
        status = AllocateBandwidth(stream);
    } else if (state == KSSTATE_STOP) {
        if (from == KSSTATE_RUN) {
            return STATUS_INVALID_DEVICE_STATE;  // stop is reached through pause
        }
        status = FreeBandwidth(stream);
        SetState(stream, KSSTATE_STOP);  // the buffers are gone whatever the selection said
        // Reads queued in pause or acquire can never be served now.
        CompleteReads(stream.object->StreamNumber, STATUS_CANCELLED);
        return status;
    } else if (state == KSSTATE_RUN) {
        if (from != KSSTATE_PAUSE) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        status = StartCapture(stream);
    } else if (from == KSSTATE_RUN) {
        if (state != KSSTATE_PAUSE) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // The pipeline is stopped before the minidriver is asked; a refusal from it does not
        // restart the pipeline, so the stream is paused whatever it answered.
        status = StopCapture(stream);
        SetState(stream, KSSTATE_PAUSE);
        return status;
    }
    // Reached when leaving stop, when entering run and between acquire and pause. A refusal keeps
    // the old state, so the client may ask again.
    if (NT_SUCCESS(status)) {
        SetState(stream, state);
    }
    return status;
}

// Default handling for a stream request the minidriver did not complete. It returns a status and
// leaves completion to the caller. The stream comes from FindStream, so its format is set:
// OpenStream stores both together.
NTSTATUS CameraDevice::HandleStreamControl(StreamRecord& stream, HW_STREAM_REQUEST_BLOCK* srb) {
    switch (srb->Command) {
        case SRB_SET_STREAM_STATE:
            return ChangeStreamState(stream, srb->CommandData.StreamState);
        case SRB_GET_STREAM_STATE:
            srb->CommandData.StreamState = stream.state;
            return STATUS_SUCCESS;
        case SRB_PROPOSE_DATA_FORMAT:
            // Accepts any proposal. The minidriver's own routine sees the request first and can
            // complete it with a refusal.
            return STATUS_SUCCESS;
        case SRB_SET_DATA_FORMAT:
            return SetVideoFormat(srb);
        case SRB_GET_STREAM_PROPERTY: {
            const STREAM_PROPERTY_DESCRIPTOR* info = srb->CommandData.PropertyInfo;
            if (info == nullptr || info->Property == nullptr || info->PropertyInfo == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            // The same number serves both replies: a format with a SampleSize of 614400 reports a
            // FrameSize and an AverageFrameSize of 614400.
            const ULONG frameSize = stream.format->SampleSize;
            if (info->Property->Set == KSPROPSETID_Connection &&
                info->Property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING &&
                info->PropertyOutputSize >= sizeof(KSALLOCATOR_FRAMING)) {
                KSALLOCATOR_FRAMING framing{};
                framing.PoolType = NonPagedPool;
                framing.Frames = 2;
                framing.FrameSize = frameSize;
                // The reply is built in a local and copied out, so the client's buffer need not be
                // aligned for the structure. A buffer smaller than the structure fails the size
                // test above and gets STATUS_NOT_SUPPORTED.
                std::memcpy(info->PropertyInfo, &framing, sizeof(framing));
                srb->ActualBytesTransferred = sizeof(framing);
                return STATUS_SUCCESS;
            }
            if (info->Property->Set == PROPSETID_VIDCAP_DROPPEDFRAMES &&
                info->Property->Id == KSPROPERTY_DROPPEDFRAMES_CURRENT &&
                info->PropertyOutputSize >= sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
                KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
                // This structure begins with the property request itself, so the client's request
                // is echoed back in front of the counters.
                dropped.Property = *info->Property;
                const PipelineCounters counters = Counters();
                dropped.PictureNumber = static_cast<LONGLONG>(counters.frames);
                dropped.DropCount = static_cast<LONGLONG>(counters.dropped);
                dropped.AverageFrameSize = frameSize;
                std::memcpy(info->PropertyInfo, &dropped, sizeof(dropped));
                srb->ActualBytesTransferred = sizeof(dropped);
                return STATUS_SUCCESS;
            }
            return STATUS_NOT_SUPPORTED;
        }
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

namespace {

// Completes a control request exactly once: either the minidriver does it and sets completed, or
// this routine does. An unknown device or stream is completed with an error instead of being
// dropped, since the client waits for an answer.
void CameraClassControlPacket(HW_STREAM_REQUEST_BLOCK* srb) {
    CameraDevice* device = CameraDevice::FromDeviceContext(srb->HwDeviceExtension);
    StreamRecord* stream = device != nullptr ? device->FindStream(srb->StreamObject) : nullptr;
    if (stream == nullptr) {
        srb->Status = STATUS_INVALID_PARAMETER;
        StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
        return;
    }
    BOOLEAN completed = FALSE;
    if (stream->driverControl != nullptr) {
        stream->driverControl(srb, device->DeviceContext(), &completed);
    }
    // The request block may already be back with its owner, so it is not touched again.
    if (completed) {
        return;
    }
    srb->Status = device->HandleStreamControl(*stream, srb);
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Reads wait for frames of the running stream; other data requests are not supported.
void CameraClassDataPacket(HW_STREAM_REQUEST_BLOCK* srb) {
    CameraDevice* device = CameraDevice::FromDeviceContext(srb->HwDeviceExtension);
    StreamRecord* stream = device != nullptr ? device->FindStream(srb->StreamObject) : nullptr;
    BOOLEAN completed = FALSE;
    if (stream != nullptr && stream->driverData != nullptr) {
        stream->driverData(srb, device->DeviceContext(), &completed);
    }
    if (completed) {
        return;
    }
    if (stream != nullptr && srb->Command == SRB_READ_DATA) {
        // Completion passes to the read queue here. The request is not touched afterwards, as it
        // may finish at any time, with a frame or as cancelled.
        device->QueueRead(*stream, srb);
        return;
    }
    srb->Status = stream != nullptr ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_PARAMETER;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// The direct-call interface's entries.
void ReferenceInterface(PVOID context) {
    if (CameraDevice* device = CameraDevice::FromDeviceContext(context)) {
        device->AddInterfaceReference(1);
    }
}

void DereferenceInterface(PVOID context) {
    if (CameraDevice* device = CameraDevice::FromDeviceContext(context)) {
        device->AddInterfaceReference(-1);
    }
}

NTSTATUS SetVideoFormatEntry(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb) {
    CameraDevice* device = CameraDevice::FromDeviceContext(deviceContext);
    return device != nullptr ? device->SetVideoFormat(srb) : STATUS_INVALID_PARAMETER;
}

NTSTATUS SetIsoPipeStateEntry(PVOID deviceContext, ULONG pipeStateFlags) {
    CameraDevice* device = CameraDevice::FromDeviceContext(deviceContext);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starting is the absence of the stop bit: flags of 0x1 pass true and flags of 0x0 pass false.
    device->SetIsoPipeStopped((pipeStateFlags & USBCAMD_STOP_STREAM) != 0);
    return STATUS_SUCCESS;
}

// The camera's configuration has neither an interrupt nor a bulk pipe.
NTSTATUS WaitOnDeviceEventEntry(PVOID, ULONG, PVOID, ULONG, PVOID, PVOID, BOOLEAN) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS BulkReadWriteEntry(PVOID, USHORT, PVOID, ULONG, PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS CancelBulkReadWriteEntry(PVOID, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

// Fills the caller's buffer with the direct-call table. Another interface type gets
// STATUS_NOT_SUPPORTED, while the right type with a short buffer or a different version gets
// STATUS_INVALID_PARAMETER. The buffer is written only after these checks.
NTSTATUS CameraDevice::AnswerInterfaceQuery(IO_STACK_LOCATION* stack) {
    const auto& query = stack->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr || !(*query.InterfaceType == GUID_USBCAMD_INTERFACE)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (query.Interface == nullptr || query.Size < sizeof(USBCAMD_INTERFACE) ||
        query.Version != USBCAMD_VERSION_200) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* answer = reinterpret_cast<USBCAMD_INTERFACE*>(query.Interface);
    answer->Size = sizeof(USBCAMD_INTERFACE);
    answer->Version = USBCAMD_VERSION_200;
    // The holder passes this pointer back to the entries, which find the device through
    // FromDeviceContext.
    answer->Context = context_;
    answer->InterfaceReference = ReferenceInterface;
    answer->InterfaceDereference = DereferenceInterface;
    answer->USBCAMD_WaitOnDeviceEvent = WaitOnDeviceEventEntry;
    answer->USBCAMD_BulkReadWrite = BulkReadWriteEntry;
    answer->USBCAMD_SetVideoFormat = SetVideoFormatEntry;
    answer->USBCAMD_SetIsoPipeState = SetIsoPipeStateEntry;
    answer->USBCAMD_CancelBulkReadWrite = CancelBulkReadWriteEntry;
    // An interface is handed out referenced.
    ReferenceInterface(context_);
    return STATUS_SUCCESS;
}

}  // namespace usbcamd

using usbcamd::CameraDevice;

namespace {

// Initializes the minidriver's side of the device, then configures the streaming interface: one
// isochronous IN pipe carrying both video and stills.
NTSTATUS InitializeDevice(CameraDevice* device, const USBCAMD_DEVICE_DATA* table1) {
    // Read once, so a version 2 table has to be registered before this point to be used here. When
    // it is present, its initialize routine replaces the version 1 routine even if it is null.
    const USBCAMD_DEVICE_DATA2* table2 = device->Callbacks2();
    auto init = table2 != nullptr ? table2->CamInitialize : table1->CamInitialize;
    NTSTATUS status =
        init != nullptr ? init(device->BusDeviceObject(), device->DeviceContext()) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USBD_INTERFACE_INFORMATION interface {};
    interface.Length = UsbInterfaceInformationSize(1);
    interface.NumberOfPipes = 1;
    // In USB endpoint addresses the top bit means IN and the low four bits are the number, so 0x81
    // is endpoint 1, IN.
    interface.Pipes[0].EndpointAddress = 0x81;
    interface.Pipes[0].PipeType = UsbdPipeTypeIsochronous;
    USB_CONFIGURATION_DESCRIPTOR configuration{9, 2, 0, 1, 1, 0, 0x80, 250};
    // With no configure routine in either table, the status stays at the success of the initialize
    // step.
    if (table2 != nullptr && table2->CamConfigureEx != nullptr) {
        USBCAMD_Pipe_Config_Descriptor pipes[1] = {};
        USB_DEVICE_DESCRIPTOR descriptor{};
        status = table2->CamConfigureEx(device->BusDeviceObject(), device->DeviceContext(),
                                        &interface, &configuration, 1, pipes, &descriptor);
    } else if (table1->CamConfigure != nullptr) {
        LONG dataPipe = 0, syncPipe = 0;
        status = table1->CamConfigure(device->BusDeviceObject(), device->DeviceContext(),
                                      &interface, &configuration, &dataPipe, &syncPipe);
    }
    if (!NT_SUCCESS(status)) {
        // The device never starts, so no uninitialize will come: undo the initialize now.
        auto uninit = table2 != nullptr ? table2->CamUnInitialize : table1->CamUnInitialize;
        if (uninit != nullptr) {
            uninit(device->BusDeviceObject(), device->DeviceContext());
        }
    }
    return status;
}

}  // namespace

// Records the minidriver's sizes and request routine for Create. The status travels as a ULONG
// because that is the declared return type.
ULONG USBCAMD_DriverEntry(DRIVER_OBJECT*, UNICODE_STRING*, ULONG deviceContextSize,
                          ULONG frameContextSize, PHW_RECEIVE_DEVICE_SRB receivePacket) {
    if (receivePacket == nullptr) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    usbcamd::gRegistration = {deviceContextSize, frameContextSize, receivePacket};
    return STATUS_SUCCESS;
}

// Returns the context on every path, so the minidriver can use the call as a plain lookup. With
// needsCompletion FALSE the request is left for the minidriver to finish. With TRUE, and a known
// device and table, it gets default handling and is completed here.
PVOID USBCAMD_AdapterReceivePacket(HW_STREAM_REQUEST_BLOCK* srb, USBCAMD_DEVICE_DATA* deviceData,
                                   DEVICE_OBJECT** deviceObject, BOOLEAN needsCompletion) {
    PVOID context = srb->HwDeviceExtension;
    CameraDevice* device = CameraDevice::FromDeviceContext(context);
    if (device == nullptr) {
        return context;
    }
    if (deviceObject != nullptr) {
        *deviceObject = device->BusDeviceObject();
    }
    if (deviceData == nullptr) {
        return context;
    }
    // The first table wins, and later calls leave it in place.
    if (device->Callbacks() == nullptr) {
        device->SetCallbacks(deviceData);  // every request hands the same table over
    }
    if (!needsCompletion) {
        return context;
    }
    // Default handling of the requests the minidriver hands over.
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE: {
            srb->Status = InitializeDevice(device, deviceData);
            break;
        }
        case SRB_UNINITIALIZE_DEVICE: {
            // Follows the same table choice as InitializeDevice, so the uninitialize routine comes
            // from the table that supplied initialize.
            auto uninit = device->Callbacks2() ? device->Callbacks2()->CamUnInitialize
                                               : deviceData->CamUnInitialize;
            srb->Status = uninit ? uninit(device->BusDeviceObject(), context) : STATUS_SUCCESS;
            break;
        }
        case SRB_OPEN_STREAM:
            srb->Status = device->OpenStream(srb);
            break;
        case SRB_CLOSE_STREAM:
            srb->Status = device->CloseStream(srb);
            break;
        case SRB_GET_STREAM_INFO:
        case SRB_OPEN_DEVICE_INSTANCE:
        case SRB_CLOSE_DEVICE_INSTANCE:
        case SRB_CHANGE_POWER_STATE:
        case SRB_PAGING_OUT_DRIVER:
        case SRB_INITIALIZATION_COMPLETE:
            srb->Status = STATUS_SUCCESS;
            break;
        default:
            // Formats, intersections and device properties belong to the minidriver.
            srb->Status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    // Last use of the request block, which belongs to the stream class again after this call. The
    // return value comes from a local for that reason.
    StreamClassDeviceNotification(DeviceRequestComplete, context, srb);
    return context;
}

// Registers the version 2 table together with its control flags. From then on the version 2
// routines are preferred, so the call belongs before the device is initialized.
NTSTATUS USBCAMD_InitializeNewInterface(PVOID deviceContext, PVOID deviceData, ULONG version,
                                        ULONG cameraControlFlags) {
    CameraDevice* device = CameraDevice::FromDeviceContext(deviceContext);
    if (device == nullptr || deviceData == nullptr || version != USBCAMD_VERSION_200) {
        return STATUS_INVALID_PARAMETER;
    }
    device->SetCallbacks2(static_cast<const USBCAMD_DEVICE_DATA2*>(deviceData), cameraControlFlags);
    return STATUS_SUCCESS;
}

NTSTATUS USBCAMD_ControlVendorCommand(PVOID deviceContext, UCHAR request, USHORT value,
                                      USHORT index, PVOID buffer, ULONG* bufferLength,
                                      BOOLEAN getData, PVOID, PVOID) {
    CameraDevice* device = CameraDevice::FromDeviceContext(deviceContext);
    if (device == nullptr || device->Usb() == nullptr) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // Stands in when the caller gives no length pointer, so the transfer has a valid pointer and a
    // length of 0.
    ULONG none = 0;
    ULONG* length = bufferLength != nullptr ? bufferLength : &none;
    // Without a buffer there is nothing to carry, so the length is forced to 0, also in the
    // caller's own variable. A stale length of 64 passed with a null buffer becomes 0.
    if (buffer == nullptr) {
        *length = 0;
    }
    return device->Usb()->ControlTransfer(getData != FALSE, request, value, index, buffer, length);
}

// Selects the requested setting and reports the packet size in two places: the caller's first pipe
// and the device. If the setting yields 944 bytes, both receive 944. On failure neither is
// changed.
NTSTATUS USBCAMD_SelectAlternateInterface(PVOID deviceContext,
                                          USBD_INTERFACE_INFORMATION* requestInterface) {
    CameraDevice* device = CameraDevice::FromDeviceContext(deviceContext);
    if (device == nullptr || device->Usb() == nullptr || requestInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT packetSize = 0;
    NTSTATUS status = device->Usb()->SelectAlternateSetting(
        requestInterface->InterfaceNumber, requestInterface->AlternateSetting, &packetSize);
    // The caller may describe an interface with no pipes. The device still takes the packet size
    // in that case, but there is no pipe entry to write.
    if (NT_SUCCESS(status) && requestInterface->NumberOfPipes > 0) {
        requestInterface->Pipes[0].MaximumPacketSize = packetSize;
    }
    if (NT_SUCCESS(status)) {
        device->SetPacketSize(packetSize);
    }
    return status;
}

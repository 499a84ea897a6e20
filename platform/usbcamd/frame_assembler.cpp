/*
 * Turns a run of packets into raw frames, letting the minidriver judge where a frame ends and
 * which bytes of a packet count. Start allocates one context and one raw buffer, which are reused
 * frame after frame until Stop frees them. Submit hands a finished frame to the sink before it
 * clears the context for the next. Start, Submit and Stop share this state without a lock, so
 * callers must keep them from overlapping; just the two counters may be read from other threads.
 */
#include "platform/usbcamd/frame_assembler.h"

#include <cstring>

#include "platform/kernel/pool.h"
#include "platform/usbcamd/camera_device.h"

namespace usbcamd {
namespace {

constexpr ULONG kAssemblyTag = 0x61736355;  // "Ucsa"

}  // namespace

NTSTATUS FrameAssembler::Start(const AssemblyCallbacks& callbacks, ULONG rawCapacity,
                               std::function<void(RawFrame&)> onFrame) {
    Stop();
    // At least one byte is asked for, here and for the raw frame, so that a null pointer can only
    // mean memory ran short. A capacity of 0 stays 0 in frame_, and then kept bytes count as
    // discarded.
    const ULONG contextBytes = Registered().frameContextSize ? Registered().frameContextSize : 1;
    frame_.frameContext = ExAllocatePoolWithTag(NonPagedPool, contextBytes, kAssemblyTag);
    rawFrame_ = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPool, rawCapacity ? rawCapacity : 1, kAssemblyTag));
    if (frame_.frameContext == nullptr || rawFrame_ == nullptr) {
        // Stop tests each pointer, so it frees whichever of the two allocations succeeded.
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    callbacks_ = callbacks;
    onFrame_ = std::move(onFrame);
    frame_.bytes = rawFrame_;
    frame_.capacity = rawCapacity;
    frame_.length = 0;
    frame_.packets = 0;
    inFrame_ = false;
    return STATUS_SUCCESS;
}

void FrameAssembler::Stop() {
    if (frame_.frameContext != nullptr) {
        ExFreePool(frame_.frameContext);
    }
    if (rawFrame_ != nullptr) {
        ExFreePool(rawFrame_);
    }
    rawFrame_ = nullptr;
    // The counters outlive a stop, so a caller that wants one run's frames must subtract the count
    // at its start.
    frame_ = {};
    inFrame_ = false;
    onFrame_ = nullptr;
}

void FrameAssembler::Submit(const UCHAR* data, ULONG length, LONG usbdStatus, ULONGLONG busMs) {
    if (rawFrame_ == nullptr || (data == nullptr && length != 0)) {
        return;  // not assembling, or a length without its bytes
    }
    const USBCAMD_DEVICE_DATA* table1 = callbacks_.table1;
    const USBCAMD_DEVICE_DATA2* table2 = callbacks_.table2;
    USBD_ISO_PACKET_DESCRIPTOR descriptor{0, length, usbdStatus};
    BOOLEAN frameComplete = FALSE;
    ULONG packetFlag = 0;
    ULONG validOffset = 0;
    ULONG keep = 0;
    // Until a first frame has begun, the minidriver gets a null frame context.
    PVOID current = inFrame_ ? frame_.frameContext : nullptr;
    auto* buffer = const_cast<UCHAR*>(data);
    if (table2 != nullptr) {
        keep = table2->CamProcessUSBPacketEx(callbacks_.busDeviceObject, callbacks_.deviceContext,
                                             current, nullptr, nullptr, &descriptor, buffer,
                                             &frameComplete, &packetFlag, &validOffset);
    } else if (table1 != nullptr) {
        BOOLEAN nextIsStill = FALSE;
        keep = table1->CamProcessUSBPacket(callbacks_.busDeviceObject, callbacks_.deviceContext,
                                           current, nullptr, nullptr, &descriptor, buffer,
                                           &frameComplete, &nextIsStill);
    } else {
        return;
    }
    // The minidriver's answers are bounded by the packet it was given.
    if (validOffset > length) {
        validOffset = length;
    }
    // With a 100-byte packet, an offset of 12 and 200 bytes to keep, 88 are kept; an offset of 150
    // becomes 100 and leaves none.
    if (keep > length - validOffset) {
        keep = length - validOffset;
    }
    if (frameComplete) {
        // The first frame end seen after a start finishes nothing, since the stream was joined
        // partway through a frame; it just opens the first frame. The sink must not stop the
        // assembler, because the context is used again right after it returns.
        if (inFrame_) {
            ++framesCompleted_;
            if (onFrame_) {
                onFrame_(frame_);
            }
        }
        // The packet that ended the frame begins the next one.
        std::memset(frame_.frameContext, 0, Registered().frameContextSize);
        frame_.startMs = busMs;
        frame_.length = 0;
        frame_.packets = 0;
        inFrame_ = true;
        ULONG frameLength = frame_.capacity;
        if (table2 != nullptr) {
            table2->CamNewVideoFrameEx(callbacks_.deviceContext, frame_.frameContext, 0,
                                       &frameLength);
        } else {
            table1->CamNewVideoFrame(callbacks_.deviceContext, frame_.frameContext);
        }
    }
    if (!inFrame_) {
        bytesDiscarded_ += keep;
        return;
    }
    // This cannot wrap, as length never passes capacity. With a capacity of 1000, 950 bytes held
    // and 88 kept, 50 are copied and 38 discarded.
    const ULONG room = frame_.capacity - frame_.length;
    const ULONG copy = keep < room ? keep : room;
    if (copy != 0) {  // an empty packet may come without a buffer
        std::memcpy(rawFrame_ + frame_.length, data + validOffset, copy);
    }
    frame_.length += copy;
    bytesDiscarded_ += keep - copy;
    ++frame_.packets;
}

}  // namespace usbcamd

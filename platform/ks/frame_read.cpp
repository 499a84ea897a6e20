/*
 * Prepares a read request that points back at its FrameRead and lets threads wait for it. Arm
 * clears the completed flag and fills the request; Completed finds the object through
 * CompletionContext, sets the flag under the mutex and wakes every waiter.
 */
#include "platform/ks/frame_read.h"

#include <chrono>

FrameRead::FrameRead(void* buffer, ULONG length) : buffer_(buffer), length_(length) {}

// Completion writes to this object, so destruction blocks until it has run. A read that was never
// armed starts as completed and does not block.
FrameRead::~FrameRead() {
    Wait();
}

HW_STREAM_REQUEST_BLOCK& FrameRead::Arm(HW_STREAM_OBJECT* stream, PVOID deviceExtension) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = false;
    }
    header_ = {};
    header_.Header.Size = sizeof(header_);
    header_.Header.FrameExtent = length_;
    header_.Header.Data = buffer_;
    srb_ = {};
    srb_.SizeOfThisPacket = sizeof(srb_);
    srb_.Command = SRB_READ_DATA;
    srb_.Status = STATUS_PENDING;
    srb_.StreamObject = stream;
    srb_.HwDeviceExtension = deviceExtension;
    srb_.CommandData.DataBufferArray = &header_.Header;
    srb_.NumberOfBuffers = 1;
    srb_.NumberOfBytesToTransfer = length_;
    srb_.CompletionRoutine = Completed;
    srb_.CompletionContext = this;
    return srb_;
}

void FrameRead::Completed(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* read = static_cast<FrameRead*>(srb->CompletionContext);
    std::lock_guard<std::mutex> lock(read->mutex_);
    read->completed_ = true;
    read->done_.notify_all();
}

NTSTATUS FrameRead::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so a completion that came first is not missed.
    done_.wait(lock, [this] { return completed_; });
    return srb_.Status;
}

bool FrameRead::WaitFor(unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return completed_; });
}

bool FrameRead::Done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

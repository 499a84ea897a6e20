// Assembly of isochronous packets into raw frames through the minidriver's packet and new-frame
// callbacks: the one place the camera class keeps a frame in the making, whichever mode runs it
// (the streaming pipeline, or packets handed in directly).
#pragma once

#include <atomic>
#include <functional>

#include "platform/usbcamd/usbcamd.h"

namespace usbcamd {

// The minidriver routines and contexts that assembly calls with.
struct AssemblyCallbacks {
    DEVICE_OBJECT* busDeviceObject;
    PVOID deviceContext;
    const USBCAMD_DEVICE_DATA* table1;
    const USBCAMD_DEVICE_DATA2* table2;
};

// A raw frame the packets completed, as the raw-frame callback takes it.
struct RawFrame {
    PVOID frameContext;
    UCHAR* bytes;
    ULONG capacity;     // the raw frame length the bandwidth allocation reported
    ULONG length;       // bytes the packets carried into it
    ULONG packets;      // packets that made it up
    ULONGLONG startMs;  // bus time of its first packet
};

class FrameAssembler {
  public:
    FrameAssembler() = default;
    ~FrameAssembler() { Stop(); }
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Allocates a frame context of the registered size and a raw frame of `rawCapacity` bytes;
    // each completed frame goes to `onFrame` on the thread that submitted its last packet.
    NTSTATUS Start(const AssemblyCallbacks& callbacks, ULONG rawCapacity,
                   std::function<void(RawFrame&)> onFrame);
    // Frees both; a frame in the making is dropped.
    void Stop();
    bool Running() const { return rawFrame_ != nullptr; }

    // One packet as it arrived at bus time `busMs`. A packet that ends a frame begins the next.
    void Submit(const UCHAR* data, ULONG length, LONG usbdStatus, ULONGLONG busMs);

    // Frames completed and bytes that fitted no frame (past the raw length, or outside any frame)
    // since the assembler was made. Any thread may read them.
    ULONGLONG FramesCompleted() const { return framesCompleted_; }
    ULONGLONG BytesDiscarded() const { return bytesDiscarded_; }

  private:
    AssemblyCallbacks callbacks_{};
    std::function<void(RawFrame&)> onFrame_;
    RawFrame frame_{};
    UCHAR* rawFrame_ = nullptr;
    bool inFrame_ = false;
    std::atomic<ULONGLONG> framesCompleted_{0};
    std::atomic<ULONGLONG> bytesDiscarded_{0};
};

}  // namespace usbcamd

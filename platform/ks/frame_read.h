// One frame read as a kernel-streaming client issues it: an SRB_READ_DATA with the client's
// buffer, completed by the camera class when a frame arrives (or cancelled when the stream
// stops). The request must outlive its completion: wait for it before it goes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/ks/stream_class.h"

class FrameRead {
  public:
    FrameRead(void* buffer, ULONG length);
    ~FrameRead();
    FrameRead(const FrameRead&) = delete;
    FrameRead& operator=(const FrameRead&) = delete;

    // Blocks until the request completes; returns its status.
    NTSTATUS Wait();
    // False when it has not completed within `milliseconds`.
    bool WaitFor(unsigned milliseconds);
    bool Done() const;

    NTSTATUS Status() const { return srb_.Status; }
    ULONG BytesUsed() const { return header_.Header.DataUsed; }
    // Presentation time of the frame's first packet on the bus, and its length, in 100-ns units.
    LONGLONG PresentationTime() const { return header_.Header.PresentationTime.Time; }
    LONGLONG Duration() const { return header_.Header.Duration; }
    LONGLONG PictureNumber() const { return header_.FrameInfo.PictureNumber; }
    LONGLONG DropCount() const { return header_.FrameInfo.DropCount; }

    // For the stream class: the request to send, armed for a new read.
    HW_STREAM_REQUEST_BLOCK& Arm(HW_STREAM_OBJECT* stream, PVOID deviceExtension);

  private:
    static void Completed(HW_STREAM_REQUEST_BLOCK* srb);

    HW_STREAM_REQUEST_BLOCK srb_{};
    KS_VIDEO_STREAM_HEADER header_{};
    void* buffer_;
    ULONG length_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool completed_ = true;
};

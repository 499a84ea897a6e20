// The V4L2 buffer queue of one device: buffers the client asked for (memory-mapped, in one memfd
// of ours, or its own through user pointers), the queued ones filled in turn by a capture thread
// and handed back done, with the owner's ready signal raised while done buffers wait. A camera
// that fails puts the queue in an error state until the stream is stopped, as the kernel's buffer
// helper does: dequeue and queue answer EIO, and the signal stays raised.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/v4l2_compat/ready_signal.h"

namespace v4l2_queue {

// What a produced frame carries besides its bytes.
struct FrameMeta {
    std::uint32_t sequence;
    timeval timestamp;
};

// Fills `out` (capacity bytes) with one frame; the bytes written (0: none came, try again), or
// -1 when the camera is gone (the queue's error state).
using Producer = std::function<long(std::uint8_t* out, size_t capacity, FrameMeta* meta)>;

class CaptureQueue {
  public:
    CaptureQueue() = default;
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    // Each returns 0 or a negative errno.
    // Frees every buffer (count 0) or allocates `count` (adjusted) of `bufferSize` bytes.
    int Request(v4l2_requestbuffers* request, std::uint32_t bufferSize);
    int Query(v4l2_buffer* buffer) const;
    int Queue(v4l2_buffer* buffer);
    // `nonBlocking` answers EAGAIN at once.
    int Dequeue(v4l2_buffer* buffer, bool nonBlocking);
    // Starts the capture thread with `producer` (called on that thread only), raising `signal`
    // (the owner's, which must outlive the stream) while done buffers wait.
    int StreamOn(Producer producer, v4l2_compat::ReadySignal* signal);
    // Stops the thread, takes every buffer back from the queue and from done, and ends an error
    // state.
    void StreamOff();

    bool Streaming() const;
    // Whether the camera failed while streaming (until StreamOff).
    bool Failed() const;
    std::uint32_t Count() const;
    std::uint32_t Memory() const;
    // A memory-mapped buffer's memfd and the offset to map for `offset`/`length`; -1 (errno)
    // when they name no buffer.
    int MapTarget(std::uint64_t offset, size_t length, int* memfd) const;

    static constexpr std::uint32_t kMaxBuffers = 32;

  private:
    enum class State { kDequeued, kQueued, kActive, kDone };
    struct Buffer {
        State state = State::kDequeued;
        std::uint64_t userptr = 0;
        std::uint32_t length = 0;
        std::uint32_t bytesused = 0;
        std::uint32_t flags = 0;
        FrameMeta meta{};
    };

    void Capture();
    void Fill(std::uint32_t index, v4l2_buffer* buffer) const;
    void FreeMemory();
    int CheckBuffer(const v4l2_buffer* buffer) const;
    // The signal follows whether a done buffer (or the error) waits.
    void UpdateSignal();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> buffers_;
    std::uint32_t memory_ = 0;
    std::uint32_t bufferSize_ = 0;
    std::uint32_t stride_ = 0;  // page-rounded size: the distance between mapped buffers
    int memfd_ = -1;
    std::uint8_t* mapped_ = nullptr;  // our own mapping of every buffer
    std::deque<std::uint32_t> queued_;
    std::deque<std::uint32_t> done_;
    bool streaming_ = false;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};  // written under the lock; poll reads it without
    v4l2_compat::ReadySignal* signal_ = nullptr;
    Producer producer_;
    std::thread thread_;
};

}  // namespace v4l2_queue

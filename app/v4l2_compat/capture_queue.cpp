/*
 * Passes buffers round a loop between the client and one capture thread. Queue appends an index to
 * queued_, the thread takes it from the front, has the producer fill the memory and appends it to
 * done_, and Dequeue gives the oldest back. One mutex guards the lists and buffer states, and one
 * condition variable wakes both the thread and waiting clients. Request must come before StreamOn
 * and is refused while streaming, which lets the thread write to a buffer without holding the
 * lock. StreamOff joins the thread before it resets anything.
 */
#include "app/v4l2_compat/capture_queue.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace v4l2_queue {
namespace {

// Request clamps to this and kMaxBuffers: asking for 1 buffer gives 2, asking for 100 gives 32.
constexpr std::uint32_t kMinBuffers = 2;

// Rounds up to whole pages, so that each buffer starts at an offset mmap accepts. With 4096-byte
// pages, 10000 becomes 14095 / 4096 = 3 pages, or 12288.
std::uint32_t PageRounded(std::uint32_t size) {
    const std::uint32_t page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// Whether the client's memory at `address` can be written for all `length` bytes: the capture
// thread writes there, and an address the client made up (or memory it mapped read-only) must be
// refused, not written to. Each page's first byte is read and written back through the kernel,
// which answers EFAULT where this process could not.
bool Writable(std::uint64_t address, std::uint32_t length) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = address + length;
    // A sum that wraps past the top of the address space comes out below `address`, and would
    // otherwise skip the loop and pass.
    if (length == 0 || end < address) {
        return false;
    }
    // The first probe is at the address itself, later ones at page starts. With 4096-byte pages,
    // address 5000 and length 5000 probe 5000 and 8192, then stop at 12288, past the end at 10000.
    for (std::uint64_t at = address; at < end; at = (at / page + 1) * page) {
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(at), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1 ||
            process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The thread may still be writing into the mapping, so it is joined before the memory goes.
CaptureQueue::~CaptureQueue() {
    StreamOff();
    FreeMemory();
}

bool CaptureQueue::Streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

bool CaptureQueue::Failed() const {
    return failed_.load(std::memory_order_acquire);
}

// Call with the mutex held. Outside a stream there is no signal and this does nothing.
void CaptureQueue::UpdateSignal() {
    if (signal_ == nullptr) {
        return;
    }
    if (!done_.empty() || failed_) {
        signal_->Raise();
    } else {
        signal_->Lower();
    }
}

std::uint32_t CaptureQueue::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(buffers_.size());
}

std::uint32_t CaptureQueue::Memory() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

// Call with the mutex held or the thread gone. The unmapped size comes from stride_ and buffers_,
// so both must still describe the old mapping: the list is cleared only afterwards.
void CaptureQueue::FreeMemory() {
    // Mappings the client still holds keep the memfd's pages: the buffers live on, orphaned.
    if (mapped_ != nullptr) {
        munmap(mapped_, static_cast<size_t>(stride_) * buffers_.size());
        mapped_ = nullptr;
    }
    if (memfd_ >= 0) {
        close(memfd_);
        memfd_ = -1;
    }
    buffers_.clear();
    queued_.clear();
    done_.clear();
}

int CaptureQueue::Request(v4l2_requestbuffers* request, std::uint32_t bufferSize) {
    if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    if (request->memory != V4L2_MEMORY_MMAP && request->memory != V4L2_MEMORY_USERPTR) {
        return -EINVAL;
    }
    std::lock_guard lock(mutex_);
    if (streaming_) {
        return -EBUSY;
    }
    request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR |
                            V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    request->flags = 0;
    std::memset(request->reserved, 0, sizeof(request->reserved));
    // The old buffers go before memory_ and stride_ are overwritten, since unmapping needs the old
    // stride. From here on a failure leaves the queue with no buffers.
    FreeMemory();
    memory_ = request->memory;
    if (request->count == 0) {
        return 0;
    }
    const std::uint32_t count = std::clamp(request->count, kMinBuffers, kMaxBuffers);
    bufferSize_ = bufferSize;
    stride_ = PageRounded(bufferSize);
    if (memory_ == V4L2_MEMORY_MMAP) {
        const size_t total = static_cast<size_t>(stride_) * count;
        memfd_ = memfd_create("pccam-v4l2-buffers", MFD_CLOEXEC);
        if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(total)) != 0) {
            FreeMemory();
            return -ENOMEM;
        }
        void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
        if (mapped == MAP_FAILED) {
            FreeMemory();
            return -ENOMEM;
        }
        mapped_ = static_cast<std::uint8_t*>(mapped);
    }
    buffers_.resize(count);
    for (Buffer& buffer : buffers_) {
        buffer.length = bufferSize_;
    }
    request->count = count;
    return 0;
}

// Wipes the client's whole structure before filling it, so callers must first take what they need
// from it. Call with the mutex held and a valid index.
void CaptureQueue::Fill(std::uint32_t index, v4l2_buffer* out) const {
    const Buffer& buffer = buffers_[index];
    std::memset(out, 0, sizeof(*out));
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = memory_;
    out->length = buffer.length;
    if (memory_ == V4L2_MEMORY_MMAP) {
        // This offset is the token MapTarget turns back into a buffer: with a stride of 12288,
        // index 2 gives 24576.
        out->m.offset = index * stride_;
    } else {
        out->m.userptr = static_cast<unsigned long>(buffer.userptr);
    }
    out->field = V4L2_FIELD_NONE;
    out->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    switch (buffer.state) {
        case State::kQueued:
        case State::kActive:
            out->flags |= V4L2_BUF_FLAG_QUEUED;
            break;
        case State::kDone:
            out->flags |= V4L2_BUF_FLAG_DONE;
            [[fallthrough]];
        case State::kDequeued:
            out->bytesused = buffer.bytesused;
            out->flags |= buffer.flags;
            out->sequence = buffer.meta.sequence;
            out->timestamp = buffer.meta.timestamp;
            break;
    }
}

int CaptureQueue::Query(v4l2_buffer* buffer) const {
    std::lock_guard lock(mutex_);
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= buffers_.size()) {
        return -EINVAL;
    }
    Fill(buffer->index, buffer);
    return 0;
}

int CaptureQueue::CheckBuffer(const v4l2_buffer* buffer) const {
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != memory_ ||
        buffer->index >= buffers_.size()) {
        return -EINVAL;
    }
    return 0;
}

int CaptureQueue::Queue(v4l2_buffer* buffer) {
    std::lock_guard lock(mutex_);
    if (const int error = CheckBuffer(buffer); error != 0) {
        return error;
    }
    // Checked after the arguments, so a malformed buffer still gets EINVAL on a failed queue.
    if (failed_) {
        return -EIO;
    }
    Buffer& record = buffers_[buffer->index];
    // Only a buffer the client holds can be queued. This keeps an index from being in the lists
    // twice, and from being queued again while the thread fills it.
    if (record.state != State::kDequeued) {
        return -EINVAL;
    }
    // The address may differ each time, so it is checked on every call. A length above bufferSize_
    // is accepted and becomes the capacity given to the producer.
    if (memory_ == V4L2_MEMORY_USERPTR) {
        if (buffer->m.userptr == 0 || buffer->length < bufferSize_ ||
            !Writable(buffer->m.userptr, buffer->length)) {
            return -EINVAL;
        }
        record.userptr = buffer->m.userptr;
        record.length = buffer->length;
    }
    record.state = State::kQueued;
    record.bytesused = 0;
    record.flags = 0;
    queued_.push_back(buffer->index);
    Fill(buffer->index, buffer);
    changed_.notify_all();
    return 0;
}

int CaptureQueue::Dequeue(v4l2_buffer* buffer, bool nonBlocking) {
    std::unique_lock lock(mutex_);
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != memory_) {
        return -EINVAL;
    }
    if (!streaming_) {
        return -EINVAL;
    }
    if (done_.empty() && !failed_) {
        if (nonBlocking) {
            return -EAGAIN;
        }
        // Waiting releases the mutex, so the thread can deliver and StreamOff can proceed. A stop
        // during the wait answers EINVAL.
        changed_.wait(lock, [this] { return !done_.empty() || failed_ || !streaming_; });
        if (!streaming_) {
            return -EINVAL;
        }
    }
    // The error comes before finished frames: any still in done_ are not handed out once the
    // camera has failed.
    if (failed_) {
        return -EIO;
    }
    const std::uint32_t index = done_.front();
    done_.pop_front();
    // Must follow the pop, so that taking the last done frame lowers the signal.
    UpdateSignal();
    buffers_[index].state = State::kDequeued;
    Fill(index, buffer);
    return 0;
}

int CaptureQueue::StreamOn(Producer producer, v4l2_compat::ReadySignal* signal) {
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) {
        return -EINVAL;
    }
    // Starting twice succeeds but changes nothing: the first producer and signal stay, and the new
    // ones are dropped.
    if (streaming_) {
        return 0;
    }
    streaming_ = true;
    stopping_ = false;
    failed_ = false;
    signal_ = signal;
    producer_ = std::move(producer);
    // The new thread first needs the mutex held here, so it sees all the state set above. Buffers
    // queued before this call are filled at once.
    thread_ = std::thread([this] { Capture(); });
    return 0;
}

void CaptureQueue::StreamOff() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // Joined without the mutex, because Capture needs it to see stopping_ and return; holding it
    // would deadlock. A producer call in progress must return first, so this can take as long as
    // one frame.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    done_.clear();
    queued_.clear();
    for (Buffer& buffer : buffers_) {
        buffer.state = State::kDequeued;
    }
    streaming_ = false;
    stopping_ = false;
    failed_ = false;
    // Lowers the signal, which works only after done_ and failed_ are cleared and before the
    // pointer is dropped.
    UpdateSignal();
    signal_ = nullptr;
    producer_ = nullptr;
    // Wakes clients blocked in Dequeue, which find streaming_ false and return.
    changed_.notify_all();
}

void CaptureQueue::Capture() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) {
            return;
        }
        const std::uint32_t index = queued_.front();
        queued_.pop_front();
        // The reference and the target stay valid while unlocked, because streaming_ remains true
        // until this thread is joined and Request refuses to replace the buffers.
        Buffer& buffer = buffers_[index];
        buffer.state = State::kActive;
        std::uint8_t* target = memory_ == V4L2_MEMORY_MMAP
                                   ? mapped_ + static_cast<size_t>(stride_) * index
                                   : reinterpret_cast<std::uint8_t*>(buffer.userptr);
        const size_t capacity = buffer.length;
        FrameMeta meta{};
        // Released for the producer call so clients can queue, dequeue and query while a frame is
        // awaited.
        lock.unlock();
        const long bytes = producer_(target, capacity, &meta);
        lock.lock();
        if (bytes <= 0 || stopping_) {
            // Nothing to hand back: the buffer waits for the next frame, or for the stop.
            buffer.state = State::kQueued;
            // Back to the front, so it keeps its turn. After 0 bytes the loop picks the same
            // buffer and calls the producer again at once; after a stop, a frame that did arrive
            // is discarded.
            queued_.push_front(index);
            if (bytes < 0 && !stopping_) {
                // The camera is gone: no frame will come until the stream is started again.
                failed_ = true;
                UpdateSignal();
                changed_.notify_all();
                changed_.wait(lock, [this] { return stopping_; });
                return;
            }
            continue;
        }
        buffer.state = State::kDone;
        buffer.bytesused = static_cast<std::uint32_t>(bytes);
        buffer.flags = 0;
        buffer.meta = meta;
        done_.push_back(index);
        UpdateSignal();
        changed_.notify_all();
    }
}

// Accepts only the exact start of a buffer and at most one stride of length. With a stride of
// 12288, offset 24576 names buffer 2, while 4096 is refused. The descriptor stays the queue's own,
// and FreeMemory closes it.
int CaptureQueue::MapTarget(std::uint64_t offset, size_t length, int* memfd) const {
    std::lock_guard lock(mutex_);
    if (memory_ != V4L2_MEMORY_MMAP || memfd_ < 0 || stride_ == 0 || offset % stride_ != 0 ||
        offset / stride_ >= buffers_.size() || length == 0 || length > stride_) {
        return -EINVAL;
    }
    *memfd = memfd_;
    return 0;
}

}  // namespace v4l2_queue

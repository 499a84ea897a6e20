// Buffers, streaming and read().
#include "app/v4l2_compat/v4l2_device.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace v4l2_compat {

int V4l2Device::Buffers(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    if (request == VIDIOC_QUERYBUF) {
        return queue_.Query(static_cast<v4l2_buffer*>(argument));
    }
    if (request == VIDIOC_REQBUFS) {
        auto* buffers = static_cast<v4l2_requestbuffers*>(argument);
        if (OwnedByOther(file) || (readMode_ && owner_ == file)) {
            return -EBUSY;
        }
        if (const int error = CheckPriority(file); error != 0) {
            return error;
        }
        const int error = queue_.Request(buffers, SizeImage(format_, width_, height_));
        if (error == 0) {
            owner_ = buffers->count > 0 ? file : nullptr;
        }
        return error;
    }
    if (OwnedByOther(file) || readMode_) {
        return -EBUSY;
    }
    switch (request) {
        case VIDIOC_QBUF:
            return queue_.Queue(static_cast<v4l2_buffer*>(argument));
        case VIDIOC_DQBUF: {
            // The lock is let go while a blocking dequeue waits for the capture thread.
            mutex_.unlock();
            const int error = queue_.Dequeue(static_cast<v4l2_buffer*>(argument), nonBlocking);
            mutex_.lock();
            return error;
        }
        case VIDIOC_STREAMON:
            if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return -EINVAL;
            }
            return StartStream(file);
        case VIDIOC_STREAMOFF:
            if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return -EINVAL;
            }
            StopStream();
            return 0;
        default:
            return -ENOTTY;
    }
}

int V4l2Device::StartStream(OpenFile* file) {
    if (queue_.Streaming()) {
        return 0;
    }
    if (queue_.Count() == 0) {
        return -EINVAL;
    }
    std::string error;
    if (!session_->OpenPin(0, format_, width_, height_, &error) ||
        !session_->SetState(KSSTATE_RUN, &error)) {
        session_->ClosePin();
        Report("the stream did not start: " + error);
        return -EIO;
    }
    SetAgain();
    firstFrame_ = true;
    streamFormat_ = format_;
    streamWidth_ = width_;
    streamHeight_ = height_;
    clock_gettime(CLOCK_MONOTONIC, &streamStart_);
    lastStamp_ = 0;
    const int started = queue_.StreamOn(
        [this](std::uint8_t* out, size_t capacity, v4l2_queue::FrameMeta* meta) {
            return Produce(out, capacity, meta);
        },
        &file->signal);
    if (started != 0) {
        session_->ClosePin();
    }
    return started;
}

void V4l2Device::StopStream() {
    const bool streaming = queue_.Streaming();
    queue_.StreamOff();
    if (streaming) {
        session_->ClosePin();
    }
}

long V4l2Device::Produce(std::uint8_t* out, size_t capacity, v4l2_queue::FrameMeta* meta) {
    if (session_->State() != KSSTATE_RUN) {
        // A read that timed out left the stream paused: run it again.
        std::string error;
        if (!session_->SetState(KSSTATE_RUN, &error)) {
            Report("the stream stopped: " + error);
            return -1;
        }
    }
    CameraSession::FrameInfo info{};
    const NTSTATUS status = session_->ReadFrame(&frame_, &info);
    if (!NT_SUCCESS(status)) {
        // A camera that is slow to send is waited for again; one that is gone (unplugged, a
        // replay that stopped or ran out) never gives a frame again: say why.
        const std::string failure = session_->DeviceFailure();
        if (status == STATUS_IO_TIMEOUT && failure.empty()) {
            return 0;
        }
        Report(!failure.empty() ? failure : "the camera stopped sending: " + StatusText(status));
        return -1;
    }
    if (firstFrame_) {
        firstFrame_ = false;
        firstPicture_ = info.pictureNumber;
        firstTime_ = info.presentationTime;
    }
    if (frame_.empty()) {
        return 0;  // the driver could not decode this one: its number stays a gap
    }
    const size_t bytes =
        format_map::ToV4l2(*format_map::FindFormat(streamFormat_), streamWidth_, streamHeight_,
                           turn_, frame_.data(), frame_.size(), out, capacity, &scratch_);
    if (bytes == 0) {
        return 0;
    }
    meta->sequence = static_cast<std::uint32_t>(info.pictureNumber - firstPicture_);
    // Bus time from the stream's start, on the monotonic clock the stream started at; in virtual
    // bus time that runs ahead of the clock, so no frame is stamped later than its hand-over, and
    // each later than the one before.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long start = streamStart_.tv_sec * 1000000000LL + streamStart_.tv_nsec;
    long long stamp = start + (info.presentationTime - firstTime_) * 100;
    stamp = std::min(stamp, now.tv_sec * 1000000000LL + now.tv_nsec);
    stamp = std::max(stamp, lastStamp_ + 1000);
    lastStamp_ = stamp;
    meta->timestamp.tv_sec = stamp / 1000000000;
    meta->timestamp.tv_usec = (stamp % 1000000000) / 1000;
    return static_cast<long>(bytes);
}

long V4l2Device::Read(OpenFile* file, void* data, size_t size, bool nonBlocking) {
    std::unique_lock lock(mutex_);
    if (OwnedByOther(file) || (owner_ == file && !readMode_)) {
        return -EBUSY;
    }
    if (size == 0) {
        return 0;  // nothing asked: no stream started, no frame taken
    }
    if (!readMode_) {
        // read() runs a queue of our own buffers for as long as the open reads.
        const std::uint32_t frameBytes = SizeImage(format_, width_, height_);
        v4l2_requestbuffers request{};
        request.count = kReadBuffers;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_USERPTR;
        if (const int error = queue_.Request(&request, frameBytes); error != 0) {
            return error;
        }
        readBuffer_.assign(static_cast<size_t>(frameBytes) * request.count, 0);
        owner_ = file;
        readMode_ = true;
        haveReading_ = false;
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.index = i;
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_USERPTR;
            buffer.m.userptr = reinterpret_cast<unsigned long>(readBuffer_.data() +
                                                               static_cast<size_t>(frameBytes) * i);
            buffer.length = frameBytes;
            queue_.Queue(&buffer);
        }
        if (const int error = StartStream(file); error != 0) {
            // Nothing of the attempt stays: the next read tries again, or buffers may be asked.
            v4l2_requestbuffers none{};
            none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            none.memory = V4L2_MEMORY_USERPTR;
            queue_.Request(&none, 0);
            readBuffer_.clear();
            owner_ = nullptr;
            readMode_ = false;
            return error;
        }
    }
    if (!haveReading_) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_USERPTR;
        lock.unlock();
        const int error = queue_.Dequeue(&buffer, nonBlocking);
        lock.lock();
        if (error != 0) {
            return error;
        }
        if (!readMode_ || owner_ != file || haveReading_) {
            // The open stopped reading meanwhile, or another read of it took a frame first.
            return readMode_ && owner_ == file ? -EAGAIN : -EIO;
        }
        reading_ = buffer;
        haveReading_ = true;
        readOffset_ = 0;
    }
    // A frame is handed out across as many reads as the program makes, as the kernel's buffer
    // helper does: the next read goes on where this one stopped.
    const size_t bytes = std::min<size_t>(size, reading_.bytesused - readOffset_);
    std::memcpy(data, reinterpret_cast<const std::uint8_t*>(reading_.m.userptr) + readOffset_,
                bytes);
    readOffset_ += static_cast<std::uint32_t>(bytes);
    if (readOffset_ >= reading_.bytesused) {
        haveReading_ = false;
        queue_.Queue(&reading_);
    }
    return static_cast<long>(bytes);
}

int V4l2Device::MapTarget(std::uint64_t offset, size_t length, int* memfd) {
    std::lock_guard lock(mutex_);
    return queue_.MapTarget(offset, length, memfd);
}

bool V4l2Device::QueueFailed(OpenFile* file) {
    std::lock_guard lock(mutex_);
    return owner_ == file && queue_.Failed();
}

}  // namespace v4l2_compat

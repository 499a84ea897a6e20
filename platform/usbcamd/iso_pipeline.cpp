// The camera class's streaming pipeline: isochronous packets from the USB device, through the
// minidriver's packet and new-frame callbacks, into raw frames, and each raw frame through the
// raw-frame callback into the buffer of the oldest pending read.
#include <cstring>
#include <ctime>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usbcamd/camera_device.h"

namespace usbcamd {
namespace {

constexpr ULONG kPipelineTag = 0x70696355;  // "Ucip"
// One packet counts as one millisecond, so a full batch covers 32 ms of the bus. The packet buffer
// is sized by the same number.
constexpr ULONG kPacketsPerRead = 32;
// The longest a pipeline waits for a device that delivered nothing before asking it again.
constexpr ULONG kIdleWaitMilliseconds = 100;
// Stream header times are in units of 100 nanoseconds.
constexpr LONGLONG kHundredNanosecondsPerMillisecond = 10000;

// This clock stands still while the thread sleeps, so differences between two calls leave out time
// spent waiting. Both calls must come from the same thread. 2 s and 5 ns give 2000000005.
ULONGLONG ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(now.tv_nsec);
}

// Callers fill in the byte counts first and leave the request alone afterwards, since completion
// gives it back. They also call this without readsMutex_, which is not recursive: a completion
// that queued another read on the same thread would otherwise deadlock.
void Complete(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

}  // namespace

NTSTATUS CameraDevice::StartPipeline(ULONG rawFrameLength) {
    StopPipeline();
    // These checks come before direct assembly is ended, so a refused start leaves that mode
    // running.
    if (usb_ == nullptr || packetSize_ == 0 || rawFrameLength == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    StopFrameAssembly();  // packets handed in directly end where the device's begin
    packetBuffer_ = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPool, kPacketsPerRead * packetSize_, kPipelineTag));
    if (packetBuffer_ == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = assembler_.Start(Assembly(), rawFrameLength,
                                             [this](RawFrame& frame) { DeliverFrame(frame); });
    if (!NT_SUCCESS(status)) {
        // The assembler has already released its own memory when its start fails, so just the
        // packet buffer is left to give back.
        FreePoolAndClear(packetBuffer_);
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        counters_ = {};
        // The assembler's count runs on across streams. If it stands at 120 here and at 150 later,
        // this stream has completed 30 frames.
        framesAtStart_ = assembler_.FramesCompleted();
        pipelineError_ = STATUS_SUCCESS;
    }
    // The old stop must be cleared before the run is asked for, or the thread could begin the new
    // run, see the stop and leave at once.
    pipelineStop_ = false;
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        // Setting this under the lock keeps a waiting thread from missing it between its test and
        // its sleep. A thread made below finds it already set and does not wait.
        pipelineRun_ = true;
    }
    pipelineRunning_ = true;
    if (pipelineThread_.joinable()) {
        pipelineChanged_.notify_all();
    } else {
        pipelineThread_ = std::thread([this] { PipelineThread(); });
    }
    return STATUS_SUCCESS;
}

// Holds readsMutex_ except while a run is in progress. Taking the request and marking the loop as
// entered happen in one hold of the lock, so StopPipeline sees a run either not begun or in the
// loop, with no gap in between.
void CameraDevice::PipelineThread() {
    std::unique_lock<std::mutex> lock(readsMutex_);
    for (;;) {
        pipelineChanged_.wait(lock, [this] { return pipelineRun_ || pipelineExit_; });
        if (pipelineExit_) {
            return;
        }
        pipelineRun_ = false;
        pipelineInLoop_ = true;
        lock.unlock();
        PipelineLoop();
        lock.lock();
        pipelineInLoop_ = false;
        // StopPipeline waits on this same condition variable for the loop to be left.
        pipelineChanged_.notify_all();
    }
}

// Must not be called from the pipeline thread, for instance out of a read's completion: it would
// wait for a loop that cannot end until it returns.
void CameraDevice::StopPipeline() {
    // The flag stays set when a device error has ended the loop by itself, so a later stop still
    // cancels reads and frees the buffers.
    if (!pipelineRunning_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        // The loop tests this flag under the same lock before it sleeps, so the wake-up that
        // follows cannot fall between the test and the sleep.
        pipelineStop_ = true;
    }
    readQueued_.notify_all();
    // The thread may be asleep in either of two places: waiting for a read, or waiting for the
    // device. Each needs its own wake-up.
    usb_->WakeWaiters();
    {
        // A run the thread has not begun is taken back; one it has begun is waited out.
        std::unique_lock<std::mutex> lock(readsMutex_);
        pipelineRun_ = false;
        pipelineChanged_.wait(lock, [this] { return !pipelineInLoop_; });
    }
    pipelineRunning_ = false;
    // Only now, with the loop left, can no frame be on its way to a read. The assembler and packet
    // buffer are freed after that for the same reason, as the loop works in both.
    for (ULONG stream = 0; stream < kMaxStreams; ++stream) {
        CompleteReads(stream, STATUS_CANCELLED);
    }
    assembler_.Stop();
    FreePoolAndClear(packetBuffer_);
}

// Needed before the device is destroyed, because destroying a std::thread that is still joinable
// ends the process.
void CameraDevice::EndPipelineThread() {
    StopPipeline();
    if (!pipelineThread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        pipelineExit_ = true;
    }
    pipelineChanged_.notify_all();
    pipelineThread_.join();
}

void CameraDevice::QueueRead(StreamRecord& stream, HW_STREAM_REQUEST_BLOCK* srb) {
    // Only the first buffer of a request is used. The checks here let DeliverFrame use the header,
    // its data pointer and its extent without testing them again.
    KSSTREAM_HEADER* header =
        srb->NumberOfBuffers >= 1 ? srb->CommandData.DataBufferArray : nullptr;
    if (header == nullptr || header->Data == nullptr || header->FrameExtent == 0 ||
        header->Size < sizeof(KSSTREAM_HEADER)) {
        Complete(srb, STATUS_INVALID_PARAMETER);
        return;
    }
    header->DataUsed = 0;
    NTSTATUS refusal = STATUS_SUCCESS;
    {
        // The test and the queueing share one hold of the lock. A device error is recorded under
        // it before the queues are emptied, so a read either gets in ahead and is completed by
        // that sweep, or sees the error and is refused; none is left waiting.
        std::lock_guard<std::mutex> lock(readsMutex_);
        if (stream.state == KSSTATE_STOP) {
            refusal = STATUS_INVALID_DEVICE_STATE;
        } else if (!NT_SUCCESS(pipelineError_)) {
            refusal = pipelineError_;  // the device went away while streaming
        } else {
            reads_[stream.object->StreamNumber].push_back(srb);
        }
    }
    if (!NT_SUCCESS(refusal)) {
        Complete(srb, refusal);
        return;
    }
    readQueued_.notify_all();
}

void CameraDevice::CompleteReads(ULONG streamNumber, NTSTATUS status) {
    std::deque<HW_STREAM_REQUEST_BLOCK*> pending;
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        // The queue is emptied in one step and completed outside the lock. A read queued by a
        // completion goes into the live queue, not into the list being walked here.
        pending.swap(reads_[streamNumber]);
    }
    for (HW_STREAM_REQUEST_BLOCK* srb : pending) {
        srb->ActualBytesTransferred = 0;
        Complete(srb, status);
    }
}

CameraDevice::PipelineCounters CameraDevice::Counters() const {
    std::lock_guard<std::mutex> lock(readsMutex_);
    PipelineCounters counters = counters_;
    counters.frames = assembler_.FramesCompleted() - framesAtStart_;
    counters.bytesDiscarded = assembler_.BytesDiscarded();
    return counters;
}

// The caller must hold readsMutex_.
bool CameraDevice::ReadsPending() {
    return !reads_[0].empty() || !reads_[1].empty();
}

void CameraDevice::PipelineLoop() {
    USBD_ISO_PACKET_DESCRIPTOR packets[kPacketsPerRead];
    // Virtual bus time stands still while nobody reads, packet by packet: no frame is lost to a
    // slow client. In real time the camera does not wait. False when the pipeline is to stop.
    auto awaitReader = [this] {
        std::unique_lock<std::mutex> lock(readsMutex_);
        if (kclock::IsVirtual()) {
            readQueued_.wait(lock, [this] { return pipelineStop_ || ReadsPending(); });
        }
        return !pipelineStop_;
    };
    for (;;) {
        if (!awaitReader()) {
            return;
        }
        ULONG count = 0;
        // The lock is not held during the device read, so clients can go on queueing and stopping
        // meanwhile.
        const NTSTATUS status = usb_->ReadIsochronousPackets(
            packetBuffer_, kPacketsPerRead * packetSize_, packets, kPacketsPerRead, &count);
        const ULONGLONG processingStart = ThreadCpuNanoseconds();
        if (!NT_SUCCESS(status)) {
            {
                std::lock_guard<std::mutex> lock(readsMutex_);
                // The error has to be in place before the queues are emptied, or a read arriving
                // in between would wait on a loop that has ended.
                pipelineError_ = status;
            }
            for (ULONG stream = 0; stream < kMaxStreams; ++stream) {
                CompleteReads(stream, status);
            }
            return;
        }
        if (count == 0) {
            // Nothing on the bus yet: wait for the device rather than ask again at once.
            usb_->WaitForPackets(kIdleWaitMilliseconds, &pipelineStop_);
            continue;
        }
        for (ULONG i = 0; i < count && i < kPacketsPerRead; ++i) {
            // The first packet was already waited for before the batch was read. If packet 10 ends
            // a frame that takes the last pending read, in virtual time packet 11 and the rest
            // stay in the buffer until another read comes.
            if (i > 0 && !awaitReader()) {
                return;
            }
            // Length is held against the room left after the offset, so no sum can wrap. With
            // 1024-byte packets the buffer has 32768 bytes; offset 32000 leaves 768, and a length
            // of 1000 is outside.
            const USBD_ISO_PACKET_DESCRIPTOR& packet = packets[i];
            // A descriptor that points outside the batch buffer carries no bytes.
            const bool inside = packet.Offset <= kPacketsPerRead * packetSize_ &&
                                packet.Length <= kPacketsPerRead * packetSize_ - packet.Offset;
            ULONGLONG busMs = 0;
            {
                // The lock is let go before the packet is submitted, because a packet that ends a
                // frame runs DeliverFrame inside that call, and it takes the same lock.
                std::lock_guard<std::mutex> lock(readsMutex_);
                busMs = ++counters_.busMilliseconds;
                if (packet.Status < 0) {
                    ++counters_.errorPackets;
                }
            }
            // A packet without usable bytes is still submitted, so the minidriver sees its status
            // and it still takes its millisecond.
            assembler_.Submit(inside ? packetBuffer_ + packet.Offset : nullptr,
                              inside ? packet.Length : 0, packet.Status, busMs);
        }
        const ULONGLONG spent = ThreadCpuNanoseconds() - processingStart;
        std::lock_guard<std::mutex> lock(readsMutex_);
        counters_.cpuNanoseconds += spent;
    }
}

// Runs on the pipeline thread from within the assembler's Submit, while the frame's bytes and
// context are still intact. Each pin gives up at most its oldest read, and the minidriver is
// called once for each read taken.
void CameraDevice::DeliverFrame(RawFrame& frame) {
    HW_STREAM_REQUEST_BLOCK* targets[kMaxStreams] = {};
    LONGLONG picture = 0;
    LONGLONG dropped = 0;
    ULONGLONG now = 0;
    {
        std::lock_guard<std::mutex> lock(readsMutex_);
        for (ULONG s = 0; s < kMaxStreams; ++s) {
            if (!reads_[s].empty()) {
                targets[s] = reads_[s].front();
                reads_[s].pop_front();
            }
        }
        if (targets[0] == nullptr && targets[1] == nullptr) {
            ++counters_.dropped;
            return;
        }
        // The assembler counts the frame before handing it over, so the first frame is number 1.
        // Dropped frames take numbers too: after two drops, the next delivered frame is number 3
        // with a drop count of 2.
        picture = static_cast<LONGLONG>(assembler_.FramesCompleted() - framesAtStart_);
        dropped = static_cast<LONGLONG>(counters_.dropped);
        now = counters_.busMilliseconds;
    }
    // The minidriver may use the raw frame as scratch while it converts (the video decoder's
    // doubled field), so a frame read on both pins needs the frame's bytes kept for the second.
    UCHAR* kept = nullptr;
    if (targets[0] != nullptr && targets[1] != nullptr && frame.length != 0) {
        // The copy is made only when both pins read this frame; a single reader does not pay for
        // it.
        kept = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, frame.length, kPipelineTag));
        if (kept != nullptr) {
            std::memcpy(kept, frame.bytes, frame.length);
        }
    }
    bool firstDone = false;
    for (ULONG s = 0; s < kMaxStreams; ++s) {
        HW_STREAM_REQUEST_BLOCK* srb = targets[s];
        if (srb == nullptr) {
            continue;
        }
        if (firstDone && kept != nullptr) {
            std::memcpy(frame.bytes, kept, frame.length);
        }
        firstDone = true;
        KSSTREAM_HEADER* header = srb->CommandData.DataBufferArray;
        // Stays 0 if no callback table is set, and the read then completes as an empty frame.
        ULONG bytes = 0;
        const ULONGLONG rawFrameStart = ThreadCpuNanoseconds();
        if (table2_ != nullptr) {
            table2_.load()->CamProcessRawVideoFrameEx(
                &busDeviceObject_, context_, frame.frameContext, header->Data, header->FrameExtent,
                frame.bytes, frame.capacity, frame.packets, &bytes, frame.length, s);
        } else if (table1_ != nullptr) {
            table1_.load()->CamProcessRawVideoFrame(&busDeviceObject_, context_, frame.frameContext,
                                                    header->Data, header->FrameExtent, frame.bytes,
                                                    frame.capacity, frame.packets, &bytes);
        }
        const ULONGLONG rawFrameSpent = ThreadCpuNanoseconds() - rawFrameStart;
        if (bytes > header->FrameExtent) {
            bytes = header->FrameExtent;  // never report more than the buffer holds
        }
        header->DataUsed = bytes;
        header->PresentationTime = {
            static_cast<LONGLONG>(frame.startMs) * kHundredNanosecondsPerMillisecond, 1, 1};
        // The end time is that of the packet that closed the frame and opens the next, so
        // successive frames meet without a gap. A frame begun at 10 ms and closed at 43 ms starts
        // at 100000 and lasts 330000.
        header->Duration =
            static_cast<LONGLONG>(now - frame.startMs) * kHundredNanosecondsPerMillisecond;
        header->OptionsFlags =
            KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
        // The frame information lies beyond the basic header, so it is written only when the
        // client's header is large enough to hold it.
        if (header->Size >= sizeof(KS_VIDEO_STREAM_HEADER)) {
            auto* video = reinterpret_cast<KS_VIDEO_STREAM_HEADER*>(header);
            video->FrameInfo.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
            video->FrameInfo.PictureNumber = picture;
            video->FrameInfo.DropCount = dropped;
        }
        srb->ActualBytesTransferred = bytes;
        {
            // Counted before completion, so a client that reads the counters once its read is back
            // finds that frame included.
            std::lock_guard<std::mutex> lock(readsMutex_);
            ++counters_.delivered;
            counters_.rawFrameCpuNanoseconds += rawFrameSpent;
            ++counters_.rawFrameCalls;
            if (bytes == 0) {
                ++counters_.empty;
            }
        }
        Complete(srb, STATUS_SUCCESS);
    }
    if (kept != nullptr) {
        ExFreePool(kept);
    }
}

}  // namespace usbcamd

/*
 * Passes the newest frame from one publisher to many waiting viewers through a shared pointer and
 * a counter, both guarded by one mutex. Publish replaces the frame and raises the number;
 * WaitNewer compares that number with the last one its caller saw. Close is final: later frames
 * are dropped and new viewers refused.
 */
#include "app/live_view/frame_hub.h"

#include <chrono>

void FrameHub::Publish(std::vector<std::uint8_t> bytes,
                       std::chrono::steady_clock::time_point completed) {
    auto shared = std::make_shared<const Picture>(Picture{std::move(bytes), completed});
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // The previous frame is freed here unless a viewer is still sending it.
        latest_ = std::move(shared);
        ++number_;
    }
    newFrame_.notify_all();
}

void FrameHub::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    newFrame_.notify_all();
}

bool FrameHub::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

FrameHub::Frame FrameHub::Latest(std::uint64_t* number) const {
    std::lock_guard lock(mutex_);
    if (number != nullptr) {
        *number = number_;
    }
    return latest_;
}

FrameHub::Frame FrameHub::WaitNewer(std::uint64_t after, unsigned milliseconds,
                                    std::uint64_t* number) const {
    std::unique_lock lock(mutex_);
    // The predicate also covers a frame published before the wait began. A viewer at 7 that finds
    // 10 published gets frame 10, never 8 or 9.
    newFrame_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [&] { return closed_ || number_ > after; });
    if (closed_ || number_ <= after) {
        return nullptr;
    }
    *number = number_;
    return latest_;
}

std::shared_ptr<FrameHub::Slot> FrameHub::Join() {
    std::lock_guard lock(mutex_);
    if (closed_ || viewers_ >= maxViewers_) {
        return nullptr;
    }
    ++viewers_;
    return std::make_shared<Slot>(this);
}

unsigned FrameHub::Viewers() const {
    std::lock_guard lock(mutex_);
    return viewers_;
}

// Locks the hub's mutex, so the hub must outlive every slot.
FrameHub::Slot::~Slot() {
    std::lock_guard lock(hub_->mutex_);
    --hub_->viewers_;
}

// The latest frame of a running stream, handed to any number of viewers. The camera's thread
// publishes each frame; every viewer waits for one newer than the last it took and gets the newest
// there is, so a viewer that cannot keep up skips frames instead of holding the camera or the
// others back. Each viewer holds at most one frame, so memory does not grow with a slow viewer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class FrameHub {
  public:
    struct Picture {
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point completed;  // when the camera's read completed
    };
    using Frame = std::shared_ptr<const Picture>;

    explicit FrameHub(unsigned maxViewers) : maxViewers_(maxViewers) {}

    // The camera's side: a new latest frame; waiting viewers wake.
    void Publish(std::vector<std::uint8_t> bytes, std::chrono::steady_clock::time_point completed);
    // No more frames: every waiting viewer wakes with none.
    void Close();
    bool Closed() const;

    // The newest frame and its number (0 and none before the first).
    Frame Latest(std::uint64_t* number = nullptr) const;
    // Waits up to `milliseconds` for a frame newer than `after`; none on timeout or once closed.
    Frame WaitNewer(std::uint64_t after, unsigned milliseconds, std::uint64_t* number) const;

    // A viewer's place, given back when the last copy goes; none when all places are taken.
    class Slot;
    std::shared_ptr<Slot> Join();
    unsigned Viewers() const;
    unsigned MaxViewers() const { return maxViewers_; }

  private:
    const unsigned maxViewers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable newFrame_;
    Frame latest_;
    std::uint64_t number_ = 0;
    bool closed_ = false;
    unsigned viewers_ = 0;
};

class FrameHub::Slot {
  public:
    explicit Slot(FrameHub* hub) : hub_(hub) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    FrameHub* hub_;
};

// Shared by the fuzz targets: a reader over the fuzzer's bytes, one driver session per sensor kind,
// and a read of every output byte so that bad data in it is reported where it is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/camera/driver_session.h"
#include "platform/kernel/clock.h"

namespace fuzz {

// Takes values from the front of the input; past its end every value is zero.
class Input {
  public:
    Input(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::uint32_t Long() { return static_cast<std::uint32_t>(Word()) << 16 | Word(); }
    // Up to `count` bytes; returns how many there were.
    size_t Take(size_t count, const std::uint8_t** bytes) {
        const size_t n = count < Remaining() ? count : Remaining();
        *bytes = data_ + pos_;
        pos_ += n;
        return n;
    }
    size_t Remaining() const { return size_ - pos_; }

  private:
    const std::uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Every byte of an output buffer is read: uninitialised or out-of-bounds bytes are caught by the
// sanitizers here rather than by whoever uses the output later.
inline void ReadEveryByte(const void* data, size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    volatile std::uint8_t sink = sum;
    (void)sink;
}

// A driver session on a simulated camera with the given sensor, opened once per process (opening
// detects the sensor, which is the slow part). The clock is virtual: no waits are slept.
inline DriverSession& SessionFor(unsigned sensorIndex) {
    // Never destroyed: closing one at exit would reach the registry, whose statics may be gone.
    static DriverSession* sessions[4] = {};
    static const char* const kNames[4] = {"saa7111", "ov7620", "sanyo", "hei"};
    const unsigned index = sensorIndex % 4;
    if (sessions[index] == nullptr) {
        kclock::SetVirtual(true);
        sessions[index] = new DriverSession();
        std::string error;
        if (!sessions[index]->Open(*FindSensor(kNames[index]), SimdMode::kAuto, &error)) {
            std::abort();  // the harness itself is broken: no input can be judged
        }
    }
    // The camera logs every control transfer; a session kept for the whole run would otherwise
    // hold the log of every input's set-up (over a gigabyte within minutes).
    sessions[index]->Camera()->ClearTransfers();
    return *sessions[index];
}

}  // namespace fuzz

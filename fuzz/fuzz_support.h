// Shared by the fuzz targets: a reader over the fuzzer's bytes, driver sessions kept set up for the
// last few formats of each sensor kind, a scratch folder, and a check of every output byte so that
// bad data in it is reported where it is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCCAM_FUZZ_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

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

// Every byte of an output buffer is checked: out-of-bounds bytes are caught by the sanitizers here
// rather than by whoever uses the output later. AddressSanitizer's shadow of the whole range is
// looked at in one call (its first bad byte is then read, for the usual report), and a byte of
// every page is read, so that memory that is not there (a mapping past its file) faults here too.
// Reading every byte instead cost a shadow check for each and was a good part of the time of the
// targets that read whole frames. Kept out of the coverage instrumentation (and so not inlined
// into a target's instrumented code): its loop is the harness's, not the code under test's.
__attribute__((noinline, no_sanitize("coverage"))) inline void ReadEveryByte(const void* data,
                                                                             size_t size) {
    if (size == 0) {
        return;
    }
    const auto* bytes = static_cast<const volatile std::uint8_t*>(data);
#ifdef PCCAM_FUZZ_ASAN
    if (const void* bad = __asan_region_is_poisoned(const_cast<void*>(data), size)) {
        (void)*static_cast<const volatile std::uint8_t*>(bad);
    }
#endif
    constexpr size_t kPage = 4096;
    std::uint8_t sum = 0;
    for (size_t i = 0; i < size; i += kPage) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    sum = static_cast<std::uint8_t>(sum + bytes[size - 1]);
    volatile std::uint8_t sink = sum;
    (void)sink;
}

// A folder of the process's own for the files a target writes (settings files, scenes), in memory
// where the system has a tmpfs: a settings save syncs the file and its folder, which on a disk
// takes milliseconds (more than the rest of an input) and on tmpfs nothing. It goes when the
// process exits normally: a campaign run with -fork or -jobs starts a process after another, and
// their folders would otherwise fill the tmpfs, which is memory. (After a crash it stays.)
inline const std::string& ScratchFolder() {
    // Never destroyed, so that the exit handler finds it whatever the order of destruction.
    static const std::string* const folder = [] {
        char shared[] = "/dev/shm/pccam-fuzz-XXXXXX";
        char temporary[] = "/tmp/pccam-fuzz-XXXXXX";
        const char* made = ::mkdtemp(shared);
        if (made == nullptr && (made = ::mkdtemp(temporary)) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        });
        return new std::string(made);
    }();
    return *folder;
}

// A picture for the simulated camera to show: one 4:2:0 frame (width x height luma samples, then
// the two chroma planes at half size) written once as a YUV4MPEG2 file in the scratch folder; its
// path. The frame is the samples as given.
inline std::string WriteStillPicture(int width, int height, const std::string& samples) {
    const std::string path = ScratchFolder() + "/scene.y4m";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fprintf(file, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\nFRAME\n", width, height);
    if (std::fwrite(samples.data(), 1, samples.size(), file) != samples.size() ||
        std::fclose(file) != 0) {
        std::abort();
    }
    return path;
}

// A session on the sensor set up for the format, as DriverSession::Configure leaves it. A set-up
// starts a stream (bandwidth, the stored settings, the sensor's initialisation over the serial
// bus), which takes longer than a small frame's whole input, and gives the same state for the
// same arguments: so the sessions of the last few set-ups of each sensor are kept, and an input
// whose set-up is among them takes its session as it is. Null when the driver refuses the set-up
// (which it does every time for the same arguments, so a refusal is remembered too).
inline DriverSession* ConfiguredSession(unsigned sensorIndex, frame_files::Format format, int width,
                                        int height, unsigned qualityIndex) {
    struct SetUp {
        frame_files::Format format;
        int width;
        int height;
        unsigned quality;
        auto operator<=>(const SetUp&) const = default;
    };
    struct Kept {
        DriverSession* session;
        SetUp setUp;
        bool configured;
        std::uint64_t used;
    };
    constexpr size_t kKeptPerSensor = 8;
    static const char* const kNames[4] = {"saa7111", "ov7620", "sanyo", "hei"};
    // Never destroyed: closing one at exit would reach the registry, whose statics may be gone.
    static std::vector<Kept>* kept = new std::vector<Kept>[4];
    static std::uint64_t clock = 0;
    // Set-ups the driver refused (a size the format does not offer, a quality past the last row):
    // refused again every time, so remembered rather than tried with another stream start.
    static std::set<SetUp>* refused = new std::set<SetUp>[4];
    std::vector<Kept>& pool = kept[sensorIndex % 4];
    const SetUp wanted{format, width, height, qualityIndex};
    for (Kept& k : pool) {
        if (k.configured && k.setUp == wanted) {
            k.used = ++clock;
            return k.session;
        }
    }
    if (refused[sensorIndex % 4].count(wanted) != 0) {
        return nullptr;
    }
    Kept* slot = nullptr;
    if (pool.size() < kKeptPerSensor) {
        kclock::SetVirtual(true);
        auto* session = new DriverSession();
        std::string error;
        if (!session->Open(*FindSensor(kNames[sensorIndex % 4]), SimdMode::kAuto, &error)) {
            std::abort();  // the harness itself is broken: no input can be judged
        }
        pool.push_back(Kept{session, wanted, false, 0});
        slot = &pool.back();
    } else {
        slot = &pool.front();
        for (Kept& k : pool) {
            slot = k.used < slot->used ? &k : slot;
        }
    }
    std::string error;
    slot->setUp = wanted;
    slot->used = ++clock;
    slot->configured = slot->session->Configure(format, width, height, qualityIndex, &error);
    if (!slot->configured) {
        refused[sensorIndex % 4].insert(wanted);
    }
    return slot->configured ? slot->session : nullptr;
}

}  // namespace fuzz

// The V4L2 layer as a program meets it: random sequences of open, dup, dup2, close, every ioctl the
// layer answers (with random arguments), mmap and munmap of its buffers, poll and read, on random
// descriptors, against the simulated camera in virtual time. The layer is linked in front of libc,
// as its preload puts it. Every descriptor is non-blocking, so no call waits for a frame; every
// pointer an argument carries points into memory of this program's (user-pointer buffers into a
// region of its own), as a correct program's would; everything else is the input's.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/v4l2_layer_ops.h"

namespace {

using namespace v4l2_layer_ops;

constexpr const char* kDevice = "/dev/video-pccam0";

// User-pointer buffers live here: eight of a megabyte (a 640x480 RGB24 frame fits one).
constexpr size_t kUserSlot = 1 << 20;
alignas(4096) std::uint8_t gUserMemory[8 * kUserSlot];

// A still scene of one picture (a file of one YUV4MPEG2 frame): the camera encodes it once for
// each capture set-up and sends it again, where the moving test scene was drawn and encoded anew
// for every frame of every stream (a tenth of an input's time), which no input needs: what the
// layer does with a frame does not depend on what it shows. The picture has detail at every
// scale, so that its frames are coded with more than flat blocks.
std::string WriteStillScene() {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    std::string samples;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double wave = std::sin(x * 0.21 + y * 0.05) * std::cos(y * 0.13 - x * 0.02);
            const int check = ((x / 8 + y / 8) & 1) != 0 ? 24 : -24;
            samples.push_back(static_cast<char>(std::clamp(
                static_cast<int>(128 + 70 * wave + check + (x - kWidth / 2) / 4), 16, 235)));
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth / 2; ++x) {
                const int value = plane == 0 ? 128 + (x - kWidth / 4) / 2 : 128 + (y - kHeight / 4);
                samples.push_back(static_cast<char>(std::clamp(value, 16, 240)));
            }
        }
    }
    return fuzz::WriteStillPicture(kWidth, kHeight, samples);
}

struct Harness {
    Harness() {
        // The layer keeps controls in memory; nothing of a settings file is touched.
        const std::string registry = fuzz::ScratchFolder() + "/registry.reg";
        ::setenv("PCCAM_REGISTRY", registry.c_str(), 1);
        ::setenv("PCCAM_V4L2_DEVICE", "sim:ov7620", 1);
        ::setenv("PCCAM_V4L2_SOURCE", WriteStillScene().c_str(), 1);
        ::unsetenv("PCCAM_V4L2_REALTIME");
        ::unsetenv("PCCAM_V4L2_RECORD_USB");
    }
    int fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

    int FreeSlot() const {
        for (int i = 0; i < kSlots; ++i) {
            if (fds[i] < 0) {
                return i;
            }
        }
        return -1;
    }
    void Put(int slot, int fd) {
        if (slot < 0) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        if (fds[slot] >= 0 && fds[slot] != fd) {
            close(fds[slot]);
        }
        fds[slot] = fd;
    }
    void CloseAll() {
        for (int& fd : fds) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
};

void FixArgument(unsigned long request, void* argument, fuzz::Input& in, v4l2_ext_control* controls,
                 size_t controlCount) {
    switch (request) {
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
        case VIDIOC_QUERYBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(argument);
            if (buffer->memory == V4L2_MEMORY_USERPTR) {
                buffer->m.userptr =
                    reinterpret_cast<unsigned long>(gUserMemory + (in.Byte() % 8) * kUserSlot);
                buffer->length = std::min<std::uint32_t>(buffer->length, kUserSlot);
            } else {
                buffer->m.planes = nullptr;
            }
            break;
        }
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS: {
            auto* list = static_cast<v4l2_ext_controls*>(argument);
            list->count %= static_cast<std::uint32_t>(controlCount + 1);
            list->controls = controls;
            break;
        }
        default:
            break;
    }
}

void Call(Harness& harness, fuzz::Input& in) {
    const std::uint8_t op = in.Byte() % kOpCount;
    const int slot = in.Byte() % kSlots;
    const int fd = harness.fds[slot];
    switch (op) {
        case kOpen: {
            const int flags = O_RDWR | O_NONBLOCK | ((in.Byte() & 1) != 0 ? O_CLOEXEC : 0);
            harness.Put(slot, open(kDevice, flags));
            break;
        }
        case kDup:
            harness.Put(harness.FreeSlot(), dup(fd));
            break;
        case kDupFd:
            harness.Put(harness.FreeSlot(), fcntl(fd, F_DUPFD_CLOEXEC, 0));
            break;
        case kDup2: {
            const int target = in.Byte() % kSlots;
            if (fd >= 0) {
                const int number = harness.fds[target] >= 0 ? harness.fds[target] : 200 + target;
                const int result = dup2(fd, number);
                if (result >= 0) {
                    harness.fds[target] = result;  // what was there is closed by dup2 itself
                    if (target != slot && harness.fds[slot] == result) {
                        harness.fds[slot] = -1;
                    }
                }
            }
            break;
        }
        case kClose:
            if (fd >= 0) {
                close(fd);
                harness.fds[slot] = -1;
            }
            break;
        case kIoctl: {
            const unsigned long request = Request(in.Byte());
            const bool none = (in.Byte() & 1) != 0;
            alignas(8) std::uint8_t argument[256] = {};
            const size_t size = std::min<size_t>(_IOC_SIZE(request), sizeof(argument));
            const std::uint8_t* bytes = nullptr;
            if (const size_t got = in.Take(size, &bytes)) {
                std::memcpy(argument, bytes, got);
            }
            v4l2_ext_control controls[8] = {};
            for (v4l2_ext_control& control : controls) {
                control.id = in.Long();
                control.value = static_cast<std::int32_t>(in.Long());
            }
            FixArgument(request, argument, in, controls, std::size(controls));
            ioctl(fd, request, none ? nullptr : argument);
            fuzz::ReadEveryByte(argument, size);
            break;
        }
        case kMmap: {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = in.Byte();
            const std::uint8_t flags = in.Byte();
            const std::uint32_t offset = in.Long();
            const std::uint32_t length = in.Long() % (4 << 20);
            if (ioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0) {
                buffer.m.offset = offset;
                buffer.length = length;
            }
            const off_t at = (flags & 1) != 0 ? static_cast<off_t>(offset) : buffer.m.offset;
            const size_t bytes = (flags & 2) != 0 ? length : buffer.length;
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
            if (mapped != MAP_FAILED) {
                fuzz::ReadEveryByte(mapped, bytes);
                munmap(mapped, bytes);
            }
            break;
        }
        case kPoll: {
            pollfd entry{fd, static_cast<short>(in.Byte()), 0};
            poll(&entry, 1, 0);
            break;
        }
        case kRead: {
            static std::uint8_t data[1 << 20];
            const size_t size = std::min<size_t>(static_cast<size_t>(in.Word()) * 64, sizeof(data));
            const ssize_t got = read(fd, data, size);
            if (got > 0) {
                fuzz::ReadEveryByte(data, static_cast<size_t>(got));
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    fuzz::Input in(data, size);
    // A bounded number of calls an input, so that one input never runs long.
    for (int calls = 0; calls < 64 && in.Remaining() > 0; ++calls) {
        Call(*harness, in);
    }
    harness->CloseAll();
    return 0;
}

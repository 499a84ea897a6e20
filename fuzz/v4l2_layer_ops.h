// The calls the V4L2 layer's fuzz target makes, one byte each followed by its operands; shared
// with the seed writer.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <iterator>

#include "app/v4l2_compat/v4l2_requests.h"

namespace v4l2_layer_ops {

// Zero, the byte mutations make most often, is a poll: one cheap system call. An open costs
// eight (the ready signal's socket pair made, looked at and later closed), and when zero meant
// an open, mutated inputs spent more than half their calls, and most of their time, opening.
enum Op : std::uint8_t {
    kPoll,   // slot, events byte
    kOpen,   // flags byte (bit 0: O_CLOEXEC); into the slot byte
    kDup,    // slot; into the next free slot
    kDup2,   // slot, target slot
    kClose,  // slot
    kIoctl,  // slot, request byte, flags byte (bit 0: no argument), then the argument's bytes
    kMmap,   // slot, buffer index byte, flags byte (bit 0: an offset of its own, bit 1: a length)
    kRead,   // slot, size word (in 64-byte units)
    kDupFd,  // slot; fcntl(F_DUPFD_CLOEXEC) into the next free slot
    kOpCount,
};

constexpr int kSlots = 8;
// An ioctl's argument is followed by eight controls (id and value, four bytes each) that a list
// of extended controls points to.
constexpr int kControlBytes = 8 * 8;

// The requests, by the byte that picks one: every ioctl the layer answers, then two it does not.
constexpr size_t kAnswered = std::size(v4l2_compat::kAnsweredRequests);
constexpr size_t kRequestCount = kAnswered + 2;
constexpr unsigned long Request(size_t index) {
    index %= kRequestCount;
    return index < kAnswered    ? v4l2_compat::kAnsweredRequests[index]
           : index == kAnswered ? VIDIOC_G_AUDIO
                                : VIDIOC_CROPCAP;
}

constexpr std::uint8_t RequestIndex(unsigned long request) {
    for (size_t i = 0; i < kRequestCount; ++i) {
        if (Request(i) == request) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return 0;
}

}  // namespace v4l2_layer_ops

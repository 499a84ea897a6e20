// The calls the V4L2 layer's fuzz target makes, one byte each followed by its operands; shared
// with the seed writer.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <iterator>

namespace v4l2_layer_ops {

enum Op : std::uint8_t {
    kOpen,   // flags byte (bit 0: O_CLOEXEC); into the slot byte
    kDup,    // slot; into the next free slot
    kDup2,   // slot, target slot
    kClose,  // slot
    kIoctl,  // slot, request byte, flags byte (bit 0: no argument), then the argument's bytes
    kMmap,   // slot, buffer index byte, flags byte (bit 0: an offset of its own, bit 1: a length)
    kPoll,   // slot, events byte
    kRead,   // slot, size word (in 64-byte units)
    kDupFd,  // slot; fcntl(F_DUPFD_CLOEXEC) into the next free slot
    kOpCount,
};

constexpr int kSlots = 8;
// An ioctl's argument is followed by eight controls (id and value, four bytes each) that a list
// of extended controls points to.
constexpr int kControlBytes = 8 * 8;

// The requests, by the byte that picks one: every ioctl the layer answers, and two it does not.
constexpr unsigned long kRequests[] = {
    VIDIOC_QUERYCAP,       VIDIOC_G_PRIORITY,      VIDIOC_S_PRIORITY,
    VIDIOC_ENUM_FMT,       VIDIOC_G_FMT,           VIDIOC_TRY_FMT,
    VIDIOC_S_FMT,          VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS,
    VIDIOC_G_PARM,         VIDIOC_S_PARM,          VIDIOC_QUERYCTRL,
    VIDIOC_QUERY_EXT_CTRL, VIDIOC_QUERYMENU,       VIDIOC_G_CTRL,
    VIDIOC_S_CTRL,         VIDIOC_G_EXT_CTRLS,     VIDIOC_S_EXT_CTRLS,
    VIDIOC_TRY_EXT_CTRLS,  VIDIOC_ENUMINPUT,       VIDIOC_G_INPUT,
    VIDIOC_S_INPUT,        VIDIOC_ENUMSTD,         VIDIOC_G_STD,
    VIDIOC_S_STD,          VIDIOC_REQBUFS,         VIDIOC_QUERYBUF,
    VIDIOC_QBUF,           VIDIOC_DQBUF,           VIDIOC_STREAMON,
    VIDIOC_STREAMOFF,      VIDIOC_SUBSCRIBE_EVENT, VIDIOC_UNSUBSCRIBE_EVENT,
    VIDIOC_DQEVENT,        VIDIOC_G_AUDIO,         VIDIOC_CROPCAP,
};

constexpr std::uint8_t RequestIndex(unsigned long request) {
    for (size_t i = 0; i < std::size(kRequests); ++i) {
        if (kRequests[i] == request) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return 0;
}

}  // namespace v4l2_layer_ops

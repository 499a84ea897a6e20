// The ioctls the layer answers on the device (every other one answers ENOTTY).
#pragma once

#include <linux/videodev2.h>

namespace v4l2_compat {

// Names the requests as compile-time constants, grouped roughly as the device's handlers are:
// formats, controls, inputs and standards, buffers and streaming, events. It carries no behaviour
// of its own, so a request newly handled by V4l2Device also needs its entry here to count as
// answered.
constexpr unsigned long kAnsweredRequests[] = {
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
    VIDIOC_DQEVENT,
};

}  // namespace v4l2_compat

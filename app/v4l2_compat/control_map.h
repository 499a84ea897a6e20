// The camera's published controls under V4L2 control ids: the picture and camera controls under
// the standard ids, the rest as private integer controls of the user class.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include "app/camera/control_catalog.h"

namespace control_map {

struct Control {
    std::uint32_t id;
    char name[32];
    const controls::Entry* entry;
    std::int32_t minimum, maximum, step, defaultValue;
    bool readOnly;   // published for get only
    bool writeOnly;  // published for set only
};

// Every control the device publishes that V4L2 clients can use, in ascending id order.
std::vector<Control> Published(StreamClassDevice& device);

// The id of the first private control; the rest follow it.
constexpr std::uint32_t kPrivateBase = V4L2_CID_USER_BASE | 0x1000;

}  // namespace control_map

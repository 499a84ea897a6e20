/*
 * Runs one shared camera for every open of the device. The first Attach finds and starts the
 * camera, loads its controls and applies the chosen settings; later ones only join the list of
 * opens. After that each request comes through Ioctl, which takes the device's lock and lets
 * Dispatch hand the argument to its handler, with results of 0 or a negative errno. Detach gives
 * back the stream and buffers if the leaving open owned them, but keeps the camera running for the
 * next open. Shutdown ends a running stream and finishes a recording.
 */
#include "app/v4l2_compat/v4l2_device.h"

#include <linux/version.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/cli/camera_options.h"
#include "app/v4l2_compat/device_node.h"
#include "app/v4l2_compat/v4l2_requests.h"

namespace v4l2_compat {

// False until a first Attach has learned the sensor, as sensor_ is null before that.
bool V4l2Device::IsDecoder() const {
    return sensor_ != nullptr && sensor_->kind == SensorKindSaa7111;
}

// On failure returns false with errno set and the reason in error, and the open is not added to
// files_. Because session_ is still null then, the next open tries the whole start again.
bool V4l2Device::Attach(OpenFile* file, std::string* error) {
    std::lock_guard lock(mutex_);
    if (session_ == nullptr) {
        cli::DeviceChoice choice;
        if (!cli::ResolveDevice(choice_.device, "", &choice, error)) {
            errno = ENODEV;
            return false;
        }
        // Held in a local until it has opened and taken its source: an early return destroys it
        // and leaves session_ null, so no half-started camera is ever seen by another open.
        auto session = std::make_unique<CameraSession>();
        CameraSession::Settings settings;
        // Clients try every control's range (v4l2-compliance does): what they set lasts as long
        // as the program, not in the user's settings file.
        settings.persistent = false;
        settings.realtime = choice_.realtime;
        settings.usbDevice = choice.usb;
        settings.replay = choice.replay;
        settings.recordUsb = choice_.recordUsb;
        if (!session->Open(*choice.sensor, settings, error)) {
            errno = EIO;
            return false;
        }
        // The null test comes first because a USB device has no simulated camera to take a source;
        // the inner test then picks the message for that case, while SetSource reports its own
        // failures.
        if (!choice_.source.empty() && (session->Camera() == nullptr ||
                                        !session->Camera()->SetSource(choice_.source, error))) {
            if (session->Camera() == nullptr) {
                *error = "--source feeds the simulated camera, not a USB device";
            }
            errno = EINVAL;
            return false;
        }
        // The steps from here on use session_ and sensor_, so both are set before standards, sizes
        // and controls are learned.
        session_ = std::move(session);
        // A USB camera or a capture is whatever the driver found there, not --sensor's default.
        const SensorChoice* detected = session_->DetectedSensor();
        sensor_ = detected != nullptr ? detected : choice.sensor;
        turn_ = jpeg_orientation::TurnFor(sensor_->kind);
        LearnStandards();
        // A stream's start loads the stored settings, which changes what some controls read:
        // one start (which also finds the bound of a "TJPG" frame at the usual size) comes first.
        SizeImage(pin_format::Format::kTjpg, 320, 240);
        LoadControls();
        if (!SetChosenControls(error)) {
            // The next open starts over.
            controls_.clear();
            setValues_.clear();
            session_.reset();
            errno = EINVAL;
            return false;
        }
        // Waits until the camera is set up, and starts the device at the shortest interval its
        // current format and size allow.
        interval_ = format_map::Intervals(format_, width_, height_).shortest;
        // Registered now, after the camera made what its stop uses: exit runs this before their
        // destructors. The device is the process's current one (a child has its own, or none).
        static std::once_flag registered;
        // Once per process, even though this block runs again after a failed first open; a second
        // registration would run the shutdown twice at exit.
        std::call_once(registered, [] { std::atexit(device_node::ShutdownAtExit); });
    }
    files_.push_back(file);
    return true;
}

// Only the owner of the stream has anything to give back; another open leaves without disturbing
// it. The session is kept even when files_ becomes empty.
void V4l2Device::Detach(OpenFile* file) {
    std::lock_guard lock(mutex_);
    if (owner_ == file) {
        StopStream();
        // A request for zero buffers frees them all; the count is zero from the initializer. The
        // memory type has to be one the queue accepts: the one in use, or MMAP when none was
        // chosen yet.
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory =
            queue_.Memory() != 0 ? queue_.Memory() : static_cast<std::uint32_t>(V4L2_MEMORY_MMAP);
        queue_.Request(&none, 0);
        owner_ = nullptr;
        readMode_ = false;
        haveReading_ = false;
    }
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
    // Set before the notify, so that a thread waiting in DequeueEvent sees it on waking and
    // returns ENOENT instead of waiting on.
    file->detached = true;
    eventQueued_.notify_all();
}

void V4l2Device::Shutdown() {
    std::lock_guard lock(mutex_);
    // A streaming queue implies an open session, so session_ is used here without a test; the
    // recording below needs one, as the process may end with no camera started.
    if (queue_.Streaming()) {
        queue_.StreamOff();
        session_->ClosePin();
    }
    std::string error;
    if (session_ != nullptr && !session_->FinishRecording(&error)) {
        Report(error);
    }
}

void V4l2Device::Report(const std::string& message) {
    // The program sees only errno; the reason goes to its standard error, once.
    if (!reported_.exchange(true)) {
        std::fprintf(stderr, "pccam-v4l2: %s\n", message.c_str());
    }
}

// One lock covers the whole request, so handlers see and change the device's state without locking
// again. A request added to Dispatch belongs in kAnsweredRequests too, or a null argument to it
// would be answered ENOTTY instead of EFAULT.
int V4l2Device::Ioctl(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    std::lock_guard lock(mutex_);
    if (argument == nullptr) {
        // An ioctl we answer cannot copy from nowhere; one we do not know is not ours to judge.
        return std::find(std::begin(kAnsweredRequests), std::end(kAnsweredRequests), request) !=
                       std::end(kAnsweredRequests)
                   ? -EFAULT
                   : -ENOTTY;
    }
    return Dispatch(file, request, argument, nonBlocking);
}

// The request number alone decides what the argument is cast to, so each case must name the
// structure that its ioctl is defined with. Requests not listed get ENOTTY, the usual sign of an
// unsupported ioctl.
int V4l2Device::Dispatch(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            return QueryCap(static_cast<v4l2_capability*>(argument));
        // Reports the highest priority among all opens, not that of the asking one.
        case VIDIOC_G_PRIORITY:
            *static_cast<std::uint32_t*>(argument) = MaxPriority();
            return 0;
        case VIDIOC_S_PRIORITY: {
            std::uint32_t priority = *static_cast<std::uint32_t*>(argument);
            if (priority == V4L2_PRIORITY_DEFAULT) {
                priority = V4L2_PRIORITY_INTERACTIVE;
            }
            if (priority < V4L2_PRIORITY_BACKGROUND || priority > V4L2_PRIORITY_RECORD) {
                return -EINVAL;
            }
            // Only one open at a time holds the record priority.
            for (const OpenFile* other : files_) {
                // The open itself is left out, so one that already holds the record priority may
                // ask for it again.
                if (other != file && other->priority == V4L2_PRIORITY_RECORD &&
                    priority == V4L2_PRIORITY_RECORD) {
                    return -EBUSY;
                }
            }
            // An open below the current highest may not change its own priority either: at
            // background while another is interactive, it gets EBUSY until that one leaves or
            // steps down.
            if (CheckPriority(file) != 0) {
                return -EBUSY;
            }
            file->priority = priority;
            return 0;
        }
        case VIDIOC_ENUM_FMT:
            return EnumFormat(static_cast<v4l2_fmtdesc*>(argument));
        case VIDIOC_G_FMT:
            return GetFormat(static_cast<v4l2_format*>(argument));
        case VIDIOC_TRY_FMT:
            // The null stands in for the open's chosen format: a try only adjusts the caller's
            // structure.
            return TryFormat(static_cast<v4l2_format*>(argument), nullptr);
        case VIDIOC_S_FMT:
            return SetFormat(file, static_cast<v4l2_format*>(argument));
        case VIDIOC_ENUM_FRAMESIZES:
            return EnumFrameSizes(static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return EnumFrameIntervals(static_cast<v4l2_frmivalenum*>(argument));
        case VIDIOC_G_PARM:
            return GetParm(static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_S_PARM:
            return SetParm(file, static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_QUERYCTRL:
            return QueryControl(static_cast<v4l2_queryctrl*>(argument));
        case VIDIOC_QUERY_EXT_CTRL:
            return QueryExtControl(static_cast<v4l2_query_ext_ctrl*>(argument));
        case VIDIOC_QUERYMENU:
            return -EINVAL;  // no menu controls
        case VIDIOC_G_CTRL:
            return GetControl(static_cast<v4l2_control*>(argument));
        case VIDIOC_S_CTRL:
            return SetControl(file, static_cast<v4l2_control*>(argument));
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS:
            return ExtControls(file, request, static_cast<v4l2_ext_controls*>(argument));
        case VIDIOC_ENUMINPUT:
            return EnumInput(static_cast<v4l2_input*>(argument));
        case VIDIOC_G_INPUT:
            return GetInput(static_cast<int*>(argument));
        case VIDIOC_S_INPUT:
            return SetInput(file, static_cast<int*>(argument));
        case VIDIOC_ENUMSTD:
            return EnumStd(static_cast<v4l2_standard*>(argument));
        case VIDIOC_G_STD:
            return GetStd(static_cast<v4l2_std_id*>(argument));
        case VIDIOC_S_STD:
            return SetStd(file, static_cast<v4l2_std_id*>(argument));
        case VIDIOC_REQBUFS:
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
            return Buffers(file, request, argument, nonBlocking);
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
            return Subscribe(file, request, static_cast<v4l2_event_subscription*>(argument));
        case VIDIOC_DQEVENT:
            return DequeueEvent(file, static_cast<v4l2_event*>(argument), nonBlocking);
        default:
            return -ENOTTY;
    }
}

// Needs an attached camera, since the card name comes from sensor_. Names too long for their
// fields are cut and still terminated.
int V4l2Device::QueryCap(v4l2_capability* cap) {
    std::memset(cap, 0, sizeof(*cap));
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "pccam");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "pccam %s camera",
                  sensor_->name);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info),
                  "platform:pccam-%s", choice_.device.c_str());
    // The version of the kernel headers used in the build, not of the running kernel.
    cap->version = LINUX_VERSION_CODE;
    cap->device_caps =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    // The extra flag tells clients that device_caps is filled in and may be read.
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

// With no opens the answer is UNSET, the lowest value.
std::uint32_t V4l2Device::MaxPriority() const {
    std::uint32_t highest = V4L2_PRIORITY_UNSET;
    for (const OpenFile* file : files_) {
        highest = std::max(highest, file->priority == V4L2_PRIORITY_DEFAULT
                                        ? static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE)
                                        : file->priority);
    }
    return highest;
}

// Equal priorities pass, so two interactive opens can both change settings; once one of them takes
// the record priority, the other gets EBUSY for every change that is checked here.
int V4l2Device::CheckPriority(const OpenFile* file) const {
    const std::uint32_t mine = file->priority == V4L2_PRIORITY_DEFAULT
                                   ? static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE)
                                   : file->priority;
    return mine < MaxPriority() ? -EBUSY : 0;
}

}  // namespace v4l2_compat

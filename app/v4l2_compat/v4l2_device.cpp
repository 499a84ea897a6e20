#include "app/v4l2_compat/v4l2_device.h"

#include <linux/version.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cli/camera_options.h"
#include "hw/video_decoder.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"

namespace v4l2_compat {
namespace {

// The decoder's standards (kernel-streaming bits) as V4L2 names them.
struct Standard {
    ULONG ks;
    v4l2_std_id v4l2;
    const char* name;
    bool sixty;
};
constexpr Standard kStandards[] = {
    {KS_AnalogVideo_NTSC_M, V4L2_STD_NTSC_M, "NTSC-M", true},
    {KS_AnalogVideo_NTSC_M_J, V4L2_STD_NTSC_M_JP, "NTSC-M-JP", true},
    {KS_AnalogVideo_NTSC_433, V4L2_STD_NTSC_443, "NTSC-443", true},
    {KS_AnalogVideo_PAL_B, V4L2_STD_PAL_B, "PAL-B", false},
    {KS_AnalogVideo_PAL_D, V4L2_STD_PAL_D, "PAL-D", false},
    {KS_AnalogVideo_PAL_G, V4L2_STD_PAL_G, "PAL-G", false},
    {KS_AnalogVideo_PAL_H, V4L2_STD_PAL_H, "PAL-H", false},
    {KS_AnalogVideo_PAL_I, V4L2_STD_PAL_I, "PAL-I", false},
    {KS_AnalogVideo_PAL_M, V4L2_STD_PAL_M, "PAL-M", true},
    {KS_AnalogVideo_PAL_N, V4L2_STD_PAL_N, "PAL-N", false},
    {KS_AnalogVideo_PAL_60, V4L2_STD_PAL_60, "PAL-60", true},
    {KS_AnalogVideo_SECAM_B, V4L2_STD_SECAM_B, "SECAM-B", false},
    {KS_AnalogVideo_SECAM_D, V4L2_STD_SECAM_D, "SECAM-D", false},
    {KS_AnalogVideo_SECAM_G, V4L2_STD_SECAM_G, "SECAM-G", false},
    {KS_AnalogVideo_SECAM_H, V4L2_STD_SECAM_H, "SECAM-H", false},
    {KS_AnalogVideo_SECAM_K, V4L2_STD_SECAM_K, "SECAM-K", false},
    {KS_AnalogVideo_SECAM_K1, V4L2_STD_SECAM_K1, "SECAM-K1", false},
    {KS_AnalogVideo_SECAM_L, V4L2_STD_SECAM_L, "SECAM-L", false},
};

constexpr std::uint32_t kReadBuffers = 2;

// Controls the V4L2 interface shows another way: the standard through the STD ioctls.
bool ShownAsControl(const controls::Entry& entry) {
    return std::strcmp(entry.name, "video_standard") != 0;
}

LONG StepRounded(const control_map::Control& control, std::int64_t value) {
    value = std::clamp<std::int64_t>(value, control.minimum, control.maximum);
    const std::int64_t step = control.step > 0 ? control.step : 1;
    value = control.minimum + (value - control.minimum + step / 2) / step * step;
    return static_cast<LONG>(std::min<std::int64_t>(value, control.maximum));
}

}  // namespace

V4l2Device::~V4l2Device() {
    queue_.StreamOff(-1);
}

bool V4l2Device::IsDecoder() const {
    return sensor_ != nullptr && sensor_->kind == SensorKindSaa7111;
}

bool V4l2Device::Attach(OpenFile* file, std::string* error) {
    std::lock_guard lock(mutex_);
    if (session_ == nullptr) {
        cli::DeviceChoice choice;
        if (!cli::ResolveDevice(choice_.device, "", &choice, error)) {
            errno = ENODEV;
            return false;
        }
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
        session_ = std::move(session);
        // A USB camera or a capture is whatever the driver found there, not --sensor's default.
        const SensorChoice* detected = session_->DetectedSensor();
        sensor_ = detected != nullptr ? detected : choice.sensor;
        turn_ = jpeg_orientation::TurnFor(sensor_->kind);
        if (IsDecoder()) {
            KSPROPERTY_VIDEODECODER_CAPS_S caps{};
            caps.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS,
                             KSPROPERTY_TYPE_GET};
            ULONG returned = 0;
            if (NT_SUCCESS(session_->Device()->GetDeviceProperty(&caps, sizeof(caps), &caps,
                                                                 sizeof(caps), &returned))) {
                for (const Standard& standard : kStandards) {
                    if ((caps.StandardsSupported & standard.ks) != 0) {
                        standardsSupported_ |= standard.v4l2;
                    }
                }
            }
        }
        // A stream's start loads the stored settings, which changes what some controls read:
        // one start (which also finds the bound of a "TJPG" frame at the usual size) comes first.
        SizeImage(pin_format::Format::kTjpg, 320, 240);
        for (const control_map::Control& control : control_map::Published(*session_->Device())) {
            if (ShownAsControl(*control.entry)) {
                controls_.push_back(control);
            }
        }
        interval_ = format_map::Intervals(format_, width_, height_).shortest;
    }
    files_.push_back(file);
    return true;
}

void V4l2Device::Detach(OpenFile* file) {
    std::lock_guard lock(mutex_);
    if (owner_ == file) {
        StopStream(file);
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory =
            queue_.Memory() != 0 ? queue_.Memory() : static_cast<std::uint32_t>(V4L2_MEMORY_MMAP);
        queue_.Request(&none, 0);
        owner_ = nullptr;
        readMode_ = false;
    }
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

void V4l2Device::Shutdown() {
    std::lock_guard lock(mutex_);
    if (queue_.Streaming()) {
        queue_.StreamOff(-1);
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

std::uint32_t V4l2Device::SizeImage(pin_format::Format format, int width, int height) {
    if (format != pin_format::Format::kTjpg) {
        return static_cast<std::uint32_t>(pin_format::FrameBytes(format, width, height));
    }
    const std::uint64_t key =
        static_cast<std::uint64_t>(width) << 32 | static_cast<std::uint32_t>(height);
    if (const auto found = jpegBounds_.find(key); found != jpegBounds_.end()) {
        return found->second;
    }
    // What the driver asks of a read buffer once the stream is acquired, with room for the
    // tables the lossless turn may write. The pin is the stream's while one runs: then a generous
    // bound, not remembered.
    const std::uint32_t fallback = static_cast<std::uint32_t>(width * height * 2);
    if (queue_.Streaming()) {
        return fallback + 4096;
    }
    std::uint32_t bound = fallback;
    std::string error;
    if (session_->OpenPin(0, format, width, height, &error) &&
        session_->SetState(KSSTATE_ACQUIRE, &error)) {
        bound = session_->FrameBufferSize();
    }
    session_->ClosePin();
    SetAgain();
    bound += 4096;
    jpegBounds_[key] = bound;
    return bound;
}

int V4l2Device::Ioctl(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    std::lock_guard lock(mutex_);
    if (argument == nullptr) {
        // An ioctl we answer cannot copy from nowhere; one we do not know is not ours to judge.
        static const unsigned long kKnown[] = {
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
            VIDIOC_DQEVENT};
        return std::find(std::begin(kKnown), std::end(kKnown), request) != std::end(kKnown)
                   ? -EFAULT
                   : -ENOTTY;
    }
    return Dispatch(file, request, argument, nonBlocking);
}

int V4l2Device::Dispatch(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            return QueryCap(static_cast<v4l2_capability*>(argument));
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
                if (other != file && other->priority == V4L2_PRIORITY_RECORD &&
                    priority == V4L2_PRIORITY_RECORD) {
                    return -EBUSY;
                }
            }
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
            return DequeueEvent(file, static_cast<v4l2_event*>(argument));
        default:
            return -ENOTTY;
    }
}

int V4l2Device::QueryCap(v4l2_capability* cap) {
    std::memset(cap, 0, sizeof(*cap));
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "pccam");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "pccam %s camera",
                  sensor_->name);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info),
                  "platform:pccam-%s", choice_.device.c_str());
    cap->version = LINUX_VERSION_CODE;
    cap->device_caps =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

std::uint32_t V4l2Device::MaxPriority() const {
    std::uint32_t highest = V4L2_PRIORITY_UNSET;
    for (const OpenFile* file : files_) {
        highest = std::max(highest, file->priority == V4L2_PRIORITY_DEFAULT
                                        ? static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE)
                                        : file->priority);
    }
    return highest;
}

int V4l2Device::CheckPriority(const OpenFile* file) const {
    const std::uint32_t mine = file->priority == V4L2_PRIORITY_DEFAULT
                                   ? static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE)
                                   : file->priority;
    return mine < MaxPriority() ? -EBUSY : 0;
}

int V4l2Device::EnumFormat(v4l2_fmtdesc* desc) {
    const auto& mappings = format_map::Mappings();
    if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= mappings.size()) {
        return -EINVAL;
    }
    const format_map::Mapping& mapping = mappings[desc->index];
    const std::uint32_t index = desc->index;
    std::memset(desc, 0, sizeof(*desc));
    desc->index = index;
    desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    desc->flags = mapping.compressed ? V4L2_FMT_FLAG_COMPRESSED : 0;
    std::snprintf(reinterpret_cast<char*>(desc->description), sizeof(desc->description), "%s",
                  mapping.description);
    desc->pixelformat = mapping.pixelFormat;
    return 0;
}

int V4l2Device::GetFormat(v4l2_format* format) {
    if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    format->fmt.pix = format_map::PixFormat(*format_map::FindFormat(format_), width_, height_,
                                            SizeImage(format_, width_, height_));
    return 0;
}

int V4l2Device::TryFormat(v4l2_format* format, pin_format::Format* chosen) {
    if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    const format_map::Mapping* mapping = format_map::FindPixelFormat(format->fmt.pix.pixelformat);
    if (mapping == nullptr) {
        mapping = format_map::FindFormat(format_);
    }
    const format_map::Size size =
        format_map::NearestSize(mapping->format, static_cast<int>(format->fmt.pix.width),
                                static_cast<int>(format->fmt.pix.height));
    format->fmt.pix = format_map::PixFormat(*mapping, size.width, size.height,
                                            SizeImage(mapping->format, size.width, size.height));
    if (chosen != nullptr) {
        *chosen = mapping->format;
    }
    return 0;
}

int V4l2Device::SetFormat(OpenFile* file, v4l2_format* format) {
    if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    pin_format::Format chosen = format_;
    TryFormat(format, &chosen);
    const bool same = chosen == format_ && static_cast<int>(format->fmt.pix.width) == width_ &&
                      static_cast<int>(format->fmt.pix.height) == height_;
    // Buffers sized for one format cannot take another.
    if (!same && (queue_.Count() > 0 || queue_.Streaming() || OwnedByOther(file))) {
        return -EBUSY;
    }
    format_ = chosen;
    width_ = static_cast<int>(format->fmt.pix.width);
    height_ = static_cast<int>(format->fmt.pix.height);
    const format_map::IntervalRange range = format_map::Intervals(format_, width_, height_);
    interval_ = std::clamp(interval_, range.shortest, range.longest);
    return 0;
}

int V4l2Device::EnumFrameSizes(v4l2_frmsizeenum* sizes) {
    const format_map::Mapping* mapping = format_map::FindPixelFormat(sizes->pixel_format);
    if (mapping == nullptr) {
        return -EINVAL;
    }
    const std::vector<format_map::Size> list = format_map::Sizes(mapping->format);
    if (sizes->index >= list.size()) {
        return -EINVAL;
    }
    sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    sizes->discrete.width = static_cast<std::uint32_t>(list[sizes->index].width);
    sizes->discrete.height = static_cast<std::uint32_t>(list[sizes->index].height);
    std::memset(sizes->reserved, 0, sizeof(sizes->reserved));
    return 0;
}

int V4l2Device::EnumFrameIntervals(v4l2_frmivalenum* intervals) {
    const format_map::Mapping* mapping = format_map::FindPixelFormat(intervals->pixel_format);
    if (mapping == nullptr || intervals->index != 0) {
        return -EINVAL;
    }
    const format_map::IntervalRange range = format_map::Intervals(
        mapping->format, static_cast<int>(intervals->width), static_cast<int>(intervals->height));
    if (range.shortest == 0) {
        return -EINVAL;
    }
    // The pin takes any interval between its shortest and longest, in 100-ns units.
    intervals->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    intervals->stepwise.min = {static_cast<std::uint32_t>(range.shortest), 10000000};
    intervals->stepwise.max = {static_cast<std::uint32_t>(range.longest), 10000000};
    intervals->stepwise.step = {1, 1};
    std::memset(intervals->reserved, 0, sizeof(intervals->reserved));
    return 0;
}

int V4l2Device::GetParm(v4l2_streamparm* parm) {
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    std::memset(&parm->parm, 0, sizeof(parm->parm));
    v4l2_captureparm& capture = parm->parm.capture;
    capture.capability = V4L2_CAP_TIMEPERFRAME;
    capture.timeperframe = {static_cast<std::uint32_t>(interval_), 10000000};
    capture.readbuffers = kReadBuffers;
    return 0;
}

int V4l2Device::SetParm(OpenFile* file, v4l2_streamparm* parm) {
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    const v4l2_fract asked = parm->parm.capture.timeperframe;
    if (asked.numerator != 0 && asked.denominator != 0) {
        const format_map::IntervalRange range = format_map::Intervals(format_, width_, height_);
        const std::int64_t interval =
            static_cast<std::int64_t>(asked.numerator) * 10000000 / asked.denominator;
        interval_ = std::clamp(interval, range.shortest, range.longest);
    }
    return GetParm(parm);
}

const control_map::Control* V4l2Device::FindControl(std::uint32_t id) const {
    // The old way of reaching private controls: V4L2_CID_PRIVATE_BASE + n is the n-th of them.
    if (id >= V4L2_CID_PRIVATE_BASE && id < V4L2_CID_PRIVATE_BASE + controls_.size()) {
        std::uint32_t n = id - V4L2_CID_PRIVATE_BASE;
        for (const control_map::Control& control : controls_) {
            if (V4L2_CTRL_DRIVER_PRIV(control.id) && n-- == 0) {
                return &control;
            }
        }
        return nullptr;
    }
    for (const control_map::Control& control : controls_) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

int V4l2Device::QueryExtControl(v4l2_query_ext_ctrl* query) {
    const std::uint32_t flags =
        query->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const std::uint32_t id = query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const control_map::Control* found = nullptr;
    bool userClass = false;
    if (flags == 0) {
        found = FindControl(id);
        userClass = id == V4L2_CID_USER_CLASS && !controls_.empty();
    } else if ((flags & V4L2_CTRL_FLAG_NEXT_CTRL) != 0) {
        // The class control comes first, then the controls by id; none is compound.
        if (id < V4L2_CID_USER_CLASS && !controls_.empty()) {
            userClass = true;
        } else {
            for (const control_map::Control& control : controls_) {
                if (control.id > id) {
                    found = &control;
                    break;
                }
            }
        }
    }
    if (found == nullptr && !userClass) {
        return -EINVAL;
    }
    std::memset(query, 0, sizeof(*query));
    query->elem_size = sizeof(std::int32_t);
    query->elems = 1;
    if (userClass) {
        query->id = V4L2_CID_USER_CLASS;
        query->type = V4L2_CTRL_TYPE_CTRL_CLASS;
        std::snprintf(query->name, sizeof(query->name), "User Controls");
        query->flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
        query->elem_size = 0;
        return 0;
    }
    query->id = id >= V4L2_CID_PRIVATE_BASE && flags == 0 ? id : found->id;
    query->type = V4L2_CTRL_TYPE_INTEGER;
    std::snprintf(query->name, sizeof(query->name), "%s", found->name);
    query->minimum = found->minimum;
    query->maximum = found->maximum;
    query->step = static_cast<std::uint64_t>(found->step);
    query->default_value = found->defaultValue;
    query->flags = (found->readOnly ? V4L2_CTRL_FLAG_READ_ONLY : 0) |
                   (found->writeOnly ? V4L2_CTRL_FLAG_WRITE_ONLY : 0);
    return 0;
}

int V4l2Device::QueryControl(v4l2_queryctrl* query) {
    v4l2_query_ext_ctrl ext{};
    ext.id = query->id;
    const std::uint32_t asked = query->id;
    if (const int error = QueryExtControl(&ext); error != 0) {
        return error;
    }
    std::memset(query, 0, sizeof(*query));
    query->id = ext.id;
    query->type = ext.type;
    std::memcpy(query->name, ext.name, sizeof(query->name));
    query->name[sizeof(query->name) - 1] = '\0';
    query->minimum = static_cast<std::int32_t>(ext.minimum);
    query->maximum = static_cast<std::int32_t>(ext.maximum);
    query->step = static_cast<std::int32_t>(ext.step);
    query->default_value = static_cast<std::int32_t>(ext.default_value);
    query->flags = ext.flags;
    if (asked >= V4L2_CID_PRIVATE_BASE && (asked & V4L2_CTRL_FLAG_NEXT_CTRL) == 0) {
        query->id = asked;
    }
    return 0;
}

int V4l2Device::GetControl(v4l2_control* control) {
    if (control->id == V4L2_CID_USER_CLASS && !controls_.empty()) {
        return -EACCES;
    }
    const control_map::Control* found = FindControl(control->id);
    if (found == nullptr) {
        return -EINVAL;
    }
    if (found->writeOnly) {
        return -EACCES;
    }
    LONG value = 0;
    if (!NT_SUCCESS(controls::Get(*session_->Device(), *found->entry, &value))) {
        return -EIO;
    }
    control->value = value;
    return 0;
}

int V4l2Device::SetControl(OpenFile* file, v4l2_control* control) {
    if (control->id == V4L2_CID_USER_CLASS && !controls_.empty()) {
        return -EACCES;
    }
    const control_map::Control* found = FindControl(control->id);
    if (found == nullptr) {
        return -EINVAL;
    }
    if (found->readOnly) {
        return -EACCES;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    const LONG value = StepRounded(*found, control->value);
    if (!NT_SUCCESS(controls::Set(*session_->Device(), *found->entry, value))) {
        return -EIO;
    }
    control->value = value;
    RememberSet(found->entry, value);
    ControlChanged(file, *found, value);
    return 0;
}

int V4l2Device::ExtControls(OpenFile* file, unsigned long request, v4l2_ext_controls* list) {
    const bool get = request == VIDIOC_G_EXT_CTRLS;
    const bool set = request == VIDIOC_S_EXT_CTRLS;
    const std::uint32_t which = list->which;
    const bool defaults = which == V4L2_CTRL_WHICH_DEF_VAL;
    if (which != V4L2_CTRL_WHICH_CUR_VAL && !defaults && which != V4L2_CTRL_CLASS_USER) {
        list->error_idx = list->count;
        return -EINVAL;
    }
    if (defaults && !get) {
        list->error_idx = list->count;
        return -EINVAL;
    }
    if (list->count == 0) {
        return 0;
    }
    if (list->controls == nullptr || list->count > 1024) {
        list->error_idx = list->count;
        return list->controls == nullptr ? -EFAULT : -EINVAL;
    }
    // Every control is checked before any is got or set.
    for (std::uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control& item = list->controls[i];
        const control_map::Control* found = FindControl(item.id);
        int error = 0;
        if (found == nullptr) {
            error = item.id == V4L2_CID_USER_CLASS && !controls_.empty() ? -EACCES : -EINVAL;
        } else if (get && found->writeOnly && !defaults) {
            error = -EACCES;
        } else if (!get && found->readOnly) {
            error = -EACCES;
        }
        if (error != 0) {
            // A try names the control; a get or set names none (it did not begin).
            list->error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : list->count;
            return error;
        }
    }
    if (set) {
        if (const int error = CheckPriority(file); error != 0) {
            list->error_idx = list->count;
            return error;
        }
    }
    for (std::uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control& item = list->controls[i];
        const control_map::Control* found = FindControl(item.id);
        if (get) {
            LONG value = found->defaultValue;
            if (!defaults &&
                !NT_SUCCESS(controls::Get(*session_->Device(), *found->entry, &value))) {
                list->error_idx = i;
                return -EIO;
            }
            item.value = value;
            continue;
        }
        item.value = StepRounded(*found, item.value);
        if (set) {
            if (!NT_SUCCESS(controls::Set(*session_->Device(), *found->entry, item.value))) {
                list->error_idx = i;
                return -EIO;
            }
            RememberSet(found->entry, item.value);
            ControlChanged(file, *found, item.value);
        }
    }
    return 0;
}

int V4l2Device::Subscribe(OpenFile* file, unsigned long request,
                          v4l2_event_subscription* subscription) {
    if (request == VIDIOC_UNSUBSCRIBE_EVENT) {
        if (subscription->type == V4L2_EVENT_ALL) {
            file->subscriptions.clear();
        } else {
            file->subscriptions.erase(subscription->id);
        }
        return 0;
    }
    if (subscription->type != V4L2_EVENT_CTRL) {
        return -EINVAL;
    }
    const bool userClass = subscription->id == V4L2_CID_USER_CLASS && !controls_.empty();
    const control_map::Control* control = FindControl(subscription->id);
    if (control == nullptr && !userClass) {
        return -EINVAL;
    }
    file->subscriptions[subscription->id] = subscription->flags;
    if (control != nullptr && (subscription->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) != 0) {
        LONG value = 0;
        if (NT_SUCCESS(controls::Get(*session_->Device(), *control->entry, &value))) {
            QueueControlEvent(file, *control, value,
                              V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS);
        }
    }
    return 0;
}

void V4l2Device::QueueControlEvent(OpenFile* file, const control_map::Control& control, LONG value,
                                   std::uint32_t changes) {
    // A bounded queue: a client that never dequeues loses the oldest.
    constexpr size_t kMaxEvents = 64;
    v4l2_event event{};
    event.type = V4L2_EVENT_CTRL;
    event.id = control.id;
    event.u.ctrl.changes = changes;
    event.u.ctrl.type = V4L2_CTRL_TYPE_INTEGER;
    event.u.ctrl.value = value;
    event.u.ctrl.minimum = control.minimum;
    event.u.ctrl.maximum = control.maximum;
    event.u.ctrl.step = control.step;
    event.u.ctrl.default_value = control.defaultValue;
    event.sequence = file->eventSequence++;
    clock_gettime(CLOCK_MONOTONIC, &event.timestamp);
    if (file->events.size() >= kMaxEvents) {
        file->events.pop_front();
    }
    file->events.push_back(event);
}

void V4l2Device::SetAgain() {
    for (const auto& [entry, value] : setValues_) {
        controls::Set(*session_->Device(), *entry, value);
    }
}

void V4l2Device::RememberSet(const controls::Entry* entry, LONG value) {
    setValues_.erase(std::remove_if(setValues_.begin(), setValues_.end(),
                                    [entry](const auto& set) { return set.first == entry; }),
                     setValues_.end());
    setValues_.emplace_back(entry, value);
}

void V4l2Device::ControlChanged(const OpenFile* setter, const control_map::Control& control,
                                LONG value) {
    for (OpenFile* file : files_) {
        const auto found = file->subscriptions.find(control.id);
        if (found == file->subscriptions.end() ||
            (file == setter && (found->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK) == 0)) {
            continue;
        }
        QueueControlEvent(file, control, value, V4L2_EVENT_CTRL_CH_VALUE);
    }
}

int V4l2Device::DequeueEvent(OpenFile* file, v4l2_event* event) {
    if (file->events.empty()) {
        return -ENOENT;
    }
    *event = file->events.front();
    file->events.pop_front();
    event->pending = static_cast<std::uint32_t>(file->events.size());
    return 0;
}

bool V4l2Device::EventPending(OpenFile* file) {
    std::lock_guard lock(mutex_);
    return !file->events.empty();
}

int V4l2Device::EnumInput(v4l2_input* input) {
    if (input->index >= Inputs()) {
        return -EINVAL;
    }
    const std::uint32_t index = input->index;
    std::memset(input, 0, sizeof(*input));
    input->index = index;
    input->type = V4L2_INPUT_TYPE_CAMERA;
    if (IsDecoder()) {
        std::snprintf(reinterpret_cast<char*>(input->name), sizeof(input->name), "%s",
                      index == 0 ? "Composite" : "S-Video");
        input->std = standardsSupported_;
        input->capabilities = V4L2_IN_CAP_STD;
    } else {
        std::snprintf(reinterpret_cast<char*>(input->name), sizeof(input->name), "Camera");
    }
    return 0;
}

int V4l2Device::GetInput(int* index) {
    *index = 0;
    const controls::Entry* svideo = controls::Find("svideo");
    LONG value = 0;
    if (IsDecoder() && svideo != nullptr &&
        NT_SUCCESS(controls::Get(*session_->Device(), *svideo, &value))) {
        *index = value != 0 ? 1 : 0;
    }
    return 0;
}

int V4l2Device::SetInput(OpenFile* file, int* index) {
    if (*index < 0 || static_cast<std::uint32_t>(*index) >= Inputs()) {
        return -EINVAL;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    if (!IsDecoder()) {
        return 0;
    }
    const controls::Entry* svideo = controls::Find("svideo");
    if (svideo == nullptr || !NT_SUCCESS(controls::Set(*session_->Device(), *svideo, *index))) {
        return -EIO;
    }
    RememberSet(svideo, *index);
    return 0;
}

int V4l2Device::EnumStd(v4l2_standard* standard) {
    if (!IsDecoder()) {
        return -ENODATA;
    }
    std::uint32_t index = 0;
    for (const Standard& entry : kStandards) {
        if ((standardsSupported_ & entry.v4l2) == 0) {
            continue;
        }
        if (index++ != standard->index) {
            continue;
        }
        const std::uint32_t asked = standard->index;
        std::memset(standard, 0, sizeof(*standard));
        standard->index = asked;
        standard->id = entry.v4l2;
        std::snprintf(reinterpret_cast<char*>(standard->name), sizeof(standard->name), "%s",
                      entry.name);
        standard->frameperiod = entry.sixty ? v4l2_fract{1001, 30000} : v4l2_fract{1, 25};
        standard->framelines = entry.sixty ? 525 : 625;
        return 0;
    }
    return -EINVAL;
}

int V4l2Device::GetStd(v4l2_std_id* id) {
    if (!IsDecoder()) {
        return -ENODATA;
    }
    KSPROPERTY_VIDEODECODER_S request{};
    request.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                        KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    if (!NT_SUCCESS(session_->Device()->GetDeviceProperty(&request, sizeof(request), &request,
                                                          sizeof(request), &returned))) {
        return -EIO;
    }
    for (const Standard& entry : kStandards) {
        if (entry.ks == request.Value) {
            *id = entry.v4l2;
            return 0;
        }
    }
    *id = V4L2_STD_UNKNOWN;
    return 0;
}

int V4l2Device::SetStd(OpenFile* file, v4l2_std_id* id) {
    if (!IsDecoder()) {
        return -ENODATA;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    const v4l2_std_id wanted = *id & standardsSupported_;
    if (wanted == 0) {
        return -EINVAL;
    }
    if (queue_.Streaming()) {
        // The standard in force may be set again; another would change the frames mid-stream.
        v4l2_std_id current = 0;
        return GetStd(&current) == 0 && (wanted & current) != 0 ? 0 : -EBUSY;
    }
    for (const Standard& entry : kStandards) {
        if ((wanted & entry.v4l2) == 0) {
            continue;
        }
        KSPROPERTY_VIDEODECODER_S request{};
        request.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                            KSPROPERTY_TYPE_SET};
        request.Value = entry.ks;
        ULONG returned = 0;
        if (!NT_SUCCESS(session_->Device()->SetDeviceProperty(&request, sizeof(request), &request,
                                                              sizeof(request), &returned))) {
            return -EIO;
        }
        RememberSet(controls::Find("video_standard"), static_cast<LONG>(entry.ks));
        return 0;
    }
    return -EINVAL;
}

int V4l2Device::Buffers(OpenFile* file, unsigned long request, void* argument, bool nonBlocking) {
    if (request == VIDIOC_QUERYBUF) {
        return queue_.Query(static_cast<v4l2_buffer*>(argument));
    }
    if (request == VIDIOC_REQBUFS) {
        auto* buffers = static_cast<v4l2_requestbuffers*>(argument);
        if (OwnedByOther(file) || (readMode_ && owner_ == file)) {
            return -EBUSY;
        }
        if (const int error = CheckPriority(file); error != 0) {
            return error;
        }
        const int error = queue_.Request(buffers, SizeImage(format_, width_, height_));
        if (error == 0) {
            owner_ = buffers->count > 0 ? file : nullptr;
        }
        return error;
    }
    if (OwnedByOther(file) || readMode_) {
        return -EBUSY;
    }
    switch (request) {
        case VIDIOC_QBUF:
            return queue_.Queue(static_cast<v4l2_buffer*>(argument));
        case VIDIOC_DQBUF: {
            // The lock is let go while a blocking dequeue waits for the capture thread.
            mutex_.unlock();
            const int error =
                queue_.Dequeue(static_cast<v4l2_buffer*>(argument), nonBlocking, file->eventFd);
            mutex_.lock();
            return error;
        }
        case VIDIOC_STREAMON:
            if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return -EINVAL;
            }
            return StartStream(file);
        case VIDIOC_STREAMOFF:
            if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return -EINVAL;
            }
            StopStream(file);
            return 0;
        default:
            return -ENOTTY;
    }
}

int V4l2Device::StartStream(OpenFile* file) {
    if (queue_.Streaming()) {
        return 0;
    }
    if (queue_.Count() == 0) {
        return -EINVAL;
    }
    std::string error;
    if (!session_->OpenPin(0, format_, width_, height_, &error) ||
        !session_->SetState(KSSTATE_RUN, &error)) {
        session_->ClosePin();
        Report("the stream did not start: " + error);
        return -EIO;
    }
    SetAgain();
    firstFrame_ = true;
    streamFormat_ = format_;
    streamWidth_ = width_;
    streamHeight_ = height_;
    clock_gettime(CLOCK_MONOTONIC, &streamStart_);
    lastStamp_ = 0;
    const int started = queue_.StreamOn(
        [this](std::uint8_t* out, size_t capacity, v4l2_queue::FrameMeta* meta) {
            return Produce(out, capacity, meta);
        },
        file->eventFd);
    if (started != 0) {
        session_->ClosePin();
    }
    return started;
}

void V4l2Device::StopStream(OpenFile* file) {
    const bool streaming = queue_.Streaming();
    queue_.StreamOff(file->eventFd);
    if (streaming) {
        session_->ClosePin();
    }
}

long V4l2Device::Produce(std::uint8_t* out, size_t capacity, v4l2_queue::FrameMeta* meta) {
    if (session_->State() != KSSTATE_RUN) {
        // A read that timed out left the stream paused: run it again.
        std::string ignored;
        if (!session_->SetState(KSSTATE_RUN, &ignored)) {
            return -1;
        }
    }
    CameraSession::FrameInfo info{};
    const NTSTATUS status = session_->ReadFrame(&frame_, &info);
    if (!NT_SUCCESS(status)) {
        // A replay that stopped or ran out never gives a frame again: say why.
        if (const std::string failure = session_->DeviceFailure(); !failure.empty()) {
            Report(failure);
        }
        return -1;
    }
    if (firstFrame_) {
        firstFrame_ = false;
        firstPicture_ = info.pictureNumber;
        firstTime_ = info.presentationTime;
    }
    if (frame_.empty()) {
        return 0;  // the driver could not decode this one: its number stays a gap
    }
    const size_t bytes = format_map::ToV4l2(streamFormat_, streamWidth_, streamHeight_, turn_,
                                            frame_.data(), frame_.size(), out, capacity, &scratch_);
    if (bytes == 0) {
        return 0;
    }
    meta->sequence = static_cast<std::uint32_t>(info.pictureNumber - firstPicture_);
    // Bus time from the stream's start, on the monotonic clock the stream started at; in virtual
    // bus time that runs ahead of the clock, so no frame is stamped later than its hand-over, and
    // each later than the one before.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long start = streamStart_.tv_sec * 1000000000LL + streamStart_.tv_nsec;
    long long stamp = start + (info.presentationTime - firstTime_) * 100;
    stamp = std::min(stamp, now.tv_sec * 1000000000LL + now.tv_nsec);
    stamp = std::max(stamp, lastStamp_ + 1000);
    lastStamp_ = stamp;
    meta->timestamp.tv_sec = stamp / 1000000000;
    meta->timestamp.tv_usec = (stamp % 1000000000) / 1000;
    return static_cast<long>(bytes);
}

long V4l2Device::Read(OpenFile* file, void* data, size_t size, bool nonBlocking) {
    std::unique_lock lock(mutex_);
    if (OwnedByOther(file) || (owner_ == file && !readMode_)) {
        return -EBUSY;
    }
    const std::uint32_t frameBytes = SizeImage(format_, width_, height_);
    if (!readMode_) {
        // read() runs a queue of our own buffers for as long as the open reads.
        v4l2_requestbuffers request{};
        request.count = kReadBuffers;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_USERPTR;
        if (const int error = queue_.Request(&request, frameBytes); error != 0) {
            return error;
        }
        readBuffer_.assign(static_cast<size_t>(frameBytes) * request.count, 0);
        owner_ = file;
        readMode_ = true;
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.index = i;
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_USERPTR;
            buffer.m.userptr = reinterpret_cast<unsigned long>(readBuffer_.data() +
                                                               static_cast<size_t>(frameBytes) * i);
            buffer.length = frameBytes;
            queue_.Queue(&buffer);
        }
        if (const int error = StartStream(file); error != 0) {
            return error;
        }
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_USERPTR;
    lock.unlock();
    const int error = queue_.Dequeue(&buffer, nonBlocking, file->eventFd);
    lock.lock();
    if (error != 0) {
        return error;
    }
    const size_t bytes = std::min<size_t>(size, buffer.bytesused);
    std::memcpy(data, reinterpret_cast<const void*>(buffer.m.userptr), bytes);
    queue_.Queue(&buffer);
    return static_cast<long>(bytes);
}

int V4l2Device::MapTarget(std::uint64_t offset, size_t length, int* memfd) {
    std::lock_guard lock(mutex_);
    return queue_.MapTarget(offset, length, memfd);
}

}  // namespace v4l2_compat

// The formats, sizes and frame intervals ioctls.
#include "app/v4l2_compat/v4l2_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace v4l2_compat {

// Settles picture format, size and frame interval with the application, using the format_map
// tables to turn what it asks into what the pin can deliver. SetFormat passes its request through
// TryFormat, so trying and setting round alike, and leaves the result in format_, width_ and
// height_, which StartStream and Read use later. interval_ is clamped to the range of the current
// format whenever the format or the interval is set. Buffer sizes come from SizeImage, which for a
// compressed format may open the pin for a moment to get the driver's figure, so even a format
// query can reach the camera.
std::uint32_t V4l2Device::SizeImage(pin_format::Format format, int width, int height) {
    const format_map::Mapping* mapping = format_map::FindFormat(format);
    if (mapping == nullptr) {
        return 0;
    }
    if (!mapping->compressed) {
        return mapping->FrameBytes(width, height);
    }
    // Width in the upper half, height in the lower: 320x240 gives 0x140000000F0. The format is not
    // part of the key, so a bound belongs to a size alone.
    const std::uint64_t key =
        static_cast<std::uint64_t>(width) << 32 | static_cast<std::uint32_t>(height);
    // Looked up before the streaming check, so a size measured earlier keeps its full figure while
    // a stream runs.
    if (const auto found = jpegBounds_.find(key); found != jpegBounds_.end()) {
        return found->second;
    }
    // What the driver asks of a read buffer once the stream is acquired, at least two bytes a
    // pixel (a field made a whole picture), with room for coefficients stretched to full range
    // and the tables the transform writes. The pin is the stream's while one runs: then the
    // bound without the driver's figure, not remembered.
    const std::uint32_t pixels = static_cast<std::uint32_t>(width * height * 2);
    // For 320x240 with no driver figure: 153600 bytes, plus a quarter is 192000, plus 4096 is
    // 196096.
    const auto withRoom = [pixels](std::uint32_t driverBound) {
        return std::max(driverBound, pixels) / 4 * 5 + 4096;
    };
    if (queue_.Streaming()) {
        return withRoom(0);
    }
    std::uint32_t driverBound = 0;
    std::string error;
    // If either step fails, driverBound stays 0 and the two bytes a pixel decide the size.
    if (session_->OpenPin(0, format, width, height, &error) &&
        session_->SetState(KSSTATE_ACQUIRE, &error)) {
        driverBound = session_->FrameBufferSize();
    }
    // Closed whether or not the steps above worked, since StartStream opens pin 0 for itself.
    session_->ClosePin();
    SetAgain();
    const std::uint32_t bound = withRoom(driverBound);
    jpegBounds_[key] = bound;
    return bound;
}

int V4l2Device::EnumFormat(v4l2_fmtdesc* desc) {
    const format_map::MappingList mappings = format_map::Mappings();
    if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= mappings.size()) {
        return -EINVAL;
    }
    const format_map::Mapping& mapping = mappings[desc->index];
    // Kept aside because the memset also wipes the index the caller passed in.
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
    // The lookup is dereferenced unchecked, so format_ must have a mapping; SetFormat keeps to
    // that by storing only what TryFormat took from the table.
    format->fmt.pix = format_map::PixFormat(*format_map::FindFormat(format_), width_, height_,
                                            SizeImage(format_, width_, height_));
    return 0;
}

int V4l2Device::TryFormat(v4l2_format* format, pin_format::Format* chosen) {
    if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return -EINVAL;
    }
    const format_map::Mapping* mapping = format_map::FindPixelFormat(format->fmt.pix.pixelformat);
    // An unknown pixel format is answered with the current one instead of an error, as V4L2
    // expects of a try.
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
    // The result can be ignored: a wrong buffer type is its one failure and was ruled out above.
    // It rewrites the request in place, so the comparison below sees the rounded size, and a
    // request that rounds to the current format passes even with buffers allocated.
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
    // An interval the new format also allows is kept. With a range of 333333 to 2000000, say, an
    // interval still at 0 becomes 333333.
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
    // One continuous range describes a size completely, so index 0 is the whole list.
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
    // Seconds as a fraction with the 100-ns count on top: 333333 over 10000000 is about a
    // thirtieth of a second.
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
    // A zero in either part leaves the interval as it is, and keeps the division below from
    // dividing by zero.
    if (asked.numerator != 0 && asked.denominator != 0) {
        const format_map::IntervalRange range = format_map::Intervals(format_, width_, height_);
        // 1/30 becomes 333333 and 1001/30000 becomes 333666. The product needs 64 bits: 1001 times
        // 10000000 is already too big for 32.
        const std::int64_t interval =
            static_cast<std::int64_t>(asked.numerator) * 10000000 / asked.denominator;
        interval_ = std::clamp(interval, range.shortest, range.longest);
    }
    // Reports the interval actually taken, which may differ from the one asked for.
    return GetParm(parm);
}

}  // namespace v4l2_compat

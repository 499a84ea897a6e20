// The input and analog video standard ioctls.
#include "app/v4l2_compat/v4l2_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"

namespace v4l2_compat {
namespace {

// The decoder's standards (kernel-streaming bits) as V4L2 names them.
struct Standard {
    // One bit, used both to test the driver's capability mask and as the value that selects the
    // standard.
    ULONG ks;
    v4l2_std_id v4l2;
    const char* name;
    // True for the 525-line standards at 30000/1001 frames a second, false for the 625-line ones
    // at 25; EnumStd derives both figures from it.
    bool sixty;
};
// The order matters: EnumStd numbers the supported rows from the top, and SetStd takes the first
// row that matches.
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

}  // namespace

// Translates the driver's capability bits into V4L2 ones. If the query fails the mask gains
// nothing; while it is 0, EnumStd has no entries and SetStd refuses every request.
void V4l2Device::LearnStandards() {
    if (!IsDecoder()) {
        return;
    }
    // One structure is both request and reply: Property says what is asked, and the answer comes
    // back in the same memory.
    KSPROPERTY_VIDEODECODER_CAPS_S caps{};
    caps.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS,
                     KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    if (NT_SUCCESS(session_->Device()->GetDeviceProperty(&caps, sizeof(caps), &caps, sizeof(caps),
                                                         &returned))) {
        for (const Standard& standard : kStandards) {
            if ((caps.StandardsSupported & standard.ks) != 0) {
                standardsSupported_ |= standard.v4l2;
            }
        }
    }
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

// Input 1 is the svideo control being non-zero. A camera without a decoder, or a failed read of
// the control, is reported as input 0.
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
    // Without a decoder only index 0 got past the range check, so there is nothing to switch.
    if (!IsDecoder()) {
        return 0;
    }
    const controls::Entry* svideo = controls::Find("svideo");
    if (svideo == nullptr || !NT_SUCCESS(controls::Set(*session_->Device(), *svideo, *index))) {
        return -EIO;
    }
    // Remembered only once the device has taken it, so SetAgain can restore the input after a
    // stream's start loads the stored settings.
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
        // Counts supported rows only. If the camera has just NTSC-M and PAL-B, index 1 passes over
        // the unsupported rows between them and lands on PAL-B.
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
    // Fewer supported standards than the index asks for, which is how the application learns the
    // list has ended.
    return -EINVAL;
}

int V4l2Device::GetStd(v4l2_std_id* id) {
    if (!IsDecoder()) {
        return -ENODATA;
    }
    // Asked of the driver each time, not cached; a value with no row in the table is reported as
    // unknown.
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
    // The application may pass a set of standards; those the decoder lacks are dropped, and only
    // an empty remainder is an error.
    const v4l2_std_id wanted = *id & standardsSupported_;
    if (wanted == 0) {
        return -EINVAL;
    }
    if (queue_.Streaming()) {
        // The standard in force may be set again; another would change the frames mid-stream.
        v4l2_std_id current = 0;
        // Succeeds without touching the device when the current standard is among those wanted. If
        // it cannot be read or is unknown, the answer is busy.
        return GetStd(&current) == 0 && (wanted & current) != 0 ? 0 : -EBUSY;
    }
    // Only one standard can be set, so the first matching row wins: NTSC-M and PAL-B together
    // select NTSC-M.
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
        // Stored as the kernel-streaming bit, the same value the device was given, not the V4L2
        // one.
        RememberSet(controls::Find("video_standard"), static_cast<LONG>(entry.ks));
        return 0;
    }
    return -EINVAL;
}

}  // namespace v4l2_compat

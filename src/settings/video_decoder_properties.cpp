/*
 * Answers queries about the video decoder. The capabilities are constants, the same for every
 * device, while the current standard comes from the device's settings. Each answer starts from the
 * client's own property data, has its fields filled in and goes back through ReturnPropertyData.
 */
#include "hw/video_decoder.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/property_data.h"
#include "settings/property_handlers.h"

namespace {

// The standards register 0x0E of the decoder has a value for.
constexpr ULONG kStandardsSupported =
    KS_AnalogVideo_NTSC_M | KS_AnalogVideo_NTSC_M_J | KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_D |
    KS_AnalogVideo_PAL_H | KS_AnalogVideo_PAL_I | KS_AnalogVideo_PAL_M | KS_AnalogVideo_PAL_N |
    KS_AnalogVideo_SECAM_B | KS_AnalogVideo_SECAM_D | KS_AnalogVideo_SECAM_G |
    KS_AnalogVideo_SECAM_H | KS_AnalogVideo_SECAM_K | KS_AnalogVideo_SECAM_K1 |
    KS_AnalogVideo_SECAM_L;
// Pins the mask that clients see, so adding or dropping a standard above fails the build until
// this number is changed too. The low byte 0xB3 is NTSC 0x01 and 0x02 with PAL 0x10, 0x20 and
// 0x80.
static_assert(kStandardsSupported == 0x0007F7B3);

constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_DISABLE_OUTPUT = 0x0001;
constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_USE_VCR_LOCKING = 0x0002;
constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED = 0x0004;
constexpr ULONG kSettlingTime = 10;
constexpr ULONG kHSyncPerVSync = 6;

}  // namespace

NTSTATUS GetVideoDecoder(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    switch (PropertyId(srb)) {
        case KSPROPERTY_VIDEODECODER_CAPS: {
            KSPROPERTY_VIDEODECODER_CAPS_S caps;
            // Read before anything is filled in, because the whole structure is returned and it
            // has no initial values of its own.
            if (!ReadPropertyData(srb, &caps)) {
                return srb->Status = STATUS_BUFFER_TOO_SMALL;
            }
            caps.StandardsSupported = kStandardsSupported;
            caps.Capabilities = KS_VIDEODECODER_FLAGS_CAN_DISABLE_OUTPUT |
                                KS_VIDEODECODER_FLAGS_CAN_USE_VCR_LOCKING |
                                KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED;
            caps.SettlingTime = kSettlingTime;
            caps.HSyncPerVSync = kHSyncPerVSync;
            return ReturnPropertyData(srb, caps);
        }
        case KSPROPERTY_VIDEODECODER_STANDARD: {
            KSPROPERTY_VIDEODECODER_S standard;
            if (!ReadPropertyData(srb, &standard)) {
                return srb->Status = STATUS_BUFFER_TOO_SMALL;
            }
            // This is the stored setting; the decoder itself is not asked.
            standard.Value = device->settings->videoStandard;
            return ReturnPropertyData(srb, standard);
        }
        default:
            return srb->Status = STATUS_NOT_SUPPORTED;
    }
}

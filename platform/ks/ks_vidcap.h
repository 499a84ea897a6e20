// The request records of the video-capture property sets: video proc amp, camera control, video
// compression and video decoder. Each starts with the property header.
#pragma once

#include "platform/ks/ks_property.h"

// Video proc amp ids.
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_HUE = 2;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_SATURATION = 3;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4;
// The modes are single bits, so one mask can name both: auto with manual gives 0x0003.
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO = 0x0001;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL = 0x0002;

// Camera control ids.
constexpr ULONG KSPROPERTY_CAMERACONTROL_PAN = 0;
constexpr ULONG KSPROPERTY_CAMERACONTROL_TILT = 1;
// Kernel streaming gives 2 to roll, so these ids are not consecutive.
constexpr ULONG KSPROPERTY_CAMERACONTROL_ZOOM = 3;
constexpr ULONG KSPROPERTY_CAMERACONTROL_EXPOSURE = 4;

// The 24-byte property header and three 4-byte fields make 36 bytes; the header's 8-byte alignment
// rounds the record up to 40. The last four bytes are padding, but they count in sizeof.
struct KSPROPERTY_VIDEOPROCAMP_S {
    KSPROPERTY Property;
    LONG Value;
    // The mode in use, as one of the auto and manual bits; Capabilities uses the same bits for the
    // modes the control offers.
    ULONG Flags;
    ULONG Capabilities;
};
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);
using KSPROPERTY_CAMERACONTROL_S = KSPROPERTY_VIDEOPROCAMP_S;

// Video compression ids.
constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0;
constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_QUALITY = 3;
constexpr ULONG KS_CompressionCaps_CanQuality = 1;

// The header and six 4-byte fields make exactly 48 bytes, so no padding follows.
struct KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG DefaultKeyFrameRate;
    LONG DefaultPFrameRate;
    LONG DefaultQuality;
    LONG NumberOfQualitySettings;
    LONG Capabilities;
};
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48);

struct KSPROPERTY_VIDEOCOMPRESSION_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Value;
};
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32);

// Analog video standards, as kernel streaming numbers them.
constexpr ULONG KS_AnalogVideo_None = 0x00000000;
// Each standard has its own bit, so a set of them fits in one ULONG: NTSC_M with PAL_B is
// 0x00000011.
constexpr ULONG KS_AnalogVideo_NTSC_M = 0x00000001;
constexpr ULONG KS_AnalogVideo_NTSC_M_J = 0x00000002;
constexpr ULONG KS_AnalogVideo_NTSC_433 = 0x00000004;
constexpr ULONG KS_AnalogVideo_PAL_B = 0x00000010;
constexpr ULONG KS_AnalogVideo_PAL_D = 0x00000020;
constexpr ULONG KS_AnalogVideo_PAL_G = 0x00000040;
constexpr ULONG KS_AnalogVideo_PAL_H = 0x00000080;
constexpr ULONG KS_AnalogVideo_PAL_I = 0x00000100;
constexpr ULONG KS_AnalogVideo_PAL_M = 0x00000200;
constexpr ULONG KS_AnalogVideo_PAL_N = 0x00000400;
constexpr ULONG KS_AnalogVideo_PAL_60 = 0x00000800;
constexpr ULONG KS_AnalogVideo_SECAM_B = 0x00001000;
constexpr ULONG KS_AnalogVideo_SECAM_D = 0x00002000;
constexpr ULONG KS_AnalogVideo_SECAM_G = 0x00004000;
constexpr ULONG KS_AnalogVideo_SECAM_H = 0x00008000;
constexpr ULONG KS_AnalogVideo_SECAM_K = 0x00010000;
constexpr ULONG KS_AnalogVideo_SECAM_K1 = 0x00020000;
constexpr ULONG KS_AnalogVideo_SECAM_L = 0x00040000;

// Video decoder ids.
constexpr ULONG KSPROPERTY_VIDEODECODER_CAPS = 0;
constexpr ULONG KSPROPERTY_VIDEODECODER_STANDARD = 1;

struct KSPROPERTY_VIDEODECODER_CAPS_S {
    KSPROPERTY Property;
    // A mask of KS_AnalogVideo bits, one for each standard the decoder can handle.
    ULONG StandardsSupported;
    ULONG Capabilities;
    ULONG SettlingTime;
    ULONG HSyncPerVSync;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_CAPS_S) == 40);

// The header and one ULONG make 28 bytes, which alignment rounds up to 32. A size check based on
// the sum of the fields would come out four bytes short.
struct KSPROPERTY_VIDEODECODER_S {
    KSPROPERTY Property;
    ULONG Value;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_S) == 32);

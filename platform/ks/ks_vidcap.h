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
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO = 0x0001;
constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL = 0x0002;

// Camera control ids.
constexpr ULONG KSPROPERTY_CAMERACONTROL_PAN = 0;
constexpr ULONG KSPROPERTY_CAMERACONTROL_TILT = 1;
constexpr ULONG KSPROPERTY_CAMERACONTROL_ZOOM = 3;
constexpr ULONG KSPROPERTY_CAMERACONTROL_EXPOSURE = 4;

struct KSPROPERTY_VIDEOPROCAMP_S {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
};
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);
using KSPROPERTY_CAMERACONTROL_S = KSPROPERTY_VIDEOPROCAMP_S;

// Video compression ids.
constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0;
constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_QUALITY = 3;
constexpr ULONG KS_CompressionCaps_CanQuality = 1;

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

// Video decoder ids.
constexpr ULONG KSPROPERTY_VIDEODECODER_CAPS = 0;
constexpr ULONG KSPROPERTY_VIDEODECODER_STANDARD = 1;

struct KSPROPERTY_VIDEODECODER_CAPS_S {
    KSPROPERTY Property;
    ULONG StandardsSupported;
    ULONG Capabilities;
    ULONG SettlingTime;
    ULONG HSyncPerVSync;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_CAPS_S) == 40);

struct KSPROPERTY_VIDEODECODER_S {
    KSPROPERTY Property;
    ULONG Value;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_S) == 32);

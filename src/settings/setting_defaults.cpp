/*
 * Brings a device's picture settings into force for its sensor kind. Each kind has a table of
 * controls with limits and fallback values, and a shared loop walks it, looks up the stored value,
 * checks it and hands the result to ApplyPictureControl. Row order is the order of application.
 * Steps special to a kind sit around that loop: HEI gain and gamma are set before it, while the
 * SAA7111 options and the OV7620 exposure follow it.
 */
#include "settings/setting_defaults.h"

#include "hw/video_decoder.h"
#include "settings/picture_controls.h"

namespace {

// The limit is the highest value accepted, itself included, and differs by sensor: a stored
// contrast of 40 is kept for the Sanyo, whose limit is 63, but gives way to 8 on the SAA7111,
// whose limit is 15.
struct ControlDefault {
    ULONG control;
    ULONG limit;
    LONG defaultValue;
};

// In order of application; each default and limit is the one the property tables publish.
constexpr ControlDefault kSaa7111Defaults[] = {{PictureControlBrightness, 255, 128},
                                               {PictureControlContrast, 15, 8},
                                               {PictureControlSaturation, 15, 8},
                                               {PictureControlHue, 255, 128}};
constexpr ControlDefault kOv7620Defaults[] = {{PictureControlBrightness, 255, 102},
                                              {PictureControlContrast, 255, 128},
                                              {PictureControlSaturation, 255, 128},
                                              {PictureControlHue, 63, 32},
                                              {PictureControlSharpness, 7, 3}};
constexpr ControlDefault kSanyoDefaults[] = {{PictureControlBrightness, 127, 18},
                                             {PictureControlContrast, 63, 25},
                                             {PictureControlSaturation, 49, 32},
                                             {PictureControlHue, 49, 15},
                                             {PictureControlSharpness, 3, 2}};
// Hue before saturation: the saturation step then writes the matrix both are in force for.
constexpr ControlDefault kHeiDefaults[] = {{PictureControlBrightness, 192, 128},
                                           {PictureControlContrast, 4, 4},
                                           {PictureControlHue, 10, 5},
                                           {PictureControlSaturation, 8, 6},
                                           {PictureControlSharpness, 3, 1}};

constexpr LONG kHeiGain = 0;
constexpr LONG kHeiGamma = 2;

// A control listed in a table also needs a case here; without one it reads as unset and its
// default is applied every time.
LONG StoredValue(const CameraSettings* settings, ULONG control) {
    switch (control) {
        case PictureControlBrightness:
            return settings->brightness;
        case PictureControlContrast:
            return settings->contrast;
        case PictureControlHue:
            return settings->hue;
        case PictureControlSaturation:
            return settings->saturation;
        case PictureControlSharpness:
            return settings->sharpness;
        default:
            return kSettingUnset;
    }
}

template <size_t N>
void ApplyAll(DeviceContext* device, const ControlDefault (&defaults)[N]) {
    for (const ControlDefault& entry : defaults) {
        const LONG stored = StoredValue(device->settings, entry.control);
        // The cast turns -1 into 4294967295, so one comparison covers both ends: for HEI
        // brightness, 192 is kept, while 193 and -1 both become 128.
        const LONG value = static_cast<ULONG>(stored) > entry.limit ? entry.defaultValue : stored;
        ApplyPictureControl(device, entry.control, value, 0);
    }
}

}  // namespace

void ApplyControlsWithDefaults(DeviceContext* device) {
    CameraSettings* settings = device->settings;
    switch (device->sensorInfo->kind) {
        case SensorKindSaa7111:
            ApplyAll(device, kSaa7111Defaults);
            // Corrected before the test below, so a value such as 5 becomes 0 and does not select
            // S-Video. The correction is written into the settings.
            if (settings->sVideoInput > 1) {
                settings->sVideoInput = 0;
            }
            if (settings->sVideoInput != 0) {
                SelectSVideoInput(device);
            }
            // Unlike the S-Video option, a value above 1 falls back to 1 here, not 0.
            if (settings->bandingFilter > 1) {
                settings->bandingFilter = 1;
            }
            break;
        case SensorKindOv7620:
            ApplyAll(device, kOv7620Defaults);
            // The exposure step's write does not depend on the stored value.
            ApplyPictureControl(device, PictureControlExposure, settings->exposure, 0);
            break;
        case SensorKindSanyo:
            ApplyAll(device, kSanyoDefaults);
            break;
        case SensorKindHei:
            // Whatever gain and gamma the settings held is overwritten at each call.
            settings->gain = kHeiGain;
            settings->gamma = kHeiGamma;
            ApplyAll(device, kHeiDefaults);
            break;
        default:
            break;
    }
}

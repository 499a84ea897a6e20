// Picture controls written to the detected image source: each sensor kind maps brightness,
// contrast, hue, saturation and sharpness (and the OV7620 its exposure) onto its own registers
// with its own scaling, and records the applied value in the device's settings.
#pragma once

#include "driver/device_context.h"

// The video proc amp ids, plus exposure from the camera control set.
enum PictureControl : ULONG {
    PictureControlBrightness = 0,
    PictureControlContrast = 1,
    PictureControlHue = 2,
    PictureControlSaturation = 3,
    PictureControlSharpness = 4,
    PictureControlExposure = 0x104,
};

// Writes the control and stores the value (after the clamps some kinds apply). Flags matter to
// the HEI sensor only: bit 0 asks for automatic mode. Always STATUS_SUCCESS; write results are not
// reported.
NTSTATUS ApplyPictureControl(DeviceContext* device, ULONG control, LONG value, ULONG flags);

/*
 * Turns one picture control change into register writes for the sensor in use and records the
 * value. ApplyPictureControl picks a routine by sensor kind; for the SAA7111, OV7620 and Sanyo
 * kinds it then stores the result through ControlField. The HEI routine stores its own values,
 * because whether a value takes effect there depends on mode bits held in two register shadows.
 * Values travel as unsigned numbers, so a negative one counts as very large in the range checks.
 */
#include "settings/picture_controls.h"

#include "hw/waveform_port.h"
#include "settings/hei_tables.h"

namespace {

// OV7620: contrast by the value's high nibble, sharpness by the value.
constexpr UCHAR kOv7620Contrast[16] = {0x01, 0x05, 0x09, 0x11, 0x15, 0x35, 0x37, 0x57,
                                       0x5B, 0xA5, 0xA7, 0xC7, 0xC9, 0xCF, 0xEF, 0xFF};
constexpr UCHAR kOv7620Sharpness[8] = {0xC2, 0xD2, 0xF2, 0xA2, 0x62, 0xB2, 0x72, 0x32};

constexpr UCHAR kHeiAutoBrightness = 0x01;  // in the shadow of register 0xA0: set = manual
constexpr UCHAR kHeiManualHue = 0x02;       // in the shadow of register 0x81
constexpr UCHAR kHeiToneEnable = 0x04;      // in the shadow of register 0x81

UCHAR LowByte(ULONG value) {
    return static_cast<UCHAR>(value & 0xFF);
}

// Exposure has no field here and yields null, which makes ApplyPictureControl skip the store.
LONG* ControlField(CameraSettings* settings, ULONG control) {
    switch (control) {
        case PictureControlBrightness:
            return &settings->brightness;
        case PictureControlContrast:
            return &settings->contrast;
        case PictureControlHue:
            return &settings->hue;
        case PictureControlSaturation:
            return &settings->saturation;
        case PictureControlSharpness:
            return &settings->sharpness;
        default:
            return nullptr;
    }
}

// Returns the value to store.
ULONG ApplySaa7111(DeviceContext* device, ULONG control, ULONG w) {
    switch (control) {
        case PictureControlBrightness:
            // The limited value is also what gets returned and stored: a request for 300 writes
            // 255 and reads back from the settings as 255.
            w = w < 255 ? w : 255;
            WriteSaa7111Register(device, 0x0A, LowByte(w));
            break;
        case PictureControlContrast:
            w = w < 15 ? w : 15;
            // Scales 0 to 15 onto 0 to 127, rounding down: 7 gives 59 and 15 gives 127. Limiting w
            // first keeps the product small and the result within seven bits.
            WriteSaa7111Register(device, 0x0B, LowByte(w * 127 / 15));
            break;
        case PictureControlSaturation:
            w = w < 15 ? w : 15;
            WriteSaa7111Register(device, 0x0C, LowByte(w * 127 / 15));
            break;
        case PictureControlHue:
            if (w > 255) {
                w = 127;
                WriteSaa7111Register(device, 0x0D, 0x7F);
            } else {
                // Both arms flip bit 7, which turns 0 to 255 into a signed offset around 128: 0
                // becomes 0x80 (-128), 128 becomes 0x00 and 255 becomes 0x7F (127).
                WriteSaa7111Register(device, 0x0D, LowByte(w < 128 ? w + 128 : w & 0x7F));
            }
            break;
        default:
            break;
    }
    return w;
}

void ApplyOv7620(DeviceContext* device, ULONG control, ULONG w) {
    switch (control) {
        case PictureControlBrightness:
            WriteOv7620Register(device, 0x2D, 0xC5);  // automatic brightness off
            WriteOv7620Register(device, 0x06, LowByte(w));
            break;
        // Sixteen values share each step: 200 >> 4 is 12, which selects 0xC9.
        case PictureControlContrast:
            // Past 255 the last step holds: the table has no more.
            WriteOv7620Register(device, 0x64, kOv7620Contrast[w >> 4 < 16 ? w >> 4 : 15]);
            break;
        case PictureControlSaturation:
            WriteOv7620Register(device, 0x03, LowByte(w));
            break;
        case PictureControlHue: {
            // The scaled value decides the arm, so the switch comes at w = 32. For example, w = 10
            // gives v = 40 and sends 87 to both registers, while w = 40 gives v = 160, sent as it
            // is.
            const ULONG v = 4 * w;
            if (v >= 128) {
                WriteOv7620Register(device, 0x79, LowByte(v));
            } else {
                WriteOv7620Register(device, 0x79, LowByte(127 - v));
                WriteOv7620Register(device, 0x7A, LowByte(127 - v));
            }
            break;
        }
        case PictureControlSharpness:
            // Values of 8 and above, negative ones included, take the last entry, which keeps the
            // index inside the table.
            WriteOv7620Register(device, 0x26, kOv7620Sharpness[w < 8 ? w : 7]);
            break;
        case PictureControlExposure:
            // The requested value is not used: any exposure request has this same effect, and
            // nothing is stored for it.
            WriteOv7620Register(device, 0x29, 0x80);  // automatic exposure on
            break;
        default:
            break;
    }
}

void ApplySanyo(DeviceContext* device, ULONG control, ULONG w) {
    switch (control) {
        case PictureControlBrightness: {
            // At width 640 the level is doubled before the cap at 0x7F: 50 is sent as 100 and 70,
            // doubled to 140, as 127. At other widths 70 is sent unchanged. The settings keep the
            // caller's number, not the one sent.
            ULONG c = LowByte(w);
            if (device->width == 640) {
                c = (2 * c) & 0xFF;
            }
            WriteSanyoRegister(device, 0x36, LowByte(c >= 0x80 ? 0x7F : c));
            break;
        }
        case PictureControlContrast:
            WriteSanyoRegister(device, 0x65, LowByte(w));
            break;
        case PictureControlSaturation:
            // Register 0x81 stays at 0 up to 10, follows w - 10 up to 40, then holds 0x31;
            // register 0x80 takes half of w throughout. A value of 30 therefore sends 20 and 15.
            WriteSanyoRegister(device, 0x81, LowByte(w <= 10 ? 0 : (w <= 40 ? w - 10 : 0x31)));
            WriteSanyoRegister(device, 0x80, LowByte(w >> 1));
            break;
        case PictureControlHue:
            // For w from 0 to 50 the two registers always add up to 50: 20 sends 30 and 20.
            WriteSanyoRegister(device, 0x7F, LowByte(50 - w));
            WriteSanyoRegister(device, 0x7E, LowByte(w));
            break;
        case PictureControlSharpness:
            WriteSanyoRegister(device, 0x60, LowByte(w));
            break;
        default:
            break;
    }
}

void ApplyHei(DeviceContext* device, ULONG control, LONG value, ULONG flags) {
    CameraSettings* settings = device->settings;
    const UCHAR f = LowByte(flags);
    const bool automatic = (f & 0x01) != 0;
    const ULONG w = static_cast<ULONG>(value);
    switch (control) {
        case PictureControlBrightness:
            settings->brightnessFlags = f;
            if (automatic) {
                // Despite the constant's name, a cleared bit means automatic. The shadow supplies
                // the register's other bits, so it has to be updated together with each write. The
                // recorded brightness keeps the last manual level.
                settings->heiRegA0Shadow &= static_cast<UCHAR>(~kHeiAutoBrightness);
                WriteHeiRegisterB(device, 0xA0, settings->heiRegA0Shadow);
            } else {
                settings->heiRegA0Shadow |= kHeiAutoBrightness;
                WriteHeiRegisterB(device, 0xA0, settings->heiRegA0Shadow);
                WriteHeiRegisterB(device, 0xAD, LowByte(w));
                settings->brightness = value;
            }
            break;
        case PictureControlContrast:
            settings->contrastFlags = f;
            // Without the tone enable bit the new contrast is dropped and only its flags are
            // recorded.
            if (settings->heiReg81Shadow & kHeiToneEnable) {
                // Must be stored before the call, since WriteHeiToneCurve takes the contrast from
                // the settings rather than from an argument.
                settings->contrast = value;
                WriteHeiToneCurve(device);
            }
            break;
        case PictureControlSaturation:
            settings->saturationFlags = f;
            // Saturation acts through the colour matrix, which is written only while hue is
            // manual; in automatic hue the value is dropped. One matrix covers both controls, so
            // the recorded hue is passed along: hue 5 with saturation 8 selects entry 5 * 9 + 8 =
            // 53.
            if (settings->heiReg81Shadow & kHeiManualHue) {
                WriteHeiColourMatrix(device, LowByte(static_cast<ULONG>(settings->hue)), w);
                settings->saturation = value;
            }
            break;
        case PictureControlHue:
            settings->hueFlags = f;
            if (automatic) {
                settings->heiReg81Shadow &= static_cast<UCHAR>(~kHeiManualHue);
                WriteHeiRegisterB(device, 0x81, settings->heiReg81Shadow);
            } else {
                // Setting this bit is also what lets later saturation changes through. The matrix
                // is then written with the recorded saturation, so a hue change does not lose it.
                settings->heiReg81Shadow |= kHeiManualHue;
                WriteHeiRegisterB(device, 0x81, settings->heiReg81Shadow);
                WriteHeiColourMatrix(device, w, LowByte(static_cast<ULONG>(settings->saturation)));
                settings->hue = value;
            }
            break;
        case PictureControlSharpness:
            settings->sharpnessFlags = f;
            if (automatic) {
                // The automatic setting leaves the recorded sharpness at its last manual value.
                WriteHeiRegisterB(device, 0xC0, 0x00);
            } else {
                WriteHeiRegisterB(device, 0xC0, 0x0A);
                WriteHeiRegisterB(device, 0xC0, LowByte(w));
                settings->sharpness = value;
            }
            break;
        default:
            break;
    }
}

}  // namespace

NTSTATUS ApplyPictureControl(DeviceContext* device, ULONG control, LONG value, ULONG flags) {
    const ULONG w = static_cast<ULONG>(value);
    ULONG stored = w;
    // sensorInfo must be non-null by the time a control is applied; it is not tested here.
    switch (device->sensorInfo->kind) {
        case SensorKindSaa7111:
            stored = ApplySaa7111(device, control, w);
            break;
        case SensorKindOv7620:
            ApplyOv7620(device, control, w);
            break;
        case SensorKindSanyo:
            ApplySanyo(device, control, w);
            break;
        case SensorKindHei:
            ApplyHei(device, control, value, flags);
            return STATUS_SUCCESS;  // stores what it applied itself
        default:
            break;
    }
    // For the OV7620 and Sanyo kinds this stores the value as requested, not as sent: an OV7620
    // brightness of 300 writes 44 but records 300. A control without a case for the sensor, such
    // as SAA7111 sharpness, is recorded with no register write.
    if (LONG* field = ControlField(device->settings, control)) {
        *field = static_cast<LONG>(stored);
    }
    return STATUS_SUCCESS;
}

/*
 * Maps an analog video standard to a decoder register value and to a capture window in the bridge.
 * The property handler hands the requested standard to SetVideoStandard, which sends the decoder
 * value, records the standard and has ProgramDecoderWindow derive the window from that record. The
 * input selectors instead shift the window held in bridgeRegisterShadow, so they depend on the
 * size already stored there. Both paths update the shadow before writing the registers.
 */
#include "hw/video_decoder.h"

#include "hw/register_access.h"
#include "hw/waveform_port.h"
#include "platform/ks/ks_vidcap.h"

namespace {

constexpr UCHAR kStandardRegister = 0x0E;

// Decoder register 0x0E for a standard; false for standards the decoder is not told about.
bool StandardRegisterValue(ULONG standard, UCHAR* value) {
    switch (standard) {
        case KS_AnalogVideo_NTSC_M:
        case KS_AnalogVideo_NTSC_M_J:
        case KS_AnalogVideo_PAL_B:
        case KS_AnalogVideo_PAL_D:
        case KS_AnalogVideo_PAL_H:
        case KS_AnalogVideo_PAL_I:
            *value = 0x01;
            return true;
        case KS_AnalogVideo_PAL_M:
            *value = 0x31;
            return true;
        case KS_AnalogVideo_PAL_N:
            *value = 0x21;
            return true;
        case KS_AnalogVideo_SECAM_B:
        case KS_AnalogVideo_SECAM_D:
        case KS_AnalogVideo_SECAM_G:
        case KS_AnalogVideo_SECAM_H:
        case KS_AnalogVideo_SECAM_K:
        case KS_AnalogVideo_SECAM_K1:
        case KS_AnalogVideo_SECAM_L:
            *value = 0x51;
            return true;
        default:
            // The caller then sends the decoder nothing, so its register 0x0E keeps the earlier
            // setting.
            return false;
    }
}

// Moves the window so that it starts at (hStart, vStart); width and height stay (16-bit wrap,
// as the registers hold them).
void MoveWindow(DeviceContext* device, USHORT hStart, USHORT vStart) {
    USHORT* shadow = device->bridgeRegisterShadow;
    // Start and end move by the same distance. A window from (10, 12) to (714, 252) moved to (20,
    // 32) gets dx 10 and dy 20 and ends at (724, 272). Moving back from 20 to 10 makes dx 0xFFF6,
    // and the 16-bit addition wraps to 10 less.
    const USHORT dx = static_cast<USHORT>(hStart - shadow[kWindowHStartRegister]);
    const USHORT dy = static_cast<USHORT>(vStart - shadow[kWindowVStartRegister]);
    shadow[kWindowHStartRegister] = static_cast<USHORT>(shadow[kWindowHStartRegister] + dx);
    shadow[kWindowHEndRegister] = static_cast<USHORT>(shadow[kWindowHEndRegister] + dx);
    shadow[kWindowVStartRegister] = static_cast<USHORT>(shadow[kWindowVStartRegister] + dy);
    shadow[kWindowVEndRegister] = static_cast<USHORT>(shadow[kWindowVEndRegister] + dy);
    // Relies on the four window registers being consecutive and on the shadow being indexed by
    // register number. A failed write does not stop the loop or reach the caller.
    for (USHORT reg = kWindowHStartRegister; reg <= kWindowVEndRegister; ++reg) {
        WriteRegister(device, reg, shadow[reg]);
    }
}

}  // namespace

bool IsSixtyFieldStandard(ULONG standard) {
    return standard == KS_AnalogVideo_NTSC_M || standard == KS_AnalogVideo_NTSC_M_J ||
           standard == KS_AnalogVideo_PAL_M;
}

BOOLEAN SetVideoStandard(DeviceContext* device, ULONG standard) {
    UCHAR value = 0;
    if (StandardRegisterValue(standard, &value)) {
        const UCHAR data[2] = {kStandardRegister, value};
        WaveformWrite(device, kSaa7111BusAddress, data, 2);
    }
    // Must come before the window is programmed, because ProgramDecoderWindow reads the standard
    // from the settings. It stays recorded even if a window write fails.
    device->settings->videoStandard = standard;
    return ProgramDecoderWindow(device);
}

BOOLEAN ProgramDecoderWindow(DeviceContext* device) {
    const ULONG standard = device->settings->videoStandard;
    const bool palB = standard == KS_AnalogVideo_PAL_B;
    const bool sixty = IsSixtyFieldStandard(standard);
    // PAL_B gives columns 20 to 722 and rows 18 to 306; NTSC_M gives columns 10 to 714 and rows 12
    // to 252.
    const USHORT hStart = palB ? 20 : 10;
    const USHORT vStart = sixty ? 12 : 18;
    USHORT* shadow = device->bridgeRegisterShadow;
    shadow[kWindowHStartRegister] = hStart;
    shadow[kWindowVStartRegister] = vStart;
    shadow[kWindowHEndRegister] = static_cast<USHORT>(hStart + (palB ? 702 : 704));
    shadow[kWindowVEndRegister] = static_cast<USHORT>(vStart + (sixty ? 240 : 288));
    for (USHORT reg = kWindowHStartRegister; reg <= kWindowVEndRegister; ++reg) {
        if (!WriteRegister(device, reg, shadow[reg])) {
            // The shadow already holds the complete new window here, while this register and the
            // ones after it were not successfully written.
            return FALSE;
        }
    }
    return TRUE;
}

void SelectCompositeInput(DeviceContext* device) {
    WriteSaa7111Register(device, kStandardRegister, 0x01);
    MoveWindow(device, 10, 12);
}

void SelectSVideoInput(DeviceContext* device) {
    WriteSaa7111Register(device, kStandardRegister, 0x51);
    MoveWindow(device, 20, 32);
}

NTSTATUS SetVideoDecoder(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const STREAM_PROPERTY_DESCRIPTOR* info = srb->CommandData.PropertyInfo;
    // Checked before the payload is cast, since the structure used below belongs to this property
    // id.
    if (info->Property->Id != KSPROPERTY_VIDEODECODER_STANDARD) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    const auto* request = static_cast<const KSPROPERTY_VIDEODECODER_S*>(info->PropertyInfo);
    return srb->Status =
               SetVideoStandard(device, request->Value) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

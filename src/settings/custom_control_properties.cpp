/*
 * Serves gets and sets of the custom controls. The id is checked first, then the request is read,
 * and a switch either uses the settings or goes straight to the hardware. Quality, S-Video input
 * and banding filter are reported from the settings, while the decoder source and the bridge
 * register are read from the device on each get. Sets accept two more ids than gets: the TV audio
 * volume and a second id for the quality.
 */
#include "hw/register_access.h"
#include "hw/software_port.h"
#include "hw/video_decoder.h"
#include "hw/waveform_port.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/apply_settings.h"
#include "settings/property_data.h"
#include "settings/property_handlers.h"

namespace {

// The custom controls share the proc amp layout: Value, then Flags (a register number for the
// register ids), then Capabilities.
using CustomControlRequest = KSPROPERTY_VIDEOPROCAMP_S;

constexpr UCHAR kDecoderInputControl = 0x02;
constexpr UCHAR kDecoderLumaControl = 0x09;

bool JpegCaptureOn(const DeviceContext* device) {
    return (device->compressionControl & 0x0002) != 0;
}

bool KnownGet(ULONG id) {
    switch (id) {
        case kCustomQuality:
        case kCustomSVideoInput:
        case kCustomBandingFilter:
        case kCustomDecoderSource:
        case kCustomSensorRegister:
        case kCustomBridgeRegister:
            return true;
        default:
            return false;
    }
}

bool KnownSet(ULONG id) {
    // Built on KnownGet, so an id added there is accepted by sets too and needs a case in both
    // switches; without one, a set would report success and do nothing.
    return KnownGet(id) || id == kCustomQualityAlias || id == kCustomTvAudio;
}

// The decoder's input control and luma control values for an input source: 192 and 194 are
// the composite inputs, 197 the S-Video input (which also bypasses the chroma trap).
void SelectDecoderSource(DeviceContext* device, LONG source) {
    // These defaults are the 192 input with the chroma trap in use, and any source other than 194
    // or 197 ends up with them.
    UCHAR input = 0xC0;
    UCHAR luma = 0x01;
    if (source == 0xC2) {
        input = 0xC2;
    } else if (source == 0xC5) {
        input = 0xC5;
        luma = 0x81;
    }
    // Each message is a sub-address followed by the value for it, which is why two separate writes
    // are needed.
    const UCHAR inputBytes[2] = {kDecoderInputControl, input};
    const UCHAR lumaBytes[2] = {kDecoderLumaControl, luma};
    SerialBusWrite(device, kSaa7111BusAddress, inputBytes, 2);
    SerialBusWrite(device, kSaa7111BusAddress, lumaBytes, 2);
}

void SetTvAudioVolume(DeviceContext* device, LONG volume) {
    // Only the sixth byte varies. It takes the low eight bits of the volume, so 300 is sent as 44.
    const UCHAR data[8] = {0x08, 0xDF, 0xFF, 0x82, 0xA2, static_cast<UCHAR>(volume & 0xFF),
                           0x64, 0x74};
    WaveformWrite(device, kTvAudioBusAddress, data, 8);
}

}  // namespace

NTSTATUS GetCustomControl(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const ULONG id = PropertyId(srb);
    CustomControlRequest request;
    if (!KnownGet(id)) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    // The caller's own structure is the starting point: members the switch leaves alone, such as
    // Flags, go back as they came, and for the sensor register id so does Value.
    if (!ReadPropertyData(srb, &request)) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }
    const CameraSettings& settings = *device->settings;
    switch (id) {
        case kCustomQuality:
            request.Value = settings.compressionQuality;
            break;
        case kCustomSVideoInput:
            request.Value = static_cast<LONG>(settings.sVideoInput);
            break;
        case kCustomBandingFilter:
            request.Value = static_cast<LONG>(settings.bandingFilter);
            break;
        case kCustomDecoderSource: {
            // Starts at 0 so that a bus read which stores nothing still reports a defined value.
            UCHAR input = 0;
            const UCHAR subAddress = kDecoderInputControl;
            SerialBusRead(device, kSaa7111BusAddress, &input, 1, &subAddress, 1);
            request.Value = input;
            break;
        }
        case kCustomBridgeRegister: {
            USHORT value = 0;
            // The register is the one chosen by an earlier set with Value -1. For example, a set
            // with Value -1 and Flags 57 makes the following gets read register 57. The 16-bit
            // result is widened without sign, so it comes back as 0 to 65535.
            ReadRegister(device, static_cast<USHORT>(settings.registerReadIndex), &value);
            request.Value = value;
            break;
        }
        default:  // the sensor register id has nothing to read back
            break;
    }
    return ReturnPropertyData(srb, request);
}

NTSTATUS SetCustomControl(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const ULONG id = PropertyId(srb);
    CustomControlRequest request;
    if (!KnownSet(id)) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    if (!ReadPropertyData(srb, &request)) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }
    CameraSettings& settings = *device->settings;
    switch (id) {
        case kCustomQuality:
        case kCustomQualityAlias:
            // Recorded even when JPEG capture is off; the bridge's tables are reloaded at once
            // only when it is on, because the reload interrupts capture.
            settings.compressionQuality = request.Value;
            if (JpegCaptureOn(device)) {
                ApplyCompressionQuality(device);
            }
            break;
        case kCustomSVideoInput:
            // The choice is kept for whatever sensor is present, but the input is switched only on
            // an SAA7111. sensorInfo can be null here, so it is tested before its kind.
            settings.sVideoInput = static_cast<ULONG>(request.Value);
            if (device->sensorInfo != nullptr && device->sensorInfo->kind == SensorKindSaa7111) {
                if (request.Value != 0) {
                    SelectSVideoInput(device);
                } else {
                    SelectCompositeInput(device);
                }
            }
            break;
        case kCustomBandingFilter:
            // Only recorded: no register is written for the banding filter at this point.
            settings.bandingFilter = static_cast<ULONG>(request.Value);
            break;
        case kCustomDecoderSource:
            SelectDecoderSource(device, request.Value);
            break;
        case kCustomTvAudio:
            SetTvAudioVolume(device, request.Value);
            break;
        case kCustomSensorRegister:
            // Flags carries the register number and Value the data, each cut to its low byte.
            WriteSensorRegister(device, static_cast<UCHAR>(request.Flags & 0xFF),
                                static_cast<UCHAR>(request.Value & 0xFF));
            break;
        case kCustomBridgeRegister:
            // -1 only chooses the register a later get reads.
            if (request.Value == -1) {
                settings.registerReadIndex = request.Flags;
            } else {
                // The test above compares all 32 bits, so 0xFFFF can still be written by passing
                // 65535 rather than -1.
                WriteRegister(device, static_cast<USHORT>(request.Flags & 0xFFFF),
                              static_cast<USHORT>(request.Value & 0xFFFF));
            }
            break;
        default:
            break;
    }
    return srb->Status = STATUS_SUCCESS;
}

/*
 * Layers a device's settings and programs them, and turns the compression quality into a table
 * index. At stream start the picture fields are marked unset, then the registry load and the
 * defaults run in that order. The quality index goes both to the bridge and to
 * settings->qualityIndex, so that the encoder and the stream's thread work from the same number. A
 * quality change pauses capture around the table reload and brackets it with two steps of
 * tableGeneration.
 */
#include "settings/apply_settings.h"

#include <atomic>

#include "hw/register_access.h"
#include "hw/sensor_init.h"
#include "hw/video_decoder.h"
#include "jpeg/jpeg_decoder.h"
#include "settings/registry_settings.h"
#include "settings/setting_defaults.h"

namespace {

constexpr USHORT kCaptureControlRegister = 22;
constexpr USHORT kCompressionControlRegister = 57;
constexpr USHORT kCaptureEnableRegister = 60;

bool JpegCaptureOn(const DeviceContext* device) {
    return (device->compressionControl & kCompressionOn) != 0;
}

void ProgramQuality(DeviceContext* device) {
    CameraSettings* settings = device->settings;
    // A quality change while streaming writes the index the stream's thread reads per frame.
    const ULONG index = QualityIndexFor(settings->compressionQuality);
    std::atomic_ref<ULONG>(settings->qualityIndex).store(index, std::memory_order_relaxed);
    ProgramCompressionQuality(device, index);
}

}  // namespace

ULONG QualityIndexFor(LONG compressionQuality) {
    const ULONG quality = static_cast<ULONG>(compressionQuality);
    // Plain division would turn 10000 into 5, so it shares index 4 with 8000 to 9999; the default
    // of 6000 gives 3.
    return quality == 10000 ? 4 : quality / 2000;
}

NTSTATUS LoadAndApplySettings(DeviceContext* device) {
    CameraSettings* settings = device->settings;
    SetVideoStandard(device, KS_AnalogVideo_NTSC_M);

    // Marked before the registry load, so that values left by an earlier stream start do not pass
    // for newly loaded ones when the defaults are applied.
    settings->brightness = kSettingUnset;
    settings->sharpness = kSettingUnset;
    settings->contrast = kSettingUnset;
    settings->saturation = kSettingUnset;
    settings->hue = kSettingUnset;
    settings->exposure = kSettingUnset;
    settings->bandingFilter = static_cast<ULONG>(kSettingUnset);
    settings->sVideoInput = static_cast<ULONG>(kSettingUnset);

    InitSensor(device);
    LoadSettingsFromRegistry(device);
    ApplyControlsWithDefaults(device);

    // The quality is not among the fields reset above, so one recorded earlier can survive; the
    // default replaces only the unset marker.
    if (settings->compressionQuality == kSettingUnset) {
        settings->compressionQuality = kDefaultCompressionQuality;
    }
    if (JpegCaptureOn(device)) {
        ProgramQuality(device);
    }
    return STATUS_SUCCESS;
}

void ApplyCompressionQuality(DeviceContext* device) {
    const USHORT* shadow = device->bridgeRegisterShadow;
    // Counted before the change and again after it: a frame the stream completes meanwhile and the
    // frame in progress when the camera starts again both carry the old tables.
    std::atomic_ref<LONG>(device->tableGeneration).fetch_add(1, std::memory_order_acq_rel);
    // Register 60 is switched off first and on last, so the changes to registers 57 and 22, the
    // reset and the table load all fall inside its off period.
    WriteRegister(device, kCaptureEnableRegister,
                  static_cast<USHORT>(shadow[kCaptureEnableRegister] & 0x7FFF));
    WriteRegister(device, kCompressionControlRegister,
                  static_cast<USHORT>(shadow[kCompressionControlRegister] & 0xFFFD));
    WriteRegister(device, kCaptureControlRegister,
                  static_cast<USHORT>(shadow[kCaptureControlRegister] & 0x7FFF));
    PulseCaptureReset(device);
    WriteRegister(device, kCompressionControlRegister,
                  static_cast<USHORT>(shadow[kCompressionControlRegister] | 0x0010));
    ProgramQuality(device);
    // This sends the shadow value as it stands, while the next two writes force bit 15 on whatever
    // their shadows hold.
    WriteRegister(device, kCompressionControlRegister, shadow[kCompressionControlRegister]);
    WriteRegister(device, kCaptureControlRegister,
                  static_cast<USHORT>(shadow[kCaptureControlRegister] | 0x8000));
    WriteRegister(device, kCaptureEnableRegister,
                  static_cast<USHORT>(shadow[kCaptureEnableRegister] | 0x8000));
    std::atomic_ref<LONG>(device->tableGeneration).fetch_add(1, std::memory_order_acq_rel);
}

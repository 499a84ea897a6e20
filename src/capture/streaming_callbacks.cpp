/*
 * Turns capture on the bridge on and off by writing register values derived from the device's
 * register shadow. Starting writes the scale and compression values first, then sets the running
 * bit, then the enable word; stopping writes the enable word first and clears the bits afterwards.
 * The bits are changed only in the value handed to WriteRegister, so the code here never assigns
 * to the shadow. A stop ends with a reset pulse and saves the settings.
 */
#include "capture/streaming_callbacks.h"

#include "capture/bridge_setup.h"
#include "hw/register_access.h"
#include "settings/registry_settings.h"

namespace {

constexpr USHORT kCaptureRunning = 0x8000;  // bit 15 of register 22
constexpr USHORT kEnableOn = 0x8A05;
// Differs from kEnableOn in bit 15 alone: 0x8A05 & 0x7FFF = 0x0A05.
constexpr USHORT kEnableOff = 0x0A05;
constexpr USHORT kHorizontalEndRegister = 18;
constexpr USHORT kFixedRegister54 = 54;

}  // namespace

NTSTATUS CamStartCapture(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    const USHORT* shadow = device->bridgeRegisterShadow;
    // Write failures are not reported: the stream starts and its frames show whether the bridge
    // runs (a camera that stopped answering delivers none).
    WriteRegister(device, kVerticalScaleRegister, shadow[kVerticalScaleRegister]);
    WriteRegister(device, kCompressionControlRegister, shadow[kCompressionControlRegister]);
    // The running bit is merged in for this write: a shadow value of 0x0003 goes out as 0x8003.
    WriteRegister(device, kCaptureControlRegister,
                  static_cast<USHORT>(shadow[kCaptureControlRegister] | kCaptureRunning));
    WriteRegister(device, kCaptureEnableRegister, kEnableOn);
    USHORT unused = 0;
    // The five values land in one variable and are dropped, and a failed read does not change the
    // STATUS_SUCCESS returned below.
    for (USHORT reg : {kBridgeControlRegister, kCaptureControlRegister, kCompressionControlRegister,
                       kFixedRegister54, kHorizontalEndRegister}) {
        ReadRegister(device, reg, &unused);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CamStopCapture(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    const USHORT* shadow = device->bridgeRegisterShadow;
    WriteRegister(device, kCaptureEnableRegister, kEnableOff);
    WriteRegister(device, kCompressionControlRegister,
                  static_cast<USHORT>(shadow[kCompressionControlRegister] & ~kCompressionOn));
    WriteRegister(device, kCaptureControlRegister,
                  static_cast<USHORT>(shadow[kCaptureControlRegister] & ~kCaptureRunning));
    PulseCaptureReset(device);
    SaveSettingsToRegistry(device);
    return STATUS_SUCCESS;
}

NTSTATUS CamStartCaptureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                           ULONG streamNumber) {
    // Other stream numbers report success without any register access, so starting or stopping one
    // leaves stream 0 as it is.
    return streamNumber == 0 ? CamStartCapture(busDeviceObject, deviceContext) : STATUS_SUCCESS;
}

NTSTATUS CamStopCaptureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext, ULONG streamNumber) {
    return streamNumber == 0 ? CamStopCapture(busDeviceObject, deviceContext) : STATUS_SUCCESS;
}

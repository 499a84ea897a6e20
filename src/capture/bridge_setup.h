// The bridge's capture registers for a recorded format: window, picture size, capture control,
// buffer addresses, compressed size and scale, computed into the register shadow and then
// programmed in the order the bridge needs.
#pragma once

#include "driver/device_context.h"

// Bridge registers the capture setup and the streaming callbacks use.
constexpr USHORT kBridgeControlRegister = 0;
constexpr USHORT kSerialPortRegister = 1;
constexpr USHORT kCaptureControlRegister = 22;
constexpr USHORT kVerticalScaleRegister = 56;
constexpr USHORT kCompressionControlRegister = 57;
constexpr USHORT kCaptureEnableRegister = 60;

// Fills the shadow of registers 16 to 22, 32 to 45, 48 to 53, 56, 57, 61 and 62 from the recorded
// format, the sensor and the capture control values (PrepareCaptureFormat has run).
void ComputeCaptureRegisters(DeviceContext* device);

// Takes the bridge through its reset steps, then writes register 3, 16 to 22, 32 to 45, 48 to 57
// and 60 to 62 from the shadow in increasing order. STATUS_UNSUCCESSFUL when any of those writes
// failed (all are attempted).
NTSTATUS ProgramCaptureRegisters(DeviceContext* device);

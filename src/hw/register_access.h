// Bridge register access: one vendor control transfer per read or write.
#pragma once

#include "driver/device_context.h"

// Each returns TRUE when the control transfer succeeded. Nothing is retried.
BOOLEAN ReadRegister(DeviceContext* device, USHORT index, USHORT* value);
BOOLEAN WriteRegister(DeviceContext* device, USHORT index, USHORT value);
// The first word travels as the setup value, the other three as a six-byte data stage.
BOOLEAN WriteRegisterData(DeviceContext* device, USHORT index, const USHORT words[4]);

// Pulses bits 1 and 2 of the bridge control register (0): written set, then cleared, around the
// value read. Nothing is written when the read fails, so a control value that was never read
// cannot overwrite the register.
void PulseCaptureReset(DeviceContext* device);

// Finds the image source behind the bridge by addressing candidates on the serial bus and
// watching for an acknowledge, and fills the per-kind fields of the device's SensorInfo.
#pragma once

#include "driver/device_context.h"

// Stores the kind found (never 0: a camera whose source answers no probe is an OV7620) and
// fills the SensorInfo defaults for it.
void DetectSensor(DeviceContext* device, ULONG* kind);
// fullFrames, captureControl and uprightRows for a kind; any other kind changes nothing.
void SetSensorInfoDefaults(DeviceContext* device, ULONG kind);

// Probe primitives. The probe drives register 1 from its own shadow (probeLineShadow) without
// reading it first.
enum ProbeLine : ULONG { ProbeLineData = 0, ProbeLineClock = 1 };
BOOLEAN ProbeSetLine(DeviceContext* device, ProbeLine line, BOOLEAN level);
void ProbeStart(DeviceContext* device);
void ProbeWriteByte(DeviceContext* device, UCHAR byte);
// 1 when one of up to six reads of register 1 sees the data line low; leaves the clock high
// and sends no stop.
ULONG ProbeAck(DeviceContext* device);
void ProbePrepare(DeviceContext* device);
void ProbeFinish(DeviceContext* device);

// Programs the image source with its fixed register table before each stream start.
#pragma once

#include "driver/device_context.h"
#include "hw/sensor_tables.h"
#include "hw/waveform_port.h"

// By the detected kind and the frame size of the device context; other kinds get nothing.
void InitSensor(DeviceContext* device);
// Every pair up to the terminating register byte 0xFF, in order; results ignored.
void WriteRegisterTable(DeviceContext* device, DeviceRegisterWriter writer,
                        const RegisterPair* table);

void InitSaa7111(DeviceContext* device);
void InitOv7620(DeviceContext* device);
void InitSanyo(DeviceContext* device);
void InitHei(DeviceContext* device);

/*
 * Sends the image source its register settings through the waveform writers. InitSensor picks the
 * routine by detected kind: three kinds walk tables of register and value pairs in one shared
 * loop, while the HEI sensor replays a sequence that addresses two devices. Write results are not
 * looked at, so a failed transfer goes unreported.
 */
#include "hw/sensor_init.h"

#include "hw/register_access.h"

void WriteRegisterTable(DeviceContext* device, DeviceRegisterWriter writer,
                        const RegisterPair* table) {
    // The end is recognised by the register byte alone, so every table needs the end mark and none
    // can address that register.
    for (const RegisterPair* pair = table; pair->reg != kTableEnd; ++pair) {
        writer(device, pair->reg, pair->value);
    }
}

void InitSaa7111(DeviceContext* device) {
    USHORT unused = 0;
    ReadRegister(device, 1, &unused);
    WriteRegisterTable(device, WriteSaa7111Register, kSaa7111Table.data());
}

void InitOv7620(DeviceContext* device) {
    const RegisterPair* table = kOv7620BaseTable.data();
    if (device->width == 352) {
        table = kOv7620CifTable.data();
    } else if (device->width == 640) {
        table = kOv7620VgaTable.data();
    }
    WriteRegisterTable(device, WriteOv7620Register, table);
}

void InitSanyo(DeviceContext* device) {
    // The common table goes first, so for a register named in both tables the field or frame value
    // is the one that lasts.
    WriteRegisterTable(device, WriteSanyoRegister, kSanyoTable.data());
    WriteRegisterTable(
        device, WriteSanyoRegister,
        device->height <= kSanyoFieldMaxHeight ? kSanyoFieldTable.data() : kSanyoFrameTable.data());
}

void InitHei(DeviceContext* device) {
    for (const HeiWrite& write : kHeiSequence) {
        if (write.device == HeiDeviceA) {
            WriteHeiRegisterA(device, write.reg, write.value);
        } else {
            WriteHeiRegisterB(device, write.reg, write.value);
        }
    }
    // Without settings the sensor is still programmed and just the shadows are skipped.
    if (device->settings != nullptr) {
        device->settings->heiReg81Shadow = kHeiReg81Initial;
        device->settings->heiRegA0Shadow = kHeiRegA0Initial;
    }
}

void InitSensor(DeviceContext* device) {
    const ULONG kind = device->sensorInfo != nullptr ? device->sensorInfo->kind : SensorKindNone;
    switch (kind) {
        case SensorKindSaa7111:
            InitSaa7111(device);
            break;
        case SensorKindOv7620:
            InitOv7620(device);
            break;
        case SensorKindSanyo:
            InitSanyo(device);
            break;
        case SensorKindHei:
            InitHei(device);
            break;
        default:
            break;
    }
}

// The waveform port (bridge register 6): one register write plays 32 samples of both bus lines,
// enough for a byte, its acknowledge clock and a start or stop. It only sends; acknowledges are
// not observed. All register programming of the image sources goes this way.
#pragma once

#include "driver/device_context.h"

enum WaveformPosition : ULONG {
    WaveformMiddle = 0,
    WaveformLast = 1,   // followed by a stop
    WaveformFirst = 2,  // preceded by a start
};

// Sample k of the 32 is string bit 2k (data level) and 2k+1 (clock level); w0 holds bits 0-15.
void BuildByteWaveform(UCHAR byte, WaveformPosition position, USHORT words[4]);

void WaveformSendByte(DeviceContext* device, UCHAR byte, WaveformPosition position);
void WaveformSendStart(DeviceContext* device);
// Address First, data bytes Middle, the last data byte Last. Refuses (FALSE, no traffic) a count
// of 0 or missing data; otherwise TRUE, whatever the transfers did.
BOOLEAN WaveformWrite(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count);

// Device register writers: one register of one chip, always TRUE.
BOOLEAN WriteSaa7111Register(DeviceContext* device, UCHAR reg, UCHAR value);
BOOLEAN WriteOv7620Register(DeviceContext* device, UCHAR reg, UCHAR value);
BOOLEAN WriteSanyoRegister(DeviceContext* device, UCHAR reg, UCHAR value);
BOOLEAN WriteHeiRegisterA(DeviceContext* device, UCHAR reg, UCHAR value);
BOOLEAN WriteHeiRegisterB(DeviceContext* device, UCHAR reg, UCHAR value);
// By the detected sensor kind; the HEI sensor (and an undetected one) gets nothing.
BOOLEAN WriteSensorRegister(DeviceContext* device, UCHAR reg, UCHAR value);

using DeviceRegisterWriter = BOOLEAN (*)(DeviceContext* device, UCHAR reg, UCHAR value);

constexpr UCHAR kSaa7111BusAddress = 0x48;
constexpr UCHAR kOv7620BusAddress = 0x42;
constexpr UCHAR kSanyoBusAddress = 0x78;
constexpr UCHAR kHeiBusAddressA = 0x22;
constexpr UCHAR kHeiBusAddressB = 0x40;
constexpr UCHAR kTunerBusAddress = 0xC2;
constexpr UCHAR kTvAudioBusAddress = 0x88;

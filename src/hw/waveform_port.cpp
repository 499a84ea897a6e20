/*
 * Encodes serial bus traffic as 64-bit strings of line levels and plays each one with a single
 * write to register 6. BuildByteWaveform lays out a byte, WaveformWrite chains such strings into a
 * transaction, and the chip writers supply the bus address. Strings must go out in order, since
 * the bus is in mid-transaction from the start until the string that carries the stop. Transfer
 * results are dropped along the way.
 */
#include "hw/waveform_port.h"

#include "hw/register_access.h"

namespace {

constexpr USHORT kWaveformRegister = 6;

void SetSample(ULONGLONG& string, int sample, bool data, bool clock) {
    // A sample's two bits are cleared before they are set, so a sample can be overwritten. Sample
    // 25 with both lines high puts 3 into bits 50 and 51.
    const ULONGLONG mask = 3ull << (2 * sample);
    const ULONGLONG levels = (data ? 1ull : 0ull) | (clock ? 2ull : 0ull);
    string = (string & ~mask) | (levels << (2 * sample));
}

void SendString(DeviceContext* device, ULONGLONG string) {
    USHORT words[4];
    // The lowest 16 bits come first, so words[0], which WriteRegisterData sends as the setup
    // value, carries samples 0 to 7.
    for (int i = 0; i < 4; ++i) {
        words[i] = static_cast<USHORT>(string >> (16 * i));
    }
    WriteRegisterData(device, kWaveformRegister, words);
}

BOOLEAN WriteThreeByte(DeviceContext* device, UCHAR address, UCHAR reg, UCHAR value) {
    const UCHAR data[2] = {reg, value};
    WaveformWrite(device, address, data, 2);
    return TRUE;
}

BOOLEAN WriteHei(DeviceContext* device, UCHAR address, UCHAR reg, UCHAR value) {
    // This sensor's devices take a separate start, then the address as an ordinary byte.
    WaveformSendStart(device);
    WaveformSendByte(device, address, WaveformMiddle);
    WaveformSendByte(device, reg, WaveformMiddle);
    WaveformSendByte(device, value, WaveformLast);
    return TRUE;
}

}  // namespace

void BuildByteWaveform(UCHAR byte, WaveformPosition position, USHORT words[4]) {
    ULONGLONG string = 0;
    // Each bit takes three samples, clock low, high, low, with data held steady, so no bit can
    // look like a start or stop. For 0x80 the first bit gives sample values 1, 3, 1, which is 0x1D
    // in the lowest six bits.
    for (int i = 0; i < 8; ++i) {
        const bool bit = ((byte >> (7 - i)) & 1) != 0;
        SetSample(string, 3 * i, bit, false);
        SetSample(string, 3 * i + 1, bit, true);
        SetSample(string, 3 * i + 2, bit, false);
    }
    // Acknowledge clock with the data line released; samples 27-31 stay (0,0).
    SetSample(string, 24, true, false);
    SetSample(string, 25, true, true);
    SetSample(string, 26, true, false);
    // A leading start shifts the whole string up by four samples. What falls off the top is
    // samples 28 to 31, which are still zero in that case, so neither the byte nor its acknowledge
    // clock is lost.
    if (position == WaveformLast) {
        SetSample(string, 28, false, true);
        for (int k = 29; k < 32; ++k) {
            SetSample(string, k, true, true);  // data rises with the clock high: stop
        }
    } else if (position == WaveformFirst) {
        // Start from idle in the first four samples: (1,1) (1,1) (0,1) (0,0).
        string = (string << 8) | 0x2F;
    }
    for (int i = 0; i < 4; ++i) {
        words[i] = static_cast<USHORT>(string >> (16 * i));
    }
}

void WaveformSendByte(DeviceContext* device, UCHAR byte, WaveformPosition position) {
    USHORT words[4];
    BuildByteWaveform(byte, position, words);
    WriteRegisterData(device, kWaveformRegister, words);
}

void WaveformSendStart(DeviceContext* device) {
    // The same four start samples as in a First string; the other 28 are zero and hold both lines
    // low, ready for a Middle byte.
    SendString(device, 0x2F);
}

BOOLEAN WaveformWrite(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count) {
    if (count == 0 || data == nullptr) {
        return FALSE;
    }
    WaveformSendByte(device, address, WaveformFirst);
    // Stops one short because the last byte carries the stop. For a register and a value this
    // sends the address as First, the register as Middle and the value as Last.
    for (ULONG i = 0; i + 1 < count; ++i) {
        WaveformSendByte(device, data[i], WaveformMiddle);
    }
    WaveformSendByte(device, data[count - 1], WaveformLast);
    return TRUE;
}

BOOLEAN WriteSaa7111Register(DeviceContext* device, UCHAR reg, UCHAR value) {
    return WriteThreeByte(device, kSaa7111BusAddress, reg, value);
}

BOOLEAN WriteOv7620Register(DeviceContext* device, UCHAR reg, UCHAR value) {
    return WriteThreeByte(device, kOv7620BusAddress, reg, value);
}

BOOLEAN WriteSanyoRegister(DeviceContext* device, UCHAR reg, UCHAR value) {
    return WriteThreeByte(device, kSanyoBusAddress, reg, value);
}

BOOLEAN WriteHeiRegisterA(DeviceContext* device, UCHAR reg, UCHAR value) {
    return WriteHei(device, kHeiBusAddressA, reg, value);
}

BOOLEAN WriteHeiRegisterB(DeviceContext* device, UCHAR reg, UCHAR value) {
    return WriteHei(device, kHeiBusAddressB, reg, value);
}

BOOLEAN WriteSensorRegister(DeviceContext* device, UCHAR reg, UCHAR value) {
    const ULONG kind = device->sensorInfo != nullptr ? device->sensorInfo->kind : SensorKindNone;
    switch (kind) {
        case SensorKindSaa7111:
            return WriteSaa7111Register(device, reg, value);
        case SensorKindOv7620:
            return WriteOv7620Register(device, reg, value);
        case SensorKindSanyo:
            return WriteSanyoRegister(device, reg, value);
        default:
            // Reports TRUE although nothing was sent.
            return TRUE;
    }
}

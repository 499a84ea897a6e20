/*
 * Drives the two-wire serial bus in software, reading and rewriting bridge register 1 for each
 * level change. Line operations make up the bus primitives (start, stop, byte, acknowledge), and
 * the two transactions string those together. A transaction clears the port's disable bit first
 * and sets it again at the end if it was set before. The line levels live in the register itself,
 * with no copy kept here.
 */
#include "hw/software_port.h"

#include "hw/register_access.h"

namespace {

constexpr USHORT kPortRegister = 1;
constexpr USHORT kClockBit = 0x0001;
constexpr USHORT kDataBit = 0x0002;
constexpr USHORT kDataInBit = 0x0008;
// Must be clear while this port drives the lines.
constexpr USHORT kPortDisableBit = 0x0020;

BOOLEAN SetPortBit(DeviceContext* device, USHORT mask, BOOLEAN set) {
    USHORT value = 0;
    if (!ReadRegister(device, kPortRegister, &value)) {
        return FALSE;
    }
    value = set ? static_cast<USHORT>(value | mask) : static_cast<USHORT>(value & ~mask);
    return WriteRegister(device, kPortRegister, value);
}

// Clears the disable bit for the transaction; TRUE when it was set and must be restored.
BOOLEAN TakePort(DeviceContext* device) {
    USHORT value = 0;
    if (!ReadRegister(device, kPortRegister, &value) || (value & kPortDisableBit) == 0) {
        // A failed read also gives FALSE, so ReleasePort will not set a bit that was never seen
        // set.
        return FALSE;
    }
    WriteRegister(device, kPortRegister, static_cast<USHORT>(value & ~kPortDisableBit));
    return TRUE;
}

void ReleasePort(DeviceContext* device, BOOLEAN wasDisabled) {
    if (wasDisabled) {
        SetPortBit(device, kPortDisableBit, TRUE);
    }
}

}  // namespace

BOOLEAN SoftSetClock(DeviceContext* device, BOOLEAN level) {
    return SetPortBit(device, kClockBit, level);
}

BOOLEAN SoftSetData(DeviceContext* device, BOOLEAN level) {
    return SetPortBit(device, kDataBit, level);
}

BOOLEAN SoftReadData(DeviceContext* device, BOOLEAN* level) {
    USHORT value = 0;
    if (!ReadRegister(device, kPortRegister, &value)) {
        return FALSE;
    }
    *level = (value & kDataInBit) != 0 ? TRUE : FALSE;
    return TRUE;
}

// The fall of data under a high clock is the start condition. Data is raised before the clock
// because in a repeated start the clock is low on entry; the other order could let data rise under
// a high clock, which is a stop.
void SoftStart(DeviceContext* device) {
    SoftSetData(device, TRUE);
    SoftSetClock(device, TRUE);
    SoftSetData(device, FALSE);
    SoftSetClock(device, FALSE);
}

void SoftStop(DeviceContext* device) {
    // Lowered first so that data can rise while the clock is high, which is the stop condition.
    // Both lines end high, the idle state.
    SoftSetData(device, FALSE);
    SoftSetClock(device, TRUE);
    SoftSetData(device, TRUE);
}

BOOLEAN SoftWriteByte(DeviceContext* device, UCHAR byte) {
    // Highest bit first: 0xA0 goes out as 1, 0, 1 and five zeros. The mask is one byte wide, so
    // shifting 0x01 gives 0 and ends the loop after eight bits.
    for (UCHAR mask = 0x80; mask != 0; mask >>= 1) {
        if (!SoftSetData(device, (byte & mask) != 0 ? TRUE : FALSE) ||
            !SoftSetClock(device, TRUE) || !SoftSetClock(device, FALSE)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN SoftReadByte(DeviceContext* device, UCHAR* byte) {
    UCHAR result = 0;
    // Releases the data line so that the device can drive it during the clocks below.
    BOOLEAN ok = SoftSetData(device, TRUE);
    for (UCHAR mask = 0x80; ok && mask != 0; mask >>= 1) {
        BOOLEAN level = FALSE;
        ok = SoftSetClock(device, TRUE) && SoftReadData(device, &level);
        // After a failed transfer the bits gathered so far are still stored, with the remaining
        // ones 0, so the byte counts only when the result is TRUE.
        if (ok && level) {
            result |= mask;
        }
        ok = ok && SoftSetClock(device, FALSE);
    }
    *byte = result;
    return ok;
}

BOOLEAN SoftReadAck(DeviceContext* device) {
    SoftSetData(device, TRUE);
    SoftSetClock(device, TRUE);
    BOOLEAN level = TRUE;
    const BOOLEAN sampled = SoftReadData(device, &level);
    // The clock is lowered even when the sample failed, so that the next byte starts from a low
    // clock. A failed sample is reported like a missing acknowledge.
    SoftSetClock(device, FALSE);
    return sampled && !level ? TRUE : FALSE;
}

void SoftSendAck(DeviceContext* device, BOOLEAN acknowledge) {
    // An acknowledge is a low data line, hence the inversion.
    SoftSetData(device, acknowledge ? FALSE : TRUE);
    SoftSetClock(device, TRUE);
    SoftSetClock(device, FALSE);
}

namespace {

// A start, the address byte, then each byte, every one followed by the device's acknowledge.
void SoftAddressAndSend(DeviceContext* device, UCHAR address, const UCHAR* bytes, ULONG count) {
    SoftStart(device);
    SoftWriteByte(device, address);
    SoftReadAck(device);
    for (ULONG i = 0; i < count; ++i) {
        SoftWriteByte(device, bytes[i]);
        SoftReadAck(device);
    }
}

}  // namespace

BOOLEAN SerialBusWrite(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count) {
    // A null pointer is accepted with a count of 0; the transaction is then just the address byte
    // between start and stop.
    if (count > 0 && data == nullptr) {
        return FALSE;
    }
    const BOOLEAN restore = TakePort(device);
    SoftAddressAndSend(device, address, data, count);
    SoftStop(device);
    ReleasePort(device, restore);
    return TRUE;
}

BOOLEAN SerialBusRead(DeviceContext* device, UCHAR address, UCHAR* readBuffer, ULONG readCount,
                      const UCHAR* subAddress, ULONG subAddressCount) {
    if (readBuffer == nullptr || readCount == 0 || (subAddressCount > 0 && subAddress == nullptr)) {
        return FALSE;
    }
    const BOOLEAN restore = TakePort(device);
    SoftAddressAndSend(device, address, subAddress, subAddressCount);
    SoftStart(device);  // repeated start, no stop before it
    // The low bit of the address byte selects reading: 0x48 becomes 0x49.
    SoftWriteByte(device, static_cast<UCHAR>(address | 1));
    SoftReadAck(device);
    for (ULONG i = 0; i < readCount; ++i) {
        SoftReadByte(device, &readBuffer[i]);
        // The last byte is not acknowledged, which tells the device to stop sending and let go of
        // the data line before the stop. For three bytes the arguments are TRUE, TRUE, FALSE.
        SoftSendAck(device, i + 1 < readCount ? TRUE : FALSE);
    }
    SoftStop(device);
    ReleasePort(device, restore);
    return TRUE;
}

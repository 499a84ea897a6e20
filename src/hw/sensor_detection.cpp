/*
 * Identifies the image source by sending candidate addresses on the serial bus until one pulls the
 * data line low. DetectSensor brackets the probing with ProbePrepare and ProbeFinish, which switch
 * one bit each in registers 0 and 1. Between them the line levels come from probeLineShadow, not
 * from the register. The kind found then picks a row of defaults for SensorInfo, if the device has
 * one.
 */
#include "hw/sensor_detection.h"

#include "hw/register_access.h"
#include "hw/waveform_port.h"

namespace {

constexpr USHORT kControlRegister = 0;
constexpr USHORT kPortRegister = 1;
constexpr USHORT kProbeEnableBit = 0x0010;  // register 0
constexpr USHORT kPortDisableBit = 0x0020;  // register 1
constexpr USHORT kDataInBit = 0x0008;       // register 1
constexpr int kAckReads = 6;

struct Candidate {
    UCHAR address;
    SensorKind kind;
};

// Fixed order; the first that acknowledges wins. The OV7620 is what remains, never probed.
constexpr Candidate kCandidates[] = {
    {kHeiBusAddressA, SensorKindHei},
    {kSaa7111BusAddress, SensorKindSaa7111},
    {kSanyoBusAddress, SensorKindSanyo},
};

struct SensorDefaults {
    ULONG fullFrames;
    USHORT captureControl;
    ULONG uprightRows;
};

// Indexed by kind - 1.
constexpr SensorDefaults kSensorDefaults[] = {
    {0, 0x30A8, 0},  // SAA7111: 480-line video arrives as 240-line fields
    {1, 0x30A0, 0},  // OV7620
    {1, 0x00A0, 1},  // Sanyo
    {1, 0x12B8, 0},  // HEI
};

// A read-modify-write that writes nothing when the read fails: a guessed value would clobber
// the register's other bits.
void UpdateRegister(DeviceContext* device, USHORT index, USHORT setBits, USHORT clearBits) {
    USHORT value = 0;
    if (ReadRegister(device, index, &value)) {
        // Clearing comes last, so a bit named in both masks ends up clear.
        WriteRegister(device, index, static_cast<USHORT>((value | setBits) & ~clearBits));
    }
}

}  // namespace

// The whole register is written from the shadow, so a bit missing there goes out as 0. Raising a
// line also sets bit 4, and lowering it leaves bit 4 alone but drops the shadow's high byte
// through the mask.
BOOLEAN ProbeSetLine(DeviceContext* device, ProbeLine line, BOOLEAN level) {
    USHORT& shadow = device->probeLineShadow;
    if (line == ProbeLineData) {
        shadow = level ? static_cast<USHORT>(shadow | 0x12) : static_cast<USHORT>(shadow & 0x00FD);
    } else {
        shadow = level ? static_cast<USHORT>(shadow | 0x11) : static_cast<USHORT>(shadow & 0x00FE);
    }
    return WriteRegister(device, kPortRegister, shadow);
}

// Data falls while the clock is high, which is the bus's start condition. From a shadow of 0 the
// writes are 0x12, 0x13, 0x11 and 0x10. After an unanswered probe both lines are already high, so
// the same steps give a new start with no stop between.
void ProbeStart(DeviceContext* device) {
    ProbeSetLine(device, ProbeLineData, TRUE);
    ProbeSetLine(device, ProbeLineClock, TRUE);
    ProbeSetLine(device, ProbeLineData, FALSE);
    ProbeSetLine(device, ProbeLineClock, FALSE);
}

void ProbeWriteByte(DeviceContext* device, UCHAR byte) {
    for (UCHAR mask = 0x80; mask != 0; mask >>= 1) {
        // Data changes only while the clock is low; a change under a high clock would read as a
        // start or stop.
        ProbeSetLine(device, ProbeLineData, (byte & mask) != 0 ? TRUE : FALSE);
        ProbeSetLine(device, ProbeLineClock, TRUE);
        ProbeSetLine(device, ProbeLineClock, FALSE);
    }
}

ULONG ProbeAck(DeviceContext* device) {
    // Raised so that a device can pull the line low to acknowledge.
    ProbeSetLine(device, ProbeLineData, TRUE);
    ProbeSetLine(device, ProbeLineClock, TRUE);
    for (int i = 0; i < kAckReads; ++i) {
        USHORT value = 0;
        // A failed read counts as no acknowledge for that read.
        if (ReadRegister(device, kPortRegister, &value) && (value & kDataInBit) == 0) {
            return 1;
        }
    }
    return 0;
}

void ProbePrepare(DeviceContext* device) {
    UpdateRegister(device, kControlRegister, kProbeEnableBit, 0);
    UpdateRegister(device, kPortRegister, 0, kPortDisableBit);
}

void ProbeFinish(DeviceContext* device) {
    USHORT control = 0;
    USHORT port = 0;
    USHORT unused = 0;
    const BOOLEAN haveControl = ReadRegister(device, kControlRegister, &control);
    ReadRegister(device, kPortRegister, &unused);
    // Each register is written back only if its own read worked, so a failure on the control
    // register does not keep the port's disable bit from being set.
    if (haveControl) {
        WriteRegister(device, kControlRegister, static_cast<USHORT>(control & ~kProbeEnableBit));
    }
    const BOOLEAN havePort = ReadRegister(device, kPortRegister, &port);
    ReadRegister(device, kPortRegister, &unused);
    if (havePort) {
        WriteRegister(device, kPortRegister, static_cast<USHORT>(port | kPortDisableBit));
    }
    ReadRegister(device, kPortRegister, &unused);
}

void DetectSensor(DeviceContext* device, ULONG* kind) {
    *kind = SensorKindNone;
    ProbePrepare(device);
    // This is also the answer when every transfer fails, so it does not prove that the chip
    // responded.
    ULONG found = SensorKindOv7620;
    for (const Candidate& candidate : kCandidates) {
        ProbeStart(device);
        ProbeWriteByte(device, candidate.address);
        if (ProbeAck(device) != 0) {
            found = candidate.kind;
            break;
        }
    }
    *kind = found;
    SetSensorInfoDefaults(device, found);
    ProbeFinish(device);
}

void SetSensorInfoDefaults(DeviceContext* device, ULONG kind) {
    // A kind of 0 must not get through: kind - 1 would wrap to a huge index. A new kind needs a
    // table row and a new upper bound.
    if (kind < SensorKindSaa7111 || kind > SensorKindHei || device->sensorInfo == nullptr) {
        return;
    }
    const SensorDefaults& defaults = kSensorDefaults[kind - 1];
    device->sensorInfo->fullFrames = defaults.fullFrames;
    device->sensorInfo->captureControl = defaults.captureControl;
    device->sensorInfo->uprightRows = defaults.uprightRows;
}

/*
 * Turns the recorded format into bridge register values and sends them to the device. The two
 * halves meet in the register shadow: the computation only fills it, and the programming step
 * resets the bridge and then writes out whatever the shadow holds. The computation therefore has
 * to run first, after the format, sensor and capture control values are recorded. Buffer addresses
 * are in 16-bit words, while picture sizes are in bytes.
 */
#include "capture/bridge_setup.h"

#include "capture/capture_format.h"
#include "capture/frame_geometry.h"
#include "hw/register_access.h"
#include "hw/video_decoder.h"
#include "platform/kernel/clock.h"

namespace {

constexpr ULONG kBufferGap = 0x1000;  // words between the two buffers
constexpr ULONG kBridgeSettleMicroseconds = 100000;

// Goes into registers 16 to 19; each end is its start plus the extent.
struct Window {
    ULONG hStart;
    ULONG vStart;
    ULONG hEnd;
    ULONG vEnd;
};

// Picks the start from the sensor, then the extent from sensor, width and field rate. A SAA7111 on
// a sixty-field standard at width 640 gets columns 10 to 650 and rows 12 to 252. Settings and
// sensor record must both exist.
Window CaptureWindow(const DeviceContext* device) {
    const ULONG w = device->width;
    const ULONG h = device->height;
    const ULONG standard = device->settings->videoStandard;
    const bool sixty = IsSixtyFieldStandard(standard);
    Window window{};
    switch (device->sensorInfo->kind) {
        case SensorKindSaa7111:
            if (sixty) {
                window.hStart = 10, window.vStart = 12;
            } else if (standard == KS_AnalogVideo_PAL_B) {
                window.hStart = 20, window.vStart = 18;
            } else {
                window.hStart = 10, window.vStart = 18;
            }
            break;
        case SensorKindOv7620:
            window.hStart = w < 352 ? 71 : 137;
            window.vStart = w == 640 ? 38 : 15;
            break;
        case SensorKindSanyo:
            window.hStart = 2, window.vStart = 2;
            break;
        case SensorKindHei:
            window.hStart = 0, window.vStart = 1;
            break;
        default:
            return window;  // no sensor: all zero
    }
    switch (device->sensorInfo->kind) {
        case SensorKindSaa7111:
        case SensorKindOv7620:
            if (w == 352) {
                window.hEnd = window.hStart + 586;
            } else if (w == 640) {
                window.hEnd = window.hStart + 640;
            } else {
                window.hEnd = window.hStart + 320;  // 160, 176 and 320
            }
            break;
        case SensorKindSanyo:
            window.hEnd = window.hStart + ((w == 176 || w == 352) ? 645 : 710);
            break;
        // Only the HEI sensor gets here, because a device with no sensor has already returned.
        default:
            window.hEnd = window.hStart + (w <= 176 ? 320 : 640);
            break;
    }
    // The HEI extent follows the picture height, not the video standard: 240 rows gives 1 to 481,
    // 144 rows gives 1 to 241.
    if (device->sensorInfo->kind == SensorKindHei) {
        window.vEnd = window.vStart + (h > 144 ? 480 : 240);
    } else {
        window.vEnd = window.vStart + (sixty ? 240 : 288);
    }
    return window;
}

// Splits a 21-bit word address over two consecutive registers, the low 16 bits first: 0x12C00
// becomes 0x2C00 and 0x0001. Higher bits are dropped.
void SetAddress(USHORT* shadow, USHORT lowRegister, ULONG wordAddress) {
    shadow[lowRegister] = static_cast<USHORT>(wordAddress & 0xFFFF);
    shadow[lowRegister + 1] = static_cast<USHORT>((wordAddress >> 16) & 0x1F);
}

// True when a 480-row picture arrives as a single 240-row field. The sensor record is read without
// a null check, so it must exist.
bool IsField(const DeviceContext* device) {
    return device->height == 480 && device->sensorInfo->fullFrames == 0;
}

// Registers written from the shadow at the end of the setup, in this order.
constexpr USHORT kProgrammedRegisters[] = {3,  16, 17, 18, 19, 20, 21, 22, 32, 33, 34, 35,
                                           36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 48, 49,
                                           50, 51, 52, 53, 54, 55, 56, 57, 60, 61, 62};

}  // namespace

void ComputeCaptureRegisters(DeviceContext* device) {
    USHORT* shadow = device->bridgeRegisterShadow;
    const ULONG w = device->width;
    const ULONG h = device->height;

    const Window window = CaptureWindow(device);
    shadow[16] = static_cast<USHORT>(window.hStart);
    shadow[17] = static_cast<USHORT>(window.vStart);
    shadow[18] = static_cast<USHORT>(window.hEnd);
    shadow[19] = static_cast<USHORT>(window.vEnd);
    shadow[20] = static_cast<USHORT>(w);
    // Rows taken from the sensor: 144 stays 144 and a full-frame 480 stays 480, while 240, 288 and
    // a 480-row field all capture 240.
    const ULONG rows = (h < 240 || (h == 480 && !IsField(device))) ? h : 240;
    shadow[21] = static_cast<USHORT>(rows);
    // 240 captured lines stretched to 288: 64 * 288 / 240 - 64 = 12.8, rounded up.
    shadow[kVerticalScaleRegister] =
        static_cast<USHORT>(h == 288 ? 0x8000 + ((64 * h + rows - 1) / rows - 64) : 0x8001);
    shadow[kCaptureControlRegister] = device->captureControl;

    const ULONG g = CapturePixelCount(device);
    const bool yuv420 = (device->captureControl & kCaptureYuv420) != 0;
    const ULONG s = RawPictureSize(device);
    // Plane sizes in words, rounded up: q for luma, r for each chroma plane. For 320x240 in 4:2:0,
    // g is 76800, q is 38400 and r is 9600, so the buffer ends at word 57600, which is the 115200
    // bytes of the raw picture.
    const ULONG q = (g + 1) / 2;
    const ULONG r = yuv420 ? (g + 7) / 8 : (g + 3) / 4;
    ULONG end = q + 2 * r;
    SetAddress(shadow, 32, 0);
    SetAddress(shadow, 36, q);
    SetAddress(shadow, 40, q + r);
    // The second buffer repeats the same layout after the gap. In the 320x240 case it starts at
    // 57600 + 4096 = 61696 and moves the end to 119296; the addresses that follow depend on that
    // end.
    if (device->captureControl & kSecondBuffer) {
        const ULONG second = end + kBufferGap;
        SetAddress(shadow, 34, second);
        SetAddress(shadow, 38, second + q);
        SetAddress(shadow, 42, second + q + r);
        end = second + q + 2 * r;
    } else {
        SetAddress(shadow, 34, 0);
        SetAddress(shadow, 38, 0);
        SetAddress(shadow, 42, 0);
    }
    // Words per luma row and per chroma row, rounded up: 160 and 80 for a width of 320.
    shadow[44] = static_cast<USHORT>((w + 1) / 2);
    shadow[45] = static_cast<USHORT>((w + 3) / 4);
    // Unlike register 21, this keeps 288 for a picture stretched from 240 captured rows.
    shadow[48] = static_cast<USHORT>(w);
    shadow[49] = static_cast<USHORT>(IsField(device) ? 240 : h);
    SetAddress(shadow, 50, end);
    // A quarter of the header's image size in bytes, used as a count of words. An image size of 0
    // makes this address equal to the one in register 50.
    SetAddress(shadow, 52, end + device->imageSize / 4);
    SetAddress(shadow, 61, s / 2);
    shadow[kCompressionControlRegister] = device->compressionControl;
}

// Drops bit 0x4000 of the control register, waits, raises it again and then loads the capture
// registers. Results of the reset steps do not affect the status; only the final writes do.
NTSTATUS ProgramCaptureRegisters(DeviceContext* device) {
    USHORT* shadow = device->bridgeRegisterShadow;
    USHORT value = 0;

    // The serial port's waveform drive on.
    if (ReadRegister(device, kSerialPortRegister, &value)) {
        // Written only after a successful read, so the port's other bits are kept.
        WriteRegister(device, kSerialPortRegister, static_cast<USHORT>(value | 0x0020));
    }
    if (device->sensorInfo->kind == SensorKindSanyo) {
        const USHORT released[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        WriteRegisterData(device, 6, released);
    } else {
        // The values read here are discarded.
        for (USHORT reg = 6; reg <= 9; ++reg) {
            ReadRegister(device, reg, &value);
        }
    }
    ReadRegister(device, kBridgeControlRegister, &shadow[kBridgeControlRegister]);
    // Clears 0x4000 and sets 0x0010. A register that read 0x4000 goes to 0x0010 here and to 0x4010
    // once the bit is raised below.
    shadow[kBridgeControlRegister] =
        static_cast<USHORT>((shadow[kBridgeControlRegister] & 0xBFFF) | 0x0010);
    WriteRegister(device, kBridgeControlRegister, shadow[kBridgeControlRegister]);
    ReadRegister(device, kSerialPortRegister, &value);
    // The 100 ms settling time is spent only when a sensor is present.
    if (device->sensorInfo->kind != SensorKindNone) {
        KeStallExecutionProcessor(kBridgeSettleMicroseconds);
    }
    // Bypasses the shadow, which still holds the computed compression value; the loop below writes
    // that value over this one.
    WriteRegister(device, kCompressionControlRegister, 0x0010);
    ReadRegister(device, kBridgeControlRegister, &shadow[kBridgeControlRegister]);
    ReadRegister(device, kSerialPortRegister, &value);
    shadow[kBridgeControlRegister] |= 0x4000;
    WriteRegister(device, kBridgeControlRegister, shadow[kBridgeControlRegister]);
    ReadRegister(device, kSerialPortRegister, &value);

    NTSTATUS status = STATUS_SUCCESS;
    // Registers 3, 54, 55 and 60 are sent too, although ComputeCaptureRegisters does not set them:
    // they carry whatever the shadow already held.
    for (USHORT reg : kProgrammedRegisters) {
        if (!WriteRegister(device, reg, shadow[reg])) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    return status;
}

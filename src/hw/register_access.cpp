/*
 * Carries 16-bit register values in USB vendor control transfers, with the register number as the
 * transfer's index. A write puts its value in the setup packet and needs no data stage, while a
 * read gets two bytes back, low byte first. The six-byte form and the reset pulse are built on the
 * same call.
 */
#include "hw/register_access.h"

namespace {
constexpr UCHAR kRequestWrite = 0;
constexpr UCHAR kRequestRead = 1;
}  // namespace

BOOLEAN ReadRegister(DeviceContext* device, USHORT index, USHORT* value) {
    UCHAR bytes[2] = {0, 0};
    ULONG length = sizeof(bytes);
    NTSTATUS status = USBCAMD_ControlVendorCommand(device, kRequestRead, 0, index, bytes, &length,
                                                   TRUE, nullptr, nullptr);
    // A short reply is a failed read: half a register value is no value.
    if (!NT_SUCCESS(status) || length < sizeof(bytes)) {
        // The caller's variable keeps its old content here, so the result must be tested before
        // the value is used.
        return FALSE;
    }
    *value = static_cast<USHORT>(bytes[0] | (bytes[1] << 8));
    return TRUE;
}

BOOLEAN WriteRegister(DeviceContext* device, USHORT index, USHORT value) {
    NTSTATUS status = USBCAMD_ControlVendorCommand(device, kRequestWrite, value, index, nullptr,
                                                   nullptr, FALSE, nullptr, nullptr);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN WriteRegisterData(DeviceContext* device, USHORT index, const USHORT words[4]) {
    // Little-endian on the wire, packed byte by byte.
    UCHAR data[6];
    // words[0] is left out because it travels in the setup packet. A words[1] of 0x1234 becomes
    // the bytes 0x34, 0x12.
    for (int i = 0; i < 3; ++i) {
        data[2 * i] = static_cast<UCHAR>(words[i + 1] & 0xFF);
        data[2 * i + 1] = static_cast<UCHAR>(words[i + 1] >> 8);
    }
    ULONG length = sizeof(data);
    NTSTATUS status = USBCAMD_ControlVendorCommand(device, kRequestWrite, words[0], index, data,
                                                   &length, FALSE, nullptr, nullptr);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

void PulseCaptureReset(DeviceContext* device) {
    USHORT control = 0;
    if (!ReadRegister(device, 0, &control)) {
        return;
    }
    WriteRegister(device, 0, static_cast<USHORT>(control | 0x0006));
    // The mask clears both bits even if they were set in the value read: 0x0007 is written as
    // 0x0007, then as 0x0001.
    WriteRegister(device, 0, static_cast<USHORT>(control & 0xFFF9));
}

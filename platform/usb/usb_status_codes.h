// Every translation of a USB status in one place: the camera class's world (NTSTATUS for
// requests, USBD statuses for packets), usbmon's (0 or a negative errno, as Linux's host
// controllers report them, in captures), libusb's errors and transfer statuses, and the errno a
// usbfs URB completes with.
//
// Recording and replay are exact inverses: every failure status a device gives is written as an
// errno that replays as that same status. A status with no errno of its own is written as its own
// 32-bit value, which lies below every errno (-4095 and up), so it still comes back unchanged.
// Errnos of captures made elsewhere that no status of ours writes replay as the nearest one.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

namespace usb_status {

// Statuses of packets that arrived damaged.
constexpr LONG kPacketCrc = static_cast<LONG>(0xC0000001);
constexpr LONG kPacketDeviceNotResponding = static_cast<LONG>(0xC0000005);
constexpr LONG kPacketDataOverrun = static_cast<LONG>(0xC0000008);
// The host had nowhere to put packets (its queue was full): some are missing here.
constexpr LONG kPacketBufferOverrun = static_cast<LONG>(0xC000000C);

// Requests (control transfers, whole isochronous transfers) and usbmon's statuses.
std::int32_t ErrnoOfRequest(NTSTATUS status);
NTSTATUS RequestOfErrno(std::int32_t status);
// Isochronous packets and usbmon's per-packet statuses.
std::int32_t ErrnoOfPacket(LONG usbdStatus);
LONG PacketOfErrno(std::int32_t status);

// libusb: the negative error a synchronous call returned (libusb_control_transfer), the error of
// libusb_set_interface_alt_setting, and an isochronous packet's transfer status.
NTSTATUS RequestOfLibusb(int error);
NTSTATUS SettingOfLibusb(int error);
LONG PacketOfLibusb(int transferStatus);

// What a usbfs URB completes with for a status a device gave (a real errno, as the kernel has
// only those): requests on the default pipe and isochronous packets.
int UrbErrnoOfRequest(NTSTATUS status);
int UrbErrnoOfPacket(LONG usbdStatus);

}  // namespace usb_status

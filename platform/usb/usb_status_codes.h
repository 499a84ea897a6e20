// Statuses between the camera class's world (NTSTATUS for requests, USBD statuses for packets) and
// usbmon's (0 or a negative errno, as Linux's host controllers report them), both ways, so that a
// recorded failure replays as the failure the driver saw.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

namespace usb_status {

std::int32_t ErrnoOfRequest(NTSTATUS status);
NTSTATUS RequestOfErrno(std::int32_t status);
std::int32_t ErrnoOfPacket(LONG usbdStatus);
LONG PacketOfErrno(std::int32_t status);

}  // namespace usb_status

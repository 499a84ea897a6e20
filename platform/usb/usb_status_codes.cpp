#include "platform/usb/usb_status_codes.h"

#include <cerrno>

namespace usb_status {
namespace {

// USBD statuses of damaged packets.
constexpr LONG kCrc = static_cast<LONG>(0xC0000001);
constexpr LONG kDeviceNotResponding = static_cast<LONG>(0xC0000005);
constexpr LONG kDataOverrun = static_cast<LONG>(0xC0000008);

}  // namespace

std::int32_t ErrnoOfRequest(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return 0;
    }
    switch (status) {
        case STATUS_DEVICE_NOT_CONNECTED:
            return -ENODEV;
        case STATUS_INSUFFICIENT_RESOURCES:
            return -ENOSPC;  // what usbfs says when the bus has no room for a setting
        case STATUS_IO_TIMEOUT:
            return -ETIMEDOUT;
        case STATUS_INVALID_PARAMETER:
            return -EINVAL;
        case STATUS_CANCELLED:
            return -ENOENT;
        default:
            return -EPIPE;  // a request the device stalled
    }
}

NTSTATUS RequestOfErrno(std::int32_t status) {
    switch (status) {
        case 0:
            return STATUS_SUCCESS;
        case -ENODEV:
        case -ESHUTDOWN:
            return STATUS_DEVICE_NOT_CONNECTED;
        case -ENOSPC:
            return STATUS_INSUFFICIENT_RESOURCES;
        case -ETIMEDOUT:
            return STATUS_IO_TIMEOUT;
        case -EINVAL:
            return STATUS_INVALID_PARAMETER;
        case -ENOENT:
        case -ECONNRESET:
            return STATUS_CANCELLED;
        default:
            return status > 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

std::int32_t ErrnoOfPacket(LONG usbdStatus) {
    if (usbdStatus >= 0) {
        return 0;
    }
    switch (usbdStatus) {
        case kDataOverrun:
            return -EOVERFLOW;
        case kDeviceNotResponding:
            return -ETIME;
        default:
            return -EILSEQ;  // CRC
    }
}

LONG PacketOfErrno(std::int32_t status) {
    switch (status) {
        case 0:
            return 0;
        case -EOVERFLOW:
            return kDataOverrun;
        case -ETIME:
        case -ENODEV:
        case -ESHUTDOWN:
            return kDeviceNotResponding;
        default:
            return status > 0 ? 0 : kCrc;
    }
}

}  // namespace usb_status

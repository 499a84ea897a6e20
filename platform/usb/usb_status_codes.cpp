#include "platform/usb/usb_status_codes.h"

#include <libusb.h>

#include <cerrno>
#include <cstddef>

namespace usb_status {
namespace {

// The lowest errno; anything below it in a status field is one of our statuses written whole.
constexpr std::int32_t kLowestErrno = -4095;

struct RequestPair {
    NTSTATUS status;
    std::int32_t error;
};
// Each status with the errno it is written as, in both directions.
constexpr RequestPair kRequests[] = {
    {STATUS_UNSUCCESSFUL, -EPIPE},  // a request the device stalled
    {STATUS_DEVICE_NOT_CONNECTED, -ENODEV},
    {STATUS_INSUFFICIENT_RESOURCES, -ENOSPC},  // usbfs's word for a bus without the bandwidth
    {STATUS_IO_TIMEOUT, -ETIMEDOUT},
    {STATUS_INVALID_PARAMETER, -EINVAL},
    {STATUS_CANCELLED, -ENOENT},
    {STATUS_INVALID_DEVICE_STATE, -EBADFD},
    {STATUS_NOT_SUPPORTED, -EOPNOTSUPP},
    {STATUS_DEVICE_BUSY, -EBUSY},
    {STATUS_IO_DEVICE_ERROR, -EIO},
};
// Errnos of other hosts' captures that none of ours is written as.
constexpr RequestPair kForeignRequests[] = {
    {STATUS_DEVICE_NOT_CONNECTED, -ESHUTDOWN},
    {STATUS_CANCELLED, -ECONNRESET},
    {STATUS_IO_TIMEOUT, -ETIME},
};

struct PacketPair {
    LONG status;
    std::int32_t error;
};
constexpr PacketPair kPackets[] = {
    {kPacketCrc, -EILSEQ},
    {kPacketDataOverrun, -EOVERFLOW},
    {kPacketDeviceNotResponding, -ETIME},
    {kPacketBufferOverrun, -ECOMM},  // Linux's word for packets lost to a full buffer
};
constexpr PacketPair kForeignPackets[] = {
    {kPacketDeviceNotResponding, -ENODEV},
    {kPacketDeviceNotResponding, -ESHUTDOWN},
    {kPacketDeviceNotResponding, -ETIMEDOUT},
};

// The status a recorded errno stands for: ours first, then another host's; null when neither
// table has it.
template <typename Pair, size_t Ours, size_t Foreign>
const Pair* PairOfErrno(const Pair (&ours)[Ours], const Pair (&foreign)[Foreign],
                        std::int32_t error) {
    for (const Pair& pair : ours) {
        if (pair.error == error) {
            return &pair;
        }
    }
    for (const Pair& pair : foreign) {
        if (pair.error == error) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace

std::int32_t ErrnoOfRequest(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return 0;
    }
    for (const RequestPair& pair : kRequests) {
        if (pair.status == status) {
            return pair.error;
        }
    }
    return static_cast<std::int32_t>(status);  // a failure status is negative, below every errno
}

NTSTATUS RequestOfErrno(std::int32_t status) {
    if (status == 0) {
        return STATUS_SUCCESS;
    }
    if (status < kLowestErrno) {
        return static_cast<NTSTATUS>(status);
    }
    if (const RequestPair* pair = PairOfErrno(kRequests, kForeignRequests, status)) {
        return pair->status;
    }
    // A positive status is no outcome usbmon writes: the record is not a success either.
    return STATUS_UNSUCCESSFUL;
}

std::int32_t ErrnoOfPacket(LONG usbdStatus) {
    if (usbdStatus >= 0) {
        return 0;
    }
    for (const PacketPair& pair : kPackets) {
        if (pair.status == usbdStatus) {
            return pair.error;
        }
    }
    return static_cast<std::int32_t>(usbdStatus);
}

LONG PacketOfErrno(std::int32_t status) {
    if (status == 0) {
        return 0;
    }
    if (status < kLowestErrno) {
        return static_cast<LONG>(status);
    }
    if (const PacketPair* pair = PairOfErrno(kPackets, kForeignPackets, status)) {
        return pair->status;
    }
    return kPacketCrc;  // -EPROTO, -ECOMM, -ENOSR, -EREMOTEIO, -EXDEV...: damaged on the wire
}

NTSTATUS RequestOfLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return STATUS_SUCCESS;
        case LIBUSB_ERROR_NO_DEVICE:
            return STATUS_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case LIBUSB_ERROR_INVALID_PARAM:
            return STATUS_INVALID_PARAMETER;
        case LIBUSB_ERROR_NO_MEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case LIBUSB_ERROR_BUSY:
            return STATUS_DEVICE_BUSY;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        case LIBUSB_ERROR_IO:
            return STATUS_IO_DEVICE_ERROR;
        default:
            return STATUS_UNSUCCESSFUL;  // a stall (LIBUSB_ERROR_PIPE), or a request not answered
    }
}

NTSTATUS SettingOfLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return STATUS_SUCCESS;
        case LIBUSB_ERROR_NO_DEVICE:
            return STATUS_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        default:
            return STATUS_INSUFFICIENT_RESOURCES;  // the host refused it: the bus lacks bandwidth
    }
}

LONG PacketOfLibusb(int transferStatus) {
    switch (transferStatus) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_OVERFLOW:
            return kPacketDataOverrun;
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_NO_DEVICE:
            return kPacketDeviceNotResponding;
        default:
            return kPacketCrc;
    }
}

int UrbErrnoOfRequest(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return 0;
    }
    switch (status) {
        case STATUS_DEVICE_NOT_CONNECTED:
            return -ESHUTDOWN;  // what the host controller gives once the device is gone
        case STATUS_IO_TIMEOUT:
            return -ETIMEDOUT;
        default:
            return -EPIPE;  // any other failure is the device stalling the request
    }
}

int UrbErrnoOfPacket(LONG usbdStatus) {
    if (usbdStatus >= 0) {
        return 0;
    }
    const std::int32_t error = ErrnoOfPacket(usbdStatus);
    return error >= kLowestErrno ? error : -EILSEQ;
}

}  // namespace usb_status

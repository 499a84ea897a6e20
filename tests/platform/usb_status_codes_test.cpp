// Statuses through a recording and its replay: every failure a device gives comes back as that
// failure, libusb's errors keep their meaning (a timeout is not a stall), and errnos of other
// hosts' captures replay as the nearest status.
#include <libusb.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/usb/usb_status_codes.h"

namespace {

// Takes failure codes through the conversion that writes them into a capture and the one that
// reads them back, and pins single pairs where several codes fold into one. Requests, isochronous
// packets and libusb's own codes have separate functions. A libusb error first becomes a driver
// status, that status becomes a negative errno in the capture, and replay turns the errno into a
// status again. The tests are tables of calls with no shared state, so their order does not
// matter.
TEST(UsbStatus, EveryRequestStatusRoundTripsThroughACapture) {
    // The last two are bare numbers, so the round trip has to hold for more than the named codes.
    // 0x80000000 is also the lowest 32-bit value, which has no positive counterpart to negate to.
    // Hex literals this large are unsigned and would not fit the braces without the casts.
    const NTSTATUS statuses[] = {
        STATUS_UNSUCCESSFUL,
        STATUS_DEVICE_NOT_CONNECTED,
        STATUS_INSUFFICIENT_RESOURCES,
        STATUS_IO_TIMEOUT,
        STATUS_INVALID_PARAMETER,
        STATUS_CANCELLED,
        STATUS_INVALID_DEVICE_STATE,
        STATUS_NOT_SUPPORTED,
        STATUS_DEVICE_BUSY,
        STATUS_IO_DEVICE_ERROR,
        STATUS_ACCESS_DENIED,
        STATUS_NO_MATCH,
        STATUS_BUFFER_OVERFLOW,
        static_cast<NTSTATUS>(0xC0001234),
        static_cast<NTSTATUS>(0x80000000),
    };
    for (const NTSTATUS status : statuses) {
        SCOPED_TRACE(testing::Message() << std::hex << status);
        const std::int32_t written = usb_status::ErrnoOfRequest(status);
        EXPECT_LT(written, 0);
        EXPECT_EQ(usb_status::RequestOfErrno(written), status);
    }
    EXPECT_EQ(usb_status::ErrnoOfRequest(STATUS_SUCCESS), 0);
    EXPECT_EQ(usb_status::RequestOfErrno(0), STATUS_SUCCESS);
    // What a capture tool shows: the usual errnos.
    EXPECT_EQ(usb_status::ErrnoOfRequest(STATUS_UNSUCCESSFUL), -EPIPE);
    EXPECT_EQ(usb_status::ErrnoOfRequest(STATUS_IO_TIMEOUT), -ETIMEDOUT);
    EXPECT_EQ(usb_status::ErrnoOfRequest(STATUS_DEVICE_NOT_CONNECTED), -ENODEV);
}

TEST(UsbStatus, OtherHostsErrnosReplayAsTheNearestFailure) {
    // This direction folds codes together, so it cannot be undone: -EPROTO and -EILSEQ both become
    // STATUS_UNSUCCESSFUL, which is written back as -EPIPE. Positive numbers must become failures
    // too, because a positive NTSTATUS passed through unchanged would count as success.
    struct Case {
        std::int32_t error;
        NTSTATUS status;
    } cases[] = {
        {-ESHUTDOWN, STATUS_DEVICE_NOT_CONNECTED},
        {-ECONNRESET, STATUS_CANCELLED},
        {-EPROTO, STATUS_UNSUCCESSFUL},
        {-EILSEQ, STATUS_UNSUCCESSFUL},
        {5, STATUS_UNSUCCESSFUL},  // no outcome usbmon writes: not a success
        {0x7FFFFFFF, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(usb_status::RequestOfErrno(c.error), c.status);
    }
}

TEST(UsbStatus, EveryPacketStatusRoundTripsThroughACapture) {
    const LONG statuses[] = {usb_status::kPacketCrc, usb_status::kPacketDataOverrun,
                             usb_status::kPacketDeviceNotResponding,
                             usb_status::kPacketBufferOverrun, static_cast<LONG>(0xC0000030)};
    for (const LONG status : statuses) {
        SCOPED_TRACE(testing::Message() << std::hex << status);
        const std::int32_t written = usb_status::ErrnoOfPacket(status);
        EXPECT_LT(written, 0);
        EXPECT_EQ(usb_status::PacketOfErrno(written), status);
        // A usbfs URB carries a real errno, still a failure.
        const int urb = usb_status::UrbErrnoOfPacket(status);
        EXPECT_LT(urb, 0);
        // Linux keeps errnos within 1 to 4095. The value written to a capture above is only
        // required to be negative, so a URB needs this separate conversion.
        EXPECT_GE(urb, -4095);
    }
    EXPECT_EQ(usb_status::PacketOfErrno(0), 0);
    EXPECT_EQ(usb_status::PacketOfErrno(-EPROTO), usb_status::kPacketCrc);
    EXPECT_EQ(usb_status::PacketOfErrno(-ESHUTDOWN), usb_status::kPacketDeviceNotResponding);
    EXPECT_NE(usb_status::PacketOfErrno(3), 0);
}

TEST(UsbStatus, LibusbErrorsKeepTheirMeaningThroughARecording) {
    struct Case {
        int error;
        NTSTATUS status;
        // The errno that the resulting status is recorded as. An overflow ends up as -EPIPE just
        // like a stall, so a replay cannot tell those two apart.
        std::int32_t recorded;
    } cases[] = {
        {LIBUSB_ERROR_TIMEOUT, STATUS_IO_TIMEOUT, -ETIMEDOUT},
        {LIBUSB_ERROR_PIPE, STATUS_UNSUCCESSFUL, -EPIPE},
        {LIBUSB_ERROR_NO_DEVICE, STATUS_DEVICE_NOT_CONNECTED, -ENODEV},
        {LIBUSB_ERROR_OVERFLOW, STATUS_UNSUCCESSFUL, -EPIPE},
        {LIBUSB_ERROR_NO_MEM, STATUS_INSUFFICIENT_RESOURCES, -ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(usb_status::RequestOfLibusb(c.error), c.status);
        EXPECT_EQ(usb_status::ErrnoOfRequest(usb_status::RequestOfLibusb(c.error)), c.recorded);
    }
    EXPECT_EQ(usb_status::SettingOfLibusb(LIBUSB_ERROR_NO_DEVICE), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usb_status::SettingOfLibusb(LIBUSB_ERROR_OTHER), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_status::PacketOfLibusb(LIBUSB_TRANSFER_OVERFLOW), usb_status::kPacketDataOverrun);
    EXPECT_EQ(usb_status::PacketOfLibusb(LIBUSB_TRANSFER_ERROR), usb_status::kPacketCrc);
    // The emulated kernel's URB statuses, read back by libusb's side of our module.
    EXPECT_EQ(usb_status::UrbErrnoOfRequest(STATUS_IO_TIMEOUT), -ETIMEDOUT);
    // A lost device is -ESHUTDOWN on a URB but -ENODEV in a capture, so the two conversions are
    // not interchangeable.
    EXPECT_EQ(usb_status::UrbErrnoOfRequest(STATUS_DEVICE_NOT_CONNECTED), -ESHUTDOWN);
    EXPECT_EQ(usb_status::UrbErrnoOfRequest(STATUS_NOT_SUPPORTED), -EPIPE);
}

}  // namespace

// The USB device under the camera class: the simulated camera today, real hardware later.
#pragma once

#include "platform/usb/usb_types.h"

class UsbCameraDevice {
public:
    virtual ~UsbCameraDevice() = default;

    // A vendor request on the default pipe. For a device-to-host transfer `data` receives at most
    // *length bytes and *length is set to the count received; host-to-device sends *length bytes
    // (length may be null when there is no data stage). Failure is a negative status.
    virtual NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                                     void* data, ULONG* length) = 0;

    // Selects an alternate setting of the streaming interface. On success *maxPacketSize holds the
    // isochronous packet size of the new setting. A host short of bandwidth refuses with a
    // negative status.
    virtual NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                            USHORT* maxPacketSize) = 0;

    // Reads the next `count` isochronous packets of the streaming interface, one per millisecond
    // of bus time, into `buffer`: packet i is described by packets[i] (its offset into the buffer,
    // its length, its USBD status). Each packet may take up to the selected setting's packet size,
    // so the buffer holds count times that. A device that is not capturing sends empty packets.
    // Fails (negative status, no packets) when no streaming setting is selected or the device is
    // gone; *packetsRead is the count delivered.
    virtual NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                            USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                            ULONG* packetsRead) = 0;
};

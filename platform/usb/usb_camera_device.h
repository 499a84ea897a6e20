// The USB device under the camera class: the simulated camera today, real hardware later.
#pragma once

#include "platform/kernel/types.h"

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
};

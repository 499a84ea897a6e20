// The USB devices a capture holds, and the one a replay plays: the one named by bus and address,
// else the first whose traffic looks like this camera's (vendor requests 0 and 1 on the default
// pipe and an isochronous IN endpoint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/usb_capture_file.h"

namespace usb_capture {

struct CaptureDevice {
    unsigned bus = 0;
    unsigned address = 0;
    std::size_t controlTransfers = 0;      // submissions on the default pipe
    std::size_t isochronousTransfers = 0;  // submissions on isochronous endpoints
    bool vendorWrite = false;              // vendor request 0 seen
    bool vendorRead = false;               // vendor request 1 seen
    bool isochronousIn = false;
    bool LooksLikeCamera() const { return vendorWrite && vendorRead && isochronousIn; }
};

// In the order of their first event.
std::vector<CaptureDevice> ListDevices(const Capture& capture);

// "FILE" or "FILE#BUS-ADDRESS": the file and, when given, the device.
struct ReplaySelector {
    std::string path;
    bool byAddress = false;
    unsigned bus = 0;
    unsigned address = 0;
};
// False with a message when the part after '#' is not BUS-ADDRESS (a '#' followed by anything
// else is part of the file's name).
bool ParseReplaySelector(const std::string& text, ReplaySelector* selector, std::string* error);

// The device the selector names in the capture; false with a message naming those there are.
bool PickDevice(const Capture& capture, const ReplaySelector& selector, CaptureDevice* device,
                std::string* error);

}  // namespace usb_capture

// How a user names a USB device: by vendor and product (hexadecimal, with an index counted from 0
// in bus and address order when several are plugged in), or by bus and address (decimal), as
// lsusb shows them: "1234:abcd", "1234:abcd#1", "3-7".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UsbDeviceSelector {
    bool byAddress = false;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    unsigned index = 0;
    unsigned bus = 0;
    unsigned address = 0;
};

// False with a message when the text is neither form.
bool ParseUsbDeviceSelector(const std::string& text, UsbDeviceSelector* selector,
                            std::string* error);
// The selector as the user would write it.
std::string UsbDeviceSelectorText(const UsbDeviceSelector& selector);

// A USB device on the system as `pccam list` shows it.
struct UsbDeviceInfo {
    unsigned bus = 0;
    unsigned address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    // Interface 0 is vendor-specific with an isochronous IN endpoint and at most 17 alternate
    // settings (0 to 16), the streaming interface this driver expects.
    bool looksLikeCamera = false;
    unsigned alternateSettings = 0;
};

// Every USB device libusb sees, in bus and address order; empty with *error set when libusb
// cannot start.
std::vector<UsbDeviceInfo> ListUsbDevices(std::string* error);
// The devices a selector names, in bus and address order (vendor:product with an index: the one).
bool FindUsbDevice(const std::vector<UsbDeviceInfo>& devices, const UsbDeviceSelector& selector,
                   UsbDeviceInfo* found);

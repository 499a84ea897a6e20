/*
 * Turns the text a user types into a device choice and resolves it against the devices libusb
 * sees. Control runs in turn: parse the text, list the devices, search the list. The search counts
 * matches in the order the list has, so an index names the same device from run to run only
 * because the listing is sorted by bus and address. Each listing opens its own libusb context and
 * closes it again; the results are plain numbers that outlive it.
 */
#include "platform/usb/usb_device_selector.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace {

// Judges by descriptors alone, without opening the device. *alternateSettings is left untouched
// when no configuration can be read or it has no interface, so the caller must give it a starting
// value.
bool LooksLikeCamera(libusb_device* device, unsigned* alternateSettings) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0) {
        return false;
    }
    bool camera = false;
    if (config->bNumInterfaces >= 1) {
        const libusb_interface& interface = config->interface[0];
        *alternateSettings = static_cast<unsigned>(interface.num_altsetting);
        bool isoIn = false;
        // An interface without settings must start as false: the loop would not run to clear it.
        bool vendorSpecific = interface.num_altsetting > 0;
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            vendorSpecific = vendorSpecific && setting.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // Only the low two bits hold the transfer type; isochronous endpoints use the bits
                // above for other attributes, so 0x05 & 3 = 1 still counts.
                if ((endpoint.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS &&
                    (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    isoIn = true;
                }
            }
        }
        camera = vendorSpecific && isoIn && interface.num_altsetting <= 17;
    }
    libusb_free_config_descriptor(config);
    return camera;
}

}  // namespace

bool ParseUsbDeviceSelector(const std::string& text, UsbDeviceSelector* selector,
                            std::string* error) {
    // The digit limits keep std::stoul from overflowing and make the 16-bit casts lossless: four
    // hexadecimal digits reach at most 0xffff. Group 4 is the index without its '#'.
    static const std::regex kIds("([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4})(#([0-9]{1,3}))?");
    static const std::regex kPlace("([0-9]{1,3})-([0-9]{1,3})");
    std::smatch match;
    UsbDeviceSelector parsed;
    if (std::regex_match(text, match, kIds)) {
        parsed.vendor = static_cast<std::uint16_t>(std::stoul(match[1], nullptr, 16));
        parsed.product = static_cast<std::uint16_t>(std::stoul(match[2], nullptr, 16));
        parsed.index = match[4].matched ? static_cast<unsigned>(std::stoul(match[4])) : 0;
    } else if (std::regex_match(text, match, kPlace)) {
        parsed.byAddress = true;
        parsed.bus = static_cast<unsigned>(std::stoul(match[1]));
        parsed.address = static_cast<unsigned>(std::stoul(match[2]));
    } else {
        *error = "'" + text +
                 "' names no USB device: give VID:PID[#INDEX] (hexadecimal) or BUS-ADDRESS "
                 "(decimal), as lsusb shows them";
        return false;
    }
    *selector = parsed;
    return true;
}

std::string UsbDeviceSelectorText(const UsbDeviceSelector& selector) {
    char text[32];
    if (selector.byAddress) {
        std::snprintf(text, sizeof(text), "%u-%u", selector.bus, selector.address);
    } else if (selector.index != 0) {
        std::snprintf(text, sizeof(text), "%04x:%04x#%u", selector.vendor, selector.product,
                      selector.index);
    } else {
        std::snprintf(text, sizeof(text), "%04x:%04x", selector.vendor, selector.product);
    }
    return text;
}

std::vector<UsbDeviceInfo> ListUsbDevices(std::string* error) {
    std::vector<UsbDeviceInfo> found;
    libusb_context* context = nullptr;
    if (const int status = libusb_init(&context); status != 0) {
        *error = std::string("libusb did not start: ") + libusb_strerror(status);
        return found;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) {
            continue;
        }
        UsbDeviceInfo info;
        info.bus = libusb_get_bus_number(list[i]);
        info.address = libusb_get_device_address(list[i]);
        info.vendor = descriptor.idVendor;
        info.product = descriptor.idProduct;
        info.looksLikeCamera = LooksLikeCamera(list[i], &info.alternateSettings);
        found.push_back(info);
    }
    if (count >= 0) {
        // The 1 also drops the list's reference on each device, so this comes after their last use
        // and before the context closes. A negative count is an error, with no list to free.
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    std::sort(found.begin(), found.end(), [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return found;
}

bool FindUsbDevice(const std::vector<UsbDeviceInfo>& devices, const UsbDeviceSelector& selector,
                   UsbDeviceInfo* found) {
    unsigned seen = 0;
    for (const UsbDeviceInfo& info : devices) {
        const bool match = selector.byAddress
                               ? info.bus == selector.bus && info.address == selector.address
                               : info.vendor == selector.vendor && info.product == selector.product;
        // `seen` advances only on a vendor:product match. For index 1 the first match compares 0
        // and moves on, the second compares 1 and is taken.
        if (match && (selector.byAddress || seen++ == selector.index)) {
            *found = info;
            return true;
        }
    }
    return false;
}

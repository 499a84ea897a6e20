/*
 * Settles which device of a capture a replay plays. ParseReplaySelector splits the user's text
 * into a file path and an optional bus and address. PickDevice then has ListDevices tally the
 * events per device, and takes the first device that matches the address or, when none was given,
 * the camera's traffic pattern. Both report failure as false with a message for the user.
 */
#include "platform/usb/usb_capture_devices.h"

#include <cctype>

namespace usb_capture {
namespace {

// The direction bit falls outside the mask: 0x40 and 0xC0 both give 0x40 and count as vendor
// requests, while 0x80 gives 0 and does not.
constexpr std::uint8_t kRequestTypeMask = 0x60;
constexpr std::uint8_t kVendorType = 0x40;

// The same form that ParseReplaySelector reads, so a place shown in an error can be typed back
// after the '#'.
std::string Place(unsigned bus, unsigned address) {
    return std::to_string(bus) + "-" + std::to_string(address);
}

bool ParseNumber(const std::string& text, unsigned limit, unsigned* value) {
    // Five digits keep n at 99999 or less, so it cannot wrap before the limit is checked. An empty
    // half, as in "3-", is refused here.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned n = 0;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > limit) {
        return false;
    }
    *value = n;
    return true;
}

}  // namespace

std::vector<CaptureDevice> ListDevices(const Capture& capture) {
    std::vector<CaptureDevice> devices;
    for (const usbmon::Event& event : capture.events) {
        // Good for this event only: a later push_back may move the elements, so the device is
        // looked up afresh each time.
        CaptureDevice* device = nullptr;
        for (CaptureDevice& d : devices) {
            if (d.bus == event.bus && d.address == event.device) {
                device = &d;
            }
        }
        if (device == nullptr) {
            devices.push_back({});
            device = &devices.back();
            device->bus = event.bus;
            device->address = event.device;
        }
        // Only submissions are tallied, so a completion does not count its transfer again. The
        // device is already in the list by now, and one seen only in other events stays there with
        // zero counts.
        if (event.type != 'S') {
            continue;
        }
        if (event.transferType == usbmon::kControl) {
            ++device->controlTransfers;
            if (event.setupPresent && (event.RequestType() & kRequestTypeMask) == kVendorType) {
                device->vendorWrite |= event.Request() == 0;
                device->vendorRead |= event.Request() == 1;
            }
        } else if (event.transferType == usbmon::kIsochronous) {
            ++device->isochronousTransfers;
            device->isochronousIn |= event.In();
        }
    }
    return devices;
}

bool ParseReplaySelector(const std::string& text, ReplaySelector* selector, std::string* error) {
    *selector = ReplaySelector{};
    selector->path = text;
    // The last '#' is tried, so "a#b.pcap#1-5" gives path "a#b.pcap", bus 1, address 5. In
    // "x#1-200" the address is over 127: the whole text stays the path, and the bus already stored
    // has no effect because byAddress is false.
    const std::size_t hash = text.rfind('#');
    if (hash != std::string::npos) {
        const std::string place = text.substr(hash + 1);
        const std::size_t dash = place.find('-');
        if (dash != std::string::npos &&
            ParseNumber(place.substr(0, dash), 65535, &selector->bus) &&
            ParseNumber(place.substr(dash + 1), 127, &selector->address)) {
            selector->byAddress = true;
            selector->path = text.substr(0, hash);
        }
    }
    if (selector->path.empty()) {
        *error = "a capture file is needed after replay: (replay:FILE or replay:FILE#BUS-ADDRESS)";
        return false;
    }
    return true;
}

bool PickDevice(const Capture& capture, const ReplaySelector& selector, CaptureDevice* device,
                std::string* error) {
    const std::vector<CaptureDevice> devices = ListDevices(capture);
    std::string present;
    for (const CaptureDevice& d : devices) {
        // A device named by address is taken even when its traffic does not look like the
        // camera's.
        if (selector.byAddress ? d.bus == selector.bus && d.address == selector.address
                               : d.LooksLikeCamera()) {
            *device = d;
            return true;
        }
        present += (present.empty() ? "" : ", ") + Place(d.bus, d.address);
    }
    if (devices.empty()) {
        *error = selector.path + " holds no USB traffic" +
                 (capture.damage.empty() ? std::string()
                                         : " before its damage (" + capture.damage + ")");
    } else if (selector.byAddress) {
        *error = selector.path + " holds no device " + Place(selector.bus, selector.address) +
                 "; it holds " + present;
    } else {
        *error = "no device in " + selector.path +
                 " looks like this camera (vendor requests 0 and 1 and an isochronous IN "
                 "endpoint); it holds " +
                 present + ": name one as replay:FILE#BUS-ADDRESS";
        if (!capture.damage.empty()) {
            // What was read of a damaged file may end before the camera's stream begins.
            *error = selector.path + " is damaged at " + capture.damage + "; before it, " + *error;
        }
    }
    return false;
}

}  // namespace usb_capture

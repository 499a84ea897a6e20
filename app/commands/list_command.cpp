/*
 * Prints the cameras a user can pick, as numbered text or as a JSON array. RunList either joins
 * the simulated sensors with the USB devices that look like the camera, or, when a device string
 * is given, hands over to ListCapture for the devices recorded in a capture file. Entries carry
 * the --device value that selects them, so the output can be pasted into another command. A
 * damaged capture or a USB listing error does not fail the command: the exit code stays 0.
 */
#include "app/commands/list_command.h"

#include <cstdio>

#include "app/camera/camera_session.h"
#include "app/camera/sensors.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "platform/usb/usb_capture_devices.h"
#include "platform/usb/usb_device_selector.h"

CLI::App* AddListCommand(CLI::App* program, ListOptions* options) {
    CLI::App* command = program->add_subcommand(
        "list",
        "List the cameras there are: the simulated camera, once for each image source it "
        "can be built with, and the USB devices that look like this camera (a vendor-specific "
        "interface 0 with an isochronous IN endpoint and at most 16 alternate settings). Pick "
        "one with --device (or --sensor for a simulated one).");
    // The parser takes this value as plain text; RunList checks the prefix and ListCapture parses
    // the rest.
    command
        ->add_option("--device", options->device,
                     "replay:FILE: list the USB devices a usbmon capture (pcap or pcapng) holds "
                     "instead, each with the --device that replays it")
        ->type_name("replay:FILE");
    command->add_flag("--json", options->json, "Print the list as JSON");
    return command;
}

namespace {

// Being an array, it lets sizeof minus the closing null give the prefix length, 7, for both the
// comparison in RunList and the cut in ListCapture.
constexpr char kReplayPrefix[] = "replay:";

// The devices of a capture file, as the replay device would see them.
int ListCapture(const std::string& device, bool json) {
    std::string error;
    usb_capture::ReplaySelector selector;
    // The caller has matched the prefix, so the string has at least 7 characters and substr cannot
    // throw. "replay:cap.pcap" leaves "cap.pcap".
    if (!usb_capture::ParseReplaySelector(device.substr(sizeof(kReplayPrefix) - 1), &selector,
                                          &error)) {
        return cli::UsageError("list", "--device: " + error);
    }
    usb_capture::Capture capture;
    // A selector that does not parse is a usage error, while a file that cannot be read is a
    // failure. A file that is readable up to some point passes here and is reported after the
    // list.
    if (!usb_capture::ReadFile(selector.path, &capture, &error)) {
        return cli::Failure("list", error);
    }
    const std::vector<usb_capture::CaptureDevice> devices = usb_capture::ListDevices(capture);
    // Builds the name from the file path and the device's own numbers: bus 1, address 5 in
    // cap.pcap gives "replay:cap.pcap#1-5".
    auto replayName = [&](const usb_capture::CaptureDevice& d) {
        return "replay:" + selector.path + "#" + std::to_string(d.bus) + "-" +
               std::to_string(d.address);
    };
    if (json) {
        json_output::Json list = json_output::Json::array();
        for (const usb_capture::CaptureDevice& d : devices) {
            // Devices that do not look like the camera are kept and only flagged, unlike in the
            // live USB list, where they are dropped.
            list.push_back({{"id", std::to_string(d.bus) + "-" + std::to_string(d.address)},
                            {"device", replayName(d)},
                            {"bus", "USB capture"},
                            {"busNumber", d.bus},
                            {"address", d.address},
                            {"controlTransfers", d.controlTransfers},
                            {"isochronousTransfers", d.isochronousTransfers},
                            {"looksLikeCamera", d.LooksLikeCamera()}});
        }
        std::fputs(json_output::Text(list).c_str(), stdout);
    } else {
        std::printf("USB devices in %s:\n", selector.path.c_str());
        int index = 1;
        for (const usb_capture::CaptureDevice& d : devices) {
            std::printf(
                "%d: USB device on bus %u, address %u: %zu control and %zu isochronous "
                "transfers%s [--device %s]\n",
                index++, d.bus, d.address, d.controlTransfers, d.isochronousTransfers,
                d.LooksLikeCamera() ? ", looks like this camera" : "", replayName(d).c_str());
        }
    }
    // The note goes to stderr after the list, so JSON on stdout stays parseable and the devices
    // found before the damage are still shown.
    if (!capture.damage.empty()) {
        std::fprintf(stderr, "pccam list: %s is read up to its damage: %s\n", selector.path.c_str(),
                     capture.damage.c_str());
    }
    return 0;
}

}  // namespace

int RunList(const ListOptions& options) {
    if (!options.device.empty()) {
        // Only a lowered copy is compared, so "REPLAY:" is accepted while the path passed on keeps
        // its case. A string shorter than the prefix compares as different and is refused.
        if (cli::Lower(options.device).compare(0, sizeof(kReplayPrefix) - 1, kReplayPrefix) != 0) {
            return cli::UsageError(
                "list", "--device: list takes replay:FILE, not '" + options.device + "'");
        }
        return ListCapture(options.device, options.json);
    }
    std::string usbError;
    std::vector<UsbDeviceInfo> usb;
    // Filtering once here makes the text and JSON forms show the same devices.
    for (const UsbDeviceInfo& info : ListUsbDevices(&usbError)) {
        if (info.looksLikeCamera) {
            usb.push_back(info);
        }
    }
    // Names a device by its ids in padded hex: vendor 0x12 and product 0xab give "usb:0012:00ab".
    // Two cameras of one model share this name.
    auto usbName = [](const UsbDeviceInfo& info) {
        char text[48];
        std::snprintf(text, sizeof(text), "usb:%04x:%04x", info.vendor, info.product);
        return std::string(text);
    };
    // Names a device by where it is plugged in, such as "usb:1-5" for bus 1, address 5. This tells
    // two cameras of one model apart, which is why the JSON uses it as the id.
    auto usbPlace = [](const UsbDeviceInfo& info) {
        return "usb:" + std::to_string(info.bus) + "-" + std::to_string(info.address);
    };
    // The entries of the two kinds differ in their keys: "sensor" appears only on simulated
    // cameras, and the bus number, address and ids only on USB ones.
    if (options.json) {
        json_output::Json cameras = json_output::Json::array();
        for (const SensorChoice& camera : Sensors()) {
            cameras.push_back({{"id", std::string("sim-") + camera.name},
                               {"device", std::string("sim:") + camera.name},
                               {"sensor", camera.name},
                               {"description", camera.description},
                               {"bus", "simulated USB 1.1"}});
        }
        for (const UsbDeviceInfo& info : usb) {
            char ids[16];
            std::snprintf(ids, sizeof(ids), "%04x:%04x", info.vendor, info.product);
            cameras.push_back({{"id", usbPlace(info)},
                               {"device", usbPlace(info)},
                               {"description", "USB device that looks like this camera"},
                               {"bus", "USB"},
                               {"busNumber", info.bus},
                               {"address", info.address},
                               {"vendorProduct", ids},
                               {"alternateSettings", info.alternateSettings}});
        }
        std::fputs(json_output::Text(cameras).c_str(), stdout);
        return 0;
    }
    std::printf("Available cameras:\n");
    // The number runs on through both loops: after four simulated cameras the first USB device
    // would be 5.
    int index = 1;
    for (const SensorChoice& camera : Sensors()) {
        std::printf("%d: simulated USB camera with %s [--device sim:%s]\n", index++,
                    camera.description, camera.name);
    }
    for (const UsbDeviceInfo& info : usb) {
        // substr(4) cuts "usb:" off the name, leaving "0012:00ab" for the description; it depends
        // on the length of that prefix.
        std::printf("%d: USB device on bus %u, address %u, %s [--device %s or --device %s]\n",
                    index++, info.bus, info.address, usbName(info).substr(4).c_str(),
                    usbPlace(info).c_str(), usbName(info).c_str());
    }
    // The simulated cameras have been printed by now, so trouble with USB costs only the USB part
    // of the list.
    if (!usbError.empty()) {
        std::fprintf(stderr, "pccam list: no USB devices listed: %s\n", usbError.c_str());
    }
    return 0;
}

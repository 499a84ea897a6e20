/*
 * Defines the camera options of the command line and turns their text into the values a session
 * needs. The Add functions register an option with CLI11, which writes into the caller's variable,
 * and the Resolve functions check a text or number and report failure as a message that starts
 * with the option's name. Some parser checks run the same resolvers, with that name cut off. A
 * command therefore registers its options, lets CLI11 parse, and then resolves the stored texts;
 * ResolveCameraFormat does this for device, format and size together.
 */
#include "app/cli/camera_options.h"

#include <algorithm>
#include <cctype>

#include "app/camera/control_catalog.h"
#include "app/cli/option_conventions.h"
#include "platform/usb/usb_capture_devices.h"
#include "platform/usb/usb_device_selector.h"

namespace cli {
namespace {

// A parser check that runs a resolver on the option's text.
template <typename Resolve>
CLI::Validator Resolving(const char* name, Resolve resolve) {
    // CLI11 takes an empty string as acceptance and anything else as the error to show. A resolver
    // that returns false must therefore fill in its message, or the bad value would pass.
    return CLI::Validator(
        [resolve](std::string& value) {
            std::string error;
            return resolve(value, &error) ? std::string() : error;
        },
        "", name);
}

// The resolver's message without the option's name, which CLI11 puts in front itself.
std::string Unnamed(const std::string& message) {
    // Only the first ": " counts, so colons later in the message survive. In "--size: must be ..."
    // it stands at 6 and the text from 8 on is kept. A message that does not start with "--" comes
    // back unchanged.
    const size_t colon = message.find(": ");
    return message.compare(0, 2, "--") == 0 && colon != std::string::npos
               ? message.substr(colon + 2)
               : message;
}

// ResolveDevice compares these with lower-cased text, so they must be lower case themselves. Their
// lengths are taken as sizeof minus 1, which leaves out the terminating zero: 4 for "sim:".
constexpr char kSimPrefix[] = "sim:";
constexpr char kUsbPrefix[] = "usb:";
constexpr char kReplayPrefix[] = "replay:";

}  // namespace

// On failure *sensor is null, not its earlier value.
bool ResolveSensor(const std::string& text, const SensorChoice** sensor, std::string* error) {
    *sensor = FindSensor(Lower(text));
    if (*sensor == nullptr) {
        *error = "--sensor: must be " + ListWords(SensorNames()) + ", not '" + text + "'";
        return false;
    }
    return true;
}

// Serves both the help of --device and the error of ResolveDevice. A new form of device needs its
// text here as well as a prefix and a branch there.
std::string DeviceSyntax() {
    return "sim:KIND, the simulated camera with the image source KIND (" +
           ListWords(SensorNames()) +
           "); usb:VID:PID[#INDEX] (hexadecimal, INDEX counted from 0 when several are plugged "
           "in) or usb:BUS-ADDRESS (decimal), a camera on the USB bus as lsusb and 'pccam list' "
           "show it; replay:FILE[#BUS-ADDRESS], a usbmon capture (pcap or pcapng) played back "
           "through the driver";
}

bool ResolveDevice(const std::string& device, const std::string& sensor, DeviceChoice* choice,
                   std::string* error) {
    // Without a device the sensor alone decides, and usb and replay are not touched. The caller
    // should pass a fresh choice, or a USB or replay selection from earlier would remain in it.
    if (device.empty()) {
        return ResolveSensor(sensor, &choice->sensor, error);
    }
    const std::string lower = Lower(device);
    if (lower.compare(0, sizeof(kSimPrefix) - 1, kSimPrefix) == 0) {
        // An unknown kind leaves the sensor null and falls through to the general message at the
        // end, which lists the valid forms. The sensor argument plays no part in this branch.
        choice->sensor = FindSensor(lower.substr(sizeof(kSimPrefix) - 1));
        choice->usb.clear();
        choice->replay.clear();
        if (choice->sensor != nullptr) {
            return true;
        }
    } else if (lower.compare(0, sizeof(kUsbPrefix) - 1, kUsbPrefix) == 0) {
        // The driver finds out which image source a USB camera has; the name is a stand-in.
        UsbDeviceSelector selector;
        std::string reason;
        choice->usb = lower.substr(sizeof(kUsbPrefix) - 1);
        choice->replay.clear();
        // Parsing only tests the syntax here: the selector is dropped and the text after the
        // prefix is what the choice carries. "usb:1-4" leaves "1-4" in usb.
        if (ParseUsbDeviceSelector(choice->usb, &selector, &reason)) {
            return ResolveSensor(sensor.empty() ? "ov7620" : sensor, &choice->sensor, error);
        }
        *error = "--device: " + reason;
        return false;
    } else if (lower.compare(0, sizeof(kReplayPrefix) - 1, kReplayPrefix) == 0) {
        // The file's name keeps its case.
        usb_capture::ReplaySelector selector;
        std::string reason;
        choice->usb.clear();
        choice->replay = device.substr(sizeof(kReplayPrefix) - 1);
        if (usb_capture::ParseReplaySelector(choice->replay, &selector, &reason)) {
            return ResolveSensor(sensor.empty() ? "ov7620" : sensor, &choice->sensor, error);
        }
        *error = "--device: " + reason;
        return false;
    }
    *error = "--device: must be " + DeviceSyntax() + ", not '" + device + "'";
    return false;
}

CLI::Option* AddRecordUsb(CLI::App* command, std::string* path) {
    return command
        ->add_option("--record-usb", *path,
                     "Record the camera's USB traffic into FILE as a Linux usbmon capture (pcap, "
                     "link type 220), as Wireshark and tshark read it")
        ->type_name("FILE");
}

void AddDevice(CLI::App* command, std::string* device, std::string* sensor) {
    // The check resolves into a choice it throws away, so *device keeps the text as typed and the
    // command has to call ResolveDevice again after parsing.
    CLI::Option* deviceOption =
        command->add_option("--device", *device, "The camera: " + DeviceSyntax())
            ->type_name("DEVICE")
            ->check(Resolving("device", [](const std::string& text, std::string* error) {
                DeviceChoice choice;
                if (ResolveDevice(text, "", &choice, error)) {
                    return true;
                }
                *error = Unnamed(*error);
                return false;
            }));
    CLI::Option* sensorOption = AddSensor(command, sensor);
    // Replaces the description AddSensor gave, since in a command that has both options --sensor
    // is only a short form.
    sensorOption->description(
        "Short for --device sim:KIND: the image source fitted to the "
        "simulated camera, " +
        ListWords(SensorNames()));
    // CLI11 applies the exclusion in both directions, so giving the two options together is a
    // parse error whichever comes first.
    deviceOption->excludes(sensorOption);
}

// The default shown in help is read from *sensor during this call, so the command must set it
// beforehand. The string must also outlive the parsing, because CLI11 keeps a reference to it.
CLI::Option* AddSensor(CLI::App* command, std::string* sensor) {
    return command
        ->add_option("--sensor", *sensor,
                     "Image source fitted to the simulated camera: " + ListWords(SensorNames()))
        ->type_name("KIND")
        ->transform(Choice(SensorNames()))
        ->capture_default_str();
}

CLI::Option* AddFormat(CLI::App* command, std::string* format) {
    return command
        ->add_option("-f,--format", *format,
                     "TJPG (the camera's JPEG, completed with its tables), I420, YUY2, RGB555 or "
                     "RGB24; RGB frames are stored bottom-up (the last row first), as Windows "
                     "bitmaps are")
        ->type_name("FORMAT")
        ->transform(Choice(pin_format::FormatNames()));
}

bool ResolveFormat(const std::string& text, pin_format::Format* format, std::string* error) {
    if (!pin_format::ParseFormat(text, format)) {
        *error =
            "--format: must be " + ListWords(pin_format::FormatNames()) + ", not '" + text + "'";
        return false;
    }
    return true;
}

// ResolveSize looks sizes up here by the text SizeText produces, so a new entry must be spelled
// the same way. A listed size may still lack some formats, which ResolveOffered finds out.
const std::vector<std::string>& CameraSizes() {
    static const std::vector<std::string> sizes = {"160x120", "176x144", "320x240", "352x288",
                                                   "640x480"};
    return sizes;
}

bool ResolveSize(const std::string& text, int* width, int* height, std::string* error) {
    if (ParseSize(text, width, height)) {
        // The comparison uses text rebuilt from the parsed numbers, so the spelling the user chose
        // does not matter. A size that parses but is not listed is refused, though *width and
        // *height may already have been written.
        const std::string canonical = SizeText(*width, *height);
        if (std::find(CameraSizes().begin(), CameraSizes().end(), canonical) !=
            CameraSizes().end()) {
            return true;
        }
    }
    *error = "--size: must be " + ListWords(CameraSizes()) + ", not '" + text + "'";
    return false;
}

CLI::Option* AddSize(CLI::App* command, std::string* size) {
    return command->add_option("-s,--size", *size, "Frame size: " + ListWords(CameraSizes()))
        ->type_name("WxH")
        ->transform(CLI::Validator(
            [](std::string& value) {
                int width = 0, height = 0;
                std::string error;
                if (!ResolveSize(value, &width, &height, &error)) {
                    return Unnamed(error);
                }
                // A transform stores the changed value, which a plain check would not, so the
                // command receives the size in the spelling CameraSizes uses.
                value = SizeText(width, height);
                return std::string();
            },
            "", "size"));
}

// Format and size can each be valid and still not go together, TJPG at 160x120 for one, so this
// runs after both are resolved.
bool ResolveOffered(pin_format::Format format, int width, int height, std::string* error) {
    if (!pin_format::Offered(format, width, height)) {
        *error = pin_format::NotOfferedReason(format, width, height);
        return false;
    }
    return true;
}

const char* const kSourceHelp =
    "A PNG, JPEG or Y4M file the simulated camera sees instead of its moving test scene; a "
    "picture of another shape is cropped to the camera's from its centre, as a camera's view "
    "is, never stretched";

CLI::Option* AddSource(CLI::App* command, std::string* source) {
    return command->add_option("--source", *source, kSourceHelp)->type_name("FILE");
}

bool CheckSourceFitsDevice(const std::string& source, const CameraFormat& choice,
                           std::string* error) {
    // At most one of usb and replay is set once ResolveDevice has accepted a device, so the
    // message can name the other when usb is empty.
    if (source.empty() || (choice.usb.empty() && choice.replay.empty())) {
        return true;
    }
    *error = std::string("--source feeds the simulated camera; it does not go with --device ") +
             (choice.usb.empty() ? "replay:" + choice.replay : "usb:" + choice.usb);
    return false;
}

bool ResolveCameraFormat(const std::string& device, const std::string& sensor,
                         const std::string& format, const std::string& size, CameraFormat* choice,
                         std::string* error) {
    DeviceChoice camera;
    // The chain stops at the first failure, so the user sees one message, with device problems
    // before format and size. By then the format or size in *choice may already have changed,
    // while its camera fields are copied only after all three succeed.
    if (!ResolveDevice(device, sensor, &camera, error) ||
        !ResolveFormat(format, &choice->format, error) ||
        !ResolveSize(size, &choice->width, &choice->height, error)) {
        return false;
    }
    choice->sensor = camera.sensor;
    choice->usb = camera.usb;
    choice->replay = camera.replay;
    return ResolveOffered(choice->format, choice->width, choice->height, error);
}

CLI::Option* AddQualityIndex(CLI::App* command, unsigned* index) {
    return command
        ->add_option("-q,--quality-index", *index,
                     "Row of the quantization tables, 0 to " + std::to_string(kMaxQualityIndex) +
                         ", that the camera's encoder and the driver's decoder share (rows 0 and " +
                         std::to_string(kMaxQualityIndex) +
                         " are the JPEG standard's example tables)")
        ->type_name("N")
        ->check(WholeNumber(0, kMaxQualityIndex))
        ->capture_default_str();
}

bool ResolveQualityIndex(unsigned index, std::string* error) {
    // The index is unsigned, so only the upper bound needs a test.
    if (index > kMaxQualityIndex) {
        *error = "--quality-index: must be a whole number from 0 to " +
                 std::to_string(kMaxQualityIndex) + ", not '" + std::to_string(index) + "'";
        return false;
    }
    return true;
}

CLI::Option* AddQuality(CLI::App* command, int* quality, const std::string& description) {
    return command->add_option("--quality", *quality, description)
        ->type_name("Q")
        ->check(WholeNumber(0, kMaxQuality));
}

bool ResolveQuality(int quality, std::string* error) {
    // Lets -1 through although the message and the check in AddQuality begin at 0. A caller that
    // holds -1 gets true, while -2 is refused.
    if (quality < -1 || quality > kMaxQuality) {
        *error = "--quality: must be a whole number from 0 to " + std::to_string(kMaxQuality) +
                 ", not '" + std::to_string(quality) + "'";
        return false;
    }
    return true;
}

CLI::Option* AddSetControls(CLI::App* command, std::vector<std::string>* assignments,
                            const std::string& lasting) {
    // The check covers only the form and the name. Whether the value is in range depends on the
    // camera, so controls::SetFromText judges that once one is open.
    return command
        ->add_option("--set", *assignments,
                     "NAME=VALUE: a control set once the camera runs ('pccam controls' lists "
                     "them); may be given more than once. " +
                         lasting)
        ->type_name("NAME=VALUE")
        // One assignment each time it is given: what follows is the command's ("--", a program).
        ->allow_extra_args(false)
        ->check(Resolving("control", [](const std::string& text, std::string* error) {
            if (CheckControlAssignment(text, error)) {
                return true;
            }
            *error = Unnamed(*error);
            return false;
        }));
}

bool CheckControlAssignment(const std::string& assignment, std::string* error) {
    const size_t equals = assignment.find('=');
    // The first '=' divides name from value, and a missing or leading one is refused.
    // "quality=8000" gives the name "quality"; "quality=" also passes, since the value is not
    // looked at here.
    if (equals == std::string::npos || equals == 0) {
        *error = "--set: '" + assignment + "' is not NAME=VALUE";
        return false;
    }
    if (controls::Find(assignment.substr(0, equals)) == nullptr) {
        // The names come from the whole catalog because no camera is at hand here. A name accepted
        // now can still be refused later by a camera that does not publish it.
        std::vector<std::string> names;
        for (const controls::Entry& entry : controls::Catalog()) {
            names.push_back(entry.name);
        }
        *error = "--set: '" + assignment.substr(0, equals) + "' is not a control; they are " +
                 ListWords(names);
        return false;
    }
    return true;
}

CLI::Option* AddSimd(CLI::App* command, std::string* mode) {
    return command->add_option("--simd", *mode, "The driver's SIMD path: auto, on or off")
        ->type_name("MODE")
        ->transform(Choice({"auto", "on", "off"}))
        ->capture_default_str();
}

bool ResolveSimd(const std::string& text, SimdMode* mode, std::string* error) {
    static const std::pair<const char*, SimdMode> kModes[] = {
        {"auto", SimdMode::kAuto}, {"on", SimdMode::kOn}, {"off", SimdMode::kOff}};
    // The words must match the choices AddSimd offers, and they are lower case because the text is
    // lowered before the comparison. When none matches, *mode keeps its value.
    for (const auto& [name, value] : kModes) {
        if (Lower(text) == name) {
            *mode = value;
            return true;
        }
    }
    *error = "--simd: must be auto, on or off, not '" + text + "'";
    return false;
}

CLI::Option* AddOutputFormat(CLI::App* command, std::string* kind,
                             const std::vector<std::string>& kinds) {
    return command
        ->add_option(
            "--output-format", *kind,
            "Kind of output file: " + ListWords(kinds) + " (default: from the output's ending)")
        ->type_name("KIND")
        ->transform(Choice(kinds));
}

bool ResolveOutputKind(const std::string& kindText, const std::string& path,
                       pin_format::Format format, output_file::Kind* kind, std::string* error) {
    // This parse only rejects unknown words: KindFor sets *kind afterwards from the word and the
    // path. An empty word skips the test, which leaves the output's ending to decide.
    if (!kindText.empty() && !output_file::ParseKind(kindText, kind)) {
        *error = "--output-format: must be " + ListWords(output_file::KindNames()) + ", not '" +
                 kindText + "'";
        return false;
    }
    *kind = output_file::KindFor(kindText, path);
    // The kind must also suit the frame format, so a recognised word or ending can still fail
    // here, with the message coming from Fits.
    return output_file::Fits(*kind, format, error);
}

std::string FormatNotes() {
    // The size and format are written out by hand and not taken from pin_format::Offered, so a
    // change in the driver's published ranges has to be repeated in this text.
    return "TJPG is not offered at 160x120: there the camera codes its frames 4:2:2, which the "
           "driver takes only into the decoded formats.\nRGB555 and RGB24 frames are stored "
           "bottom-up (the last row first), as Windows bitmaps are; a .png shows them upright.";
}

}  // namespace cli

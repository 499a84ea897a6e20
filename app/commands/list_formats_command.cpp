/*
 * Opens a camera, reads the stream information its driver reports and prints the data ranges of
 * each pin. RunListFormats resolves the device, opens the session and passes the device to
 * FormatListing, which walks the pins and builds each with PinJson or PinText. Both builders read
 * the same range array and name formats through Describe, so a range's index means the same in
 * either form. The text groups ranges by format, while the JSON keeps the driver's order.
 */
#include "app/commands/list_formats_command.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "platform/ks/ks_guids.h"

namespace {

constexpr const char* kCommand = "list-formats";

// Both pointers refer to string literals, so a value can be returned and copied freely.
struct FormatText {
    const char* name;
    const char* description;
};

// RGB is told apart by depth alone: 16 bits is RGB555 and every other depth is shown as RGB24.
// PinText groups by the returned name, so different unknown codes, all named "?", would land in
// one group.
FormatText Describe(const KS_BITMAPINFOHEADER& header) {
    switch (header.biCompression) {
        case FOURCC_TJPG:
            return {"TJPG", "camera JPEG, tables inserted"};
        case FOURCC_I420:
            return {"I420", "planar YUV 4:2:0"};
        case FOURCC_YUY2:
            return {"YUY2", "packed YUV 4:2:2"};
        case KS_BI_RGB:
            return header.biBitCount == 16 ? FormatText{"RGB555", "RGB 5:5:5, bottom-up"}
                                           : FormatText{"RGB24", "BGR 8:8:8, bottom-up"};
        default:
            return {"?", "unknown"};
    }
}

// The attribute lets the compiler check the arguments against the format, which is argument 1 with
// its values from argument 2 on. It sits on a separate declaration because GCC does not accept it
// in this place on a definition.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    // Longer output is cut to 255 characters, so callers build their text a line at a time.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// The cast checks nothing: the index must be below NumberOfFormatArrayEntries and the entry must
// be a video range.
const KS_DATARANGE_VIDEO* Range(const HW_STREAM_INFORMATION* info, ULONG index) {
    return reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[index]);
}

// The null test comes before the GUID is read; a pin without a name is shown as "capture", like
// one with any other name than still.
const char* PinName(const HW_STREAM_INFORMATION* info) {
    return info->Name != nullptr && *info->Name == PINNAME_VIDEO_STILL ? "still" : "capture";
}

// Intervals are in 100 ns units.
double Fps(LONGLONG interval) {
    // An interval of 333333 gives about 30.000 frames a second.
    return 1e7 / static_cast<double>(interval);
}
double Seconds(LONGLONG interval) {
    return static_cast<double>(interval) / 1e7;
}

json_output::Json PinJson(const HW_STREAM_INFORMATION* info, ULONG pin) {
    json_output::Json formats = json_output::Json::array();
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
        const KS_DATARANGE_VIDEO* range = Range(info, i);
        const KS_BITMAPINFOHEADER& header = range->VideoInfoHeader.bmiHeader;
        // Rate is the inverse of interval, so the lowest rate comes from the longest interval:
        // 2000000 units give a minFps of 5, and a shortest interval of 333333 gives a maxFps of
        // 30.
        formats.push_back({
            {"index", i},
            {"format", Describe(header).name},
            {"width", header.biWidth},
            {"height", header.biHeight},
            {"bits", header.biBitCount},
            {"bytes", header.biSizeImage},
            {"minFps", json_output::Rounded(Fps(range->ConfigCaps.MaxFrameInterval), 3)},
            {"maxFps", json_output::Rounded(Fps(range->ConfigCaps.MinFrameInterval), 3)},
        });
    }
    return {{"pin", pin}, {"name", PinName(info)}, {"formats", formats}};
}

// Each format once, in the order the driver first lists it, with every size it comes in.
std::string PinText(const HW_STREAM_INFORMATION* info, ULONG pin) {
    std::string out = Printf("Pin %u (%s): %u formats and sizes\n", pin, PinName(info),
                             info->NumberOfFormatArrayEntries);
    // Holds the names already printed. For ranges TJPG, I420, TJPG the first pass prints ranges 0
    // and 2, the second prints range 1, and the third finds TJPG here and skips it.
    std::vector<std::string> seen;
    for (ULONG first = 0; first < info->NumberOfFormatArrayEntries; ++first) {
        const KS_BITMAPINFOHEADER& firstHeader = Range(info, first)->VideoInfoHeader.bmiHeader;
        const FormatText text = Describe(firstHeader);
        bool listed = false;
        for (const std::string& name : seen) {
            listed = listed || name == text.name;
        }
        if (listed) {
            continue;
        }
        seen.push_back(text.name);
        // The name has just been added, so size minus one numbers the groups from 0. The bit depth
        // shown is that of the group's first range.
        out += Printf("\t[%zu]: '%s' (%s, %u bits)\n", seen.size() - 1, text.name, text.description,
                      firstHeader.biBitCount);
        // Starting at the group's first range misses nothing, since an earlier one of the same
        // name would already have opened the group.
        for (ULONG i = first; i < info->NumberOfFormatArrayEntries; ++i) {
            const KS_DATARANGE_VIDEO* range = Range(info, i);
            const KS_BITMAPINFOHEADER& header = range->VideoInfoHeader.bmiHeader;
            // The conversion to std::string makes this compare characters rather than pointers.
            if (std::string(Describe(header).name) != text.name) {
                continue;
            }
            const LONGLONG shortest = range->ConfigCaps.MinFrameInterval;
            const LONGLONG longest = range->ConfigCaps.MaxFrameInterval;
            out += Printf("\t\tSize: %dx%d, %u bytes a frame (range %u)\n", header.biWidth,
                          header.biHeight, header.biSizeImage, i);
            // Both pairs run from the shortest interval to the longest, so the rates fall from
            // left to right, as in "0.033s to 0.200s (30.000 to 5.000 fps)".
            out += Printf("\t\t\tInterval: %.3fs to %.3fs (%.3f to %.3f fps)\n", Seconds(shortest),
                          Seconds(longest), Fps(shortest), Fps(longest));
        }
    }
    return out;
}

// Each text has to read on after "with the " in the camera line that RunListFormats builds.
const char* SensorText(ULONG kind) {
    switch (kind) {
        case SensorKindSaa7111:
            return "SAA7111 video decoder";
        case SensorKindOv7620:
            return "OV7620 sensor";
        case SensorKindSanyo:
            return "Sanyo sensor";
        case SensorKindHei:
            return "HEI sensor";
        default:
            return "unknown image source";
    }
}

}  // namespace

std::string FormatListing(const StreamClassDevice& device, const std::string& camera, bool json) {
    // The camera line belongs to the text form only; the JSON result is just the array of pins.
    std::string text = camera + "\n\n";
    json_output::Json pins = json_output::Json::array();
    for (ULONG pin = 0; pin < device.StreamHeader().NumberOfStreams; ++pin) {
        const HW_STREAM_INFORMATION* info = device.StreamInfo(pin);
        // A pin without information is left out, and the others keep the driver's numbers, so the
        // listing can have gaps.
        if (info == nullptr) {
            continue;
        }
        if (json) {
            pins.push_back(PinJson(info, pin));
        } else {
            text += PinText(info, pin) + "\n";
        }
    }
    return json ? json_output::Text(pins) : text;
}

CLI::App* AddListFormatsCommand(CLI::App* program, ListFormatsOptions* options) {
    CLI::App* command = program->add_subcommand(
        "list-formats",
        "List the formats each pin offers, with their sizes and frame intervals, as the driver "
        "reports them");
    cli::AddDevice(command, &options->device, &options->sensor);
    command->add_flag("--json", options->json, "Machine-readable output: one entry per range");
    command->footer(cli::FormatNotes());
    return command;
}

int RunListFormats(const ListFormatsOptions& options) {
    cli::DeviceChoice device;
    std::string error;
    // Success is needed before device.sensor is dereferenced for Open below.
    if (!cli::ResolveDevice(options.device, options.sensor, &device, &error)) {
        return cli::UsageError(kCommand, error);
    }
    // The camera named, simulated or on the bus, as its driver reports it; a listing stores
    // nothing.
    CameraSession session;
    CameraSession::Settings settings;
    settings.persistent = false;
    settings.usbDevice = device.usb;
    if (!session.Open(*device.sensor, settings, &error)) {
        return cli::Failure(kCommand, error);
    }
    const std::string which = device.usb.empty() ? std::string("the simulated USB PC camera")
                                                 : "the USB camera " + device.usb;
    // The sensor kind is read from the driver's context, so this line has to follow a successful
    // Open.
    const std::string camera = "Camera: " + which + " with the " +
                               SensorText(session.Context()->sensorInfo->kind) +
                               ", as its driver reports it";
    std::fputs(FormatListing(*session.Device(), camera, options.json).c_str(), stdout);
    return 0;
}

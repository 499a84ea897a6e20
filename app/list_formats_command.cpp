/*
 * Turns the stream information a driver reports into text or JSON, pin by pin and format by
 * format. RunListFormats looks up the sensor and opens a session, because the ranges come from the
 * session's device; FormatListing then walks each pin's format array, with Describe labelling the
 * pixel format and Printf building each piece. An unknown sensor or a failed open puts its reason
 * on stderr and returns 1, so stdout carries nothing but the listing.
 */
#include "app/list_formats_command.h"

#include <cstdarg>
#include <cstdio>

#include "app/driver_session.h"
#include "platform/ks/ks_guids.h"

namespace {

struct FormatText {
    const char* name;
    const char* description;
};

FormatText Describe(const KS_BITMAPINFOHEADER& header) {
    switch (header.biCompression) {
        case FOURCC_TJPG:
            return {"TJPG", "camera JPEG, tables inserted"};
        case FOURCC_I420:
            return {"I420", "planar YUV 4:2:0"};
        case FOURCC_YUY2:
            return {"YUY2", "packed YUV 4:2:2"};
        case KS_BI_RGB:
            // KS_BI_RGB says only that the pixels are uncompressed, so the bit count decides: 16
            // gives RGB555, anything else is labelled RGB24.
            return header.biBitCount == 16 ? FormatText{"RGB555", "RGB 5:5:5, bottom-up"}
                                           : FormatText{"RGB24", "BGR 8:8:8, bottom-up"};
        default:
            return {"?", "unknown"};
    }
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer; vsnprintf cuts the result at 255 characters and still terminates
// it, so a call must stay one short piece of the listing.
std::string Printf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

}  // namespace

std::string FormatListing(const StreamClassDevice& device, bool json) {
    std::string out = json ? "[" : "";
    for (ULONG pin = 0; pin < device.StreamHeader().NumberOfStreams; ++pin) {
        const HW_STREAM_INFORMATION* info = device.StreamInfo(pin);
        if (info == nullptr) {
            continue;
        }
        // A pin without a name GUID counts as capture.
        const char* pinName = info->Name != nullptr && *info->Name == PINNAME_VIDEO_STILL ? "still" : "capture";
        if (json) {
            out += Printf("%s{\"pin\":%u,\"name\":\"%s\",\"formats\":[", pin == 0 ? "" : ",", pin, pinName);
        } else {
            out += Printf("Pin %u (%s): %u formats\n", pin, pinName, info->NumberOfFormatArrayEntries);
        }
        for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
            // The array points to generic range headers; the cast relies on every entry being a
            // video range.
            const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
            const KS_BITMAPINFOHEADER& header = range->VideoInfoHeader.bmiHeader;
            const FormatText text = Describe(header);
            // Intervals count 100 ns units, 1e7 to the second, so the shortest interval gives the
            // highest rate: 333333 prints as 30.000 fps, 2000000 as 5.000.
            const double maxFps = 1e7 / static_cast<double>(range->ConfigCaps.MinFrameInterval);
            const double minFps = 1e7 / static_cast<double>(range->ConfigCaps.MaxFrameInterval);
            if (json) {
                out += Printf("%s{\"index\":%u,\"format\":\"%s\",\"width\":%d,\"height\":%d,\"bits\":%u,"
                              "\"bytes\":%u,\"minFps\":%.3f,\"maxFps\":%.3f}",
                              i == 0 ? "" : ",", i, text.name, header.biWidth, header.biHeight,
                              header.biBitCount, header.biSizeImage, minFps, maxFps);
            } else {
                out += Printf("\t[%u]: '%s' (%s)\n\t\tSize: %dx%d, %u bits, %u bytes a frame\n"
                              "\t\tFrame rate: %.3f to %.3f fps\n",
                              i, text.name, text.description, header.biWidth, header.biHeight,
                              header.biBitCount, header.biSizeImage, minFps, maxFps);
            }
        }
        out += json ? "]}" : "\n";
    }
    if (json) {
        out += "]\n";
    }
    return out;
}

int RunListFormats(const ListFormatsOptions& options) {
    const SensorChoice* sensor = FindSensor(options.sensor);
    if (sensor == nullptr) {
        std::fprintf(stderr, "pccam list-formats: --sensor must be saa7111, ov7620, sanyo or hei, not '%s'\n",
                     options.sensor.c_str());
        return 1;
    }
    std::string error;
    DriverSession session;
    if (!session.Open(*sensor, SimdMode::kAuto, &error)) {
        std::fprintf(stderr, "pccam list-formats: %s\n", error.c_str());
        return 1;
    }
    std::fputs(FormatListing(*session.Device(), options.json).c_str(), stdout);
    return 0;
}

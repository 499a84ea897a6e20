/*
 * Runs another program with the camera's V4L2 library preloaded, passing the camera's settings to
 * that library through environment variables. AddV4l2Command binds the options, and also accepts
 * some that belong to the program so that they can be refused with a reason. RunV4l2 checks
 * everything it can first, then works out the library path, the LD_PRELOAD list, the device
 * selector and the control assignments. Only when all of that has succeeded does it change the
 * environment, and it ends by calling the runner it was given.
 */
#include "app/commands/v4l2_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "app/commands/program_launch.h"

namespace {

constexpr const char* kCommand = "v4l2";
constexpr const char* kLibrary = "libpccam-v4l2.so";

// The library beside the running pccam binary.
std::string LibraryPath() {
    char self[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return kLibrary;
    }
    std::string path(self, static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    // The slash is kept in the prefix: "/opt/bin/pccam" gives "/opt/bin/libpccam-v4l2.so".
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kLibrary;
}

// LD_PRELOAD with the library after whatever is preloaded already (a sanitizer's runtime must
// stay first), but ahead of umockdev's preload (under pccam-emulated), which takes every path
// under /dev for its test bed: the device's path must reach the library first, and the library's
// calls on other paths still go through umockdev.
std::string PreloadWith(const std::string& library) {
    const char* existing = std::getenv("LD_PRELOAD");
    if (existing == nullptr || *existing == '\0') {
        return library;
    }
    const std::string list = existing;
    for (size_t start = 0; start < list.size();) {
        // The dynamic loader accepts both colons and spaces between entries, so the list is split
        // at either.
        size_t end = list.find_first_of(": ", start);
        end = end == std::string::npos ? list.size() : end;
        if (list.substr(start, end - start).find("libumockdev-preload") != std::string::npos) {
            // Inserts in front of the matching entry and leaves the rest as it was:
            // "libasan.so:libumockdev-preload.so" becomes "libasan.so:", the library,
            // ":libumockdev-preload.so".
            return list.substr(0, start) + library + ":" + list.substr(start);
        }
        start = end + 1;
    }
    return list + ":" + library;
}

void SetOrClear(const char* name, const std::string& value) {
    // Unsetting matters as much as setting: a value inherited from the caller's environment would
    // otherwise reach the program as if it had been asked for here.
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

}  // namespace

// The lambdas below keep the `options` pointer as the bound fields do, so the struct must outlive
// the parse.
CLI::App* AddV4l2Command(CLI::App* program, V4l2Options* options) {
    CLI::App* command = program->add_subcommand(
        "v4l2",
        "Run a V4L2 program (v4l2-ctl, ffmpeg, ffplay, gst-launch-1.0, ...) with the camera as "
        "a video capture device: /dev/video-pccam0, and /dev/videoN too (N the first number "
        "the system has no node for), which listings of /dev show. The program runs with " +
            std::string(kLibrary) +
            " (found in the directory of the pccam binary) in LD_PRELOAD, which answers its "
            "calls on that device through the driver; everything else it does is left alone. "
            "The camera takes the options 'pccam stream' gives it (--source, --quality, --set); "
            "the format, size and frames are the program's to ask for. Controls it sets last "
            "until it exits.");
    cli::AddDevice(command, &options->device, &options->sensor);
    command->add_flag("--realtime", options->realtime,
                      "Run the bus at the camera's own pace (else frames come as fast as the "
                      "driver makes them)");
    cli::AddRecordUsb(command, &options->recordUsb);
    cli::AddSource(command, &options->source);
    cli::AddQuality(command, &options->quality,
                    "Compression quality 0 to " + std::to_string(cli::kMaxQuality) +
                        " (the camera's JPEG tables), set when the camera comes up, as --set "
                        "quality=Q is");
    cli::AddSetControls(command, &options->controls,
                        "They are set when the program first opens the device, and again at each "
                        "stream's start; the program's own changes come after them, and none "
                        "outlasts the program");
    // `pccam stream`'s options that the program decides under the layer (it asks the device for a
    // format and a size, takes the frames it wants and writes them where it likes): taken, so
    // that the line parses as it was meant, and refused with the reason.
    for (const char* names :
         {"-f,--format", "-s,--size", "-C,--count", "-o,--output", "--output-format"}) {
        // Takes the long name for the message: "-f,--format" gives "--format". Without a comma
        // rfind returns npos, and npos + 1 wraps to 0, so "--output-format" is taken whole.
        const std::string name = std::string(names).substr(std::string(names).rfind(',') + 1);
        // The value itself is dropped and only the option's name is kept; if several are given,
        // the last one handled is named. The empty group hides the option from the help.
        command
            ->add_option_function<std::string>(
                names, [options, name](const std::string&) { options->programsChoice = name; })
            ->group("");
    }
    // These two take no value, so they are registered as flags; as value options they would
    // swallow the next word of the line.
    for (const char* name : {"--as-sent", "--json"}) {
        command->add_flag_callback(name, [options, name] { options->programsChoice = name; })
            ->group("");
    }
    program_launch::AddProgram(command, &options->program, &options->stray, &options->separated);
    command->footer(
        "Example: pccam v4l2 --sensor saa7111 -- ffplay -f v4l2 /dev/video-pccam0\n"
        "         pccam v4l2 --source photo.png --set brightness=150 -- ffmpeg -f v4l2 -i "
        "/dev/video-pccam0 -frames:v 1 still.png");
    return command;
}

int RunV4l2(const V4l2Options& options, ProgramRunner run) {
    cli::DeviceChoice choice;
    std::string error;
    // Comes before the other checks, so the user learns that the option does not belong here even
    // if the rest of the line is wrong too.
    if (!options.programsChoice.empty()) {
        return cli::UsageError(
            kCommand, "'" + options.programsChoice +
                          "' is the program's choice under pccam v4l2 (it asks the device for a "
                          "format and size and takes the frames it wants); the camera's options "
                          "are --device, --sensor, --source, --quality, --set, --realtime and "
                          "--record-usb");
    }
    if (!options.stray.empty()) {
        return cli::UsageError(kCommand, program_launch::StrayMessage(
                                             kCommand, options.stray.front(), options.separated));
    }
    cli::CameraFormat camera;
    if (!cli::ResolveDevice(options.device, options.sensor, &choice, &error) ||
        !cli::ResolveQuality(options.quality, &error)) {
        return cli::UsageError(kCommand, error);
    }
    // CheckSourceFitsDevice takes a CameraFormat, so the device choice is copied into one. Its
    // format and size stay at their defaults, as the program picks those later.
    camera.usb = choice.usb;
    camera.replay = choice.replay;
    if (!cli::CheckSourceFitsDevice(options.source, camera, &error)) {
        return cli::UsageError(kCommand, error);
    }
    // Malformed assignments are caught here, where they can still be reported as usage errors;
    // they are applied only once the program is running.
    for (const std::string& assignment : options.controls) {
        if (!cli::CheckControlAssignment(assignment, &error)) {
            return cli::UsageError(kCommand, error);
        }
    }
    // The program may change its directory before it opens the device.
    std::string source;
    if (!options.source.empty()) {
        if (access(options.source.c_str(), R_OK) != 0) {
            return cli::Failure(kCommand, options.source + ": " + std::strerror(errno));
        }
        // Made absolute while the current directory is still the one the user's path refers to.
        // Without --source it stays empty, and the variable is cleared below.
        source = std::filesystem::absolute(options.source).string();
    }
    const std::string library = LibraryPath();
    // The loader only warns about a preload it cannot open and runs the program anyway, which
    // would then find no camera; this check turns that into an error.
    if (access(library.c_str(), R_OK) != 0) {
        return cli::Failure(kCommand, library + ": " + std::strerror(errno));
    }
    const std::string preload = PreloadWith(library);
    // Rebuilds the selector in a single form whichever option it came from: "usb:" or "replay:"
    // with its argument, else "sim:" with the sensor's name, as in "sim:ov7620".
    const std::string device = !choice.usb.empty()      ? "usb:" + choice.usb
                               : !choice.replay.empty() ? "replay:" + choice.replay
                                                        : std::string("sim:") + choice.sensor->name;
    // One assignment a line, --quality last, as `pccam stream` sets them.
    std::string assignments;
    // For example, --set brightness=150 with --quality 0 gives "brightness=150\nquality=0\n".
    // Coming last, --quality overrides a quality given with --set.
    for (const std::string& assignment : options.controls) {
        assignments += assignment + "\n";
    }
    if (options.quality >= 0) {
        assignments += "quality=" + std::to_string(options.quality) + "\n";
    }
    // These calls change the environment of pccam itself, for the program to inherit. pccam's own
    // libraries are already loaded, so the new LD_PRELOAD affects only what is executed from now
    // on.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("PCCAM_V4L2_DEVICE", device.c_str(), 1);
    setenv("PCCAM_V4L2_REALTIME", options.realtime ? "1" : "0", 1);
    // The three optional settings are removed when empty, while the variables above always have a
    // value.
    SetOrClear("PCCAM_V4L2_RECORD_USB", options.recordUsb);
    SetOrClear("PCCAM_V4L2_SOURCE", source);
    SetOrClear("PCCAM_V4L2_SET", assignments);
    return run(options.program, kCommand);
}

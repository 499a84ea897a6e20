#include "app/commands/v4l2_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"

namespace {

constexpr const char* kCommand = "v4l2";
constexpr const char* kLibrary = "libpccam-v4l2.so";

// The library beside the running pccam binary.
std::string LibraryPath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return kLibrary;
    }
    std::string path(self, static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kLibrary;
}

}  // namespace

CLI::App* AddV4l2Command(CLI::App* program, V4l2Options* options) {
    CLI::App* command = program->add_subcommand(
        "v4l2",
        "Run a V4L2 program (v4l2-ctl, ffmpeg, ffplay, gst-launch-1.0, ...) with the camera as "
        "a video capture device: /dev/video-pccam0, and /dev/videoN too (N the first number "
        "the system has no node for), which listings of /dev show. The program runs with " +
            std::string(kLibrary) +
            " (found in the directory of the pccam binary) in LD_PRELOAD, which answers its "
            "calls on that device through the driver; everything else it does is left alone. "
            "Controls it sets last until it exits.");
    cli::AddDevice(command, &options->device, &options->sensor);
    command->add_flag("--realtime", options->realtime,
                      "Run the bus at the camera's own pace (else frames come as fast as the "
                      "driver makes them)");
    cli::AddRecordUsb(command, &options->recordUsb);
    command->add_option("program", options->program, "The program and its arguments, after --")
        ->required();
    // The program's own options, given without "--", would read as unknown options of ours:
    // they are kept to say where the "--" goes.
    command->allow_extras();
    command->parse_complete_callback([command, options] {
        // The "--" itself is kept among the extras; it is no stray option.
        for (const std::string& extra : command->remaining()) {
            if (extra != "--") {
                options->stray.push_back(extra);
            }
        }
    });
    command->footer("Example: pccam v4l2 --sensor saa7111 -- ffplay -f v4l2 /dev/video-pccam0");
    return command;
}

int RunV4l2(const V4l2Options& options) {
    cli::DeviceChoice choice;
    std::string error;
    if (!options.stray.empty()) {
        return cli::UsageError(kCommand, "'" + options.stray.front() +
                                             "' is not an option of pccam v4l2: put -- before the "
                                             "program, so that its options are its own (pccam "
                                             "v4l2 [OPTIONS] -- PROGRAM ARGS...)");
    }
    if (!cli::ResolveDevice(options.device, options.sensor, &choice, &error)) {
        return cli::UsageError(kCommand, error);
    }
    const std::string library = LibraryPath();
    if (access(library.c_str(), R_OK) != 0) {
        return cli::Failure(kCommand, library + ": " + std::strerror(errno));
    }
    // After whatever is preloaded already (a sanitizer's runtime must stay first).
    std::string preload = library;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing) {
        preload = std::string(existing) + ":" + library;
    }
    const std::string device = !choice.usb.empty()      ? "usb:" + choice.usb
                               : !choice.replay.empty() ? "replay:" + choice.replay
                                                        : std::string("sim:") + choice.sensor->name;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("PCCAM_V4L2_DEVICE", device.c_str(), 1);
    setenv("PCCAM_V4L2_REALTIME", options.realtime ? "1" : "0", 1);
    if (options.recordUsb.empty()) {
        unsetenv("PCCAM_V4L2_RECORD_USB");
    } else {
        setenv("PCCAM_V4L2_RECORD_USB", options.recordUsb.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& argument : options.program) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    cli::PrintError(kCommand, options.program.front() + ": " + std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

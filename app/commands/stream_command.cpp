/*
 * Defines the `stream` subcommand and turns its parsed options into one stream run.
 * AddStreamCommand binds each option to a field of the caller's StreamOptions, so RunStream must
 * come after the parse has filled them in. RunStream resolves device, format and size, copies the
 * result into a stream_run::Request, installs the signal handlers and hands over to
 * stream_run::Run, which does the camera and file work. The handler and the frame loop share a
 * single flag, passed by pointer in the request. The summary that comes back is printed as text or
 * JSON and decides the exit code.
 */
#include "app/commands/stream_command.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

#include "app/camera/camera_session.h"
#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "app/commands/stream_run.h"
#include "app/files/output_file.h"

namespace {

constexpr const char* kCommand = "stream";
// The shell's code for a program ended by Ctrl-C (128 + SIGINT).
constexpr int kExitInterrupted = 128 + SIGINT;

// Written by the signal handler and polled by the loop in stream_run::Run, hence volatile
// sig_atomic_t: a handler may store to it, and the loop reads it afresh for each frame. Nothing
// resets it, so one process can do one stoppable run.
volatile std::sig_atomic_t stopAsked = 0;

// The first Ctrl-C (or SIGTERM) asks the stream to stop after the frame being written, which
// saves the settings; a second one ends the program at once.
void AskStop(int) {
    if (stopAsked != 0) {
        // _exit is async-signal-safe where exit is not. It runs no destructors and flushes no
        // stdio buffers, so the orderly stop at the end of Run is skipped.
        _exit(kExitInterrupted);
    }
    stopAsked = 1;
}

void CatchStopSignals() {
    // The empty braces zero the fields that are not set below. With an empty mask only the signal
    // being handled is held back while AskStop runs; the other one can still come in.
    struct sigaction action {};
    action.sa_handler = AskStop;
    action.sa_flags = SA_RESTART;  // the frame being written is finished, not cut by EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

// CLI11 keeps the addresses of these fields and writes to them while parsing, so `options` must
// outlive the parse. A field whose option is not given keeps the default from StreamOptions.
CLI::App* AddStreamCommand(CLI::App* program, StreamOptions* options) {
    CLI::App* command = program->add_subcommand(
        kCommand,
        "Stream from a camera: open the capture pin through the stream class, run it, "
        "read frames and write them. I420 and YUY2 go into one .y4m file, \"TJPG\" frames into "
        "one .mjpeg stream (or one .jpg per frame), RGB frames into one .png per frame. \"TJPG\" "
        "files hold the camera's JPEG frames turned upright, in its video levels (luma 16 to "
        "235), the video decoder's 640x480 as the 640x240 fields it sends; a .png of them is "
        "full range and full height, as the other formats are. A '#' in "
        "the output name is replaced by the frame number. Frame rates are in bus time: what the "
        "USB 1.1 bus allows for the format, size and quality.");
    cli::AddDevice(command, &options->device, &options->sensor);
    cli::AddRecordUsb(command, &options->recordUsb);
    cli::AddFormat(command, &options->format);
    cli::AddSize(command, &options->size);
    // The upper limit also keeps file numbers within six digits: frames count from 0, so 100000
    // frames end at 099999.
    command->add_option("-C,--count", options->count, "Frames to read (default 30)")
        ->check(cli::WholeNumber(1, 100000));
    cli::AddOutput(command, &options->output,
                   "Where the frames go (default: stream.y4m, stream.mjpeg or frame-#.png)");
    cli::AddOutputFormat(command, &options->outputFormat, output_file::KindNames());
    cli::AddSetControls(command, &options->controls,
                        "At the stream's stop the driver stores the values it keeps (the "
                        "'stored' column of 'pccam controls'); the others last only while the "
                        "stream runs");
    cli::AddSource(command, &options->source);
    cli::AddQuality(command, &options->quality,
                    "Compression quality 0 to " + std::to_string(cli::kMaxQuality) +
                        " for the stream (the camera's JPEG tables); the driver stores it at the "
                        "stream's stop, as 'pccam set stream_quality=Q' does");
    command->add_flag(
        "--realtime", options->realtime,
        "Pace the bus in real time (one packet a millisecond) instead of virtual time");
    command->add_flag("--as-sent", options->asSent,
                      "Write \"TJPG\" frames the way up the camera sends them (by default they "
                      "are turned upright without loss, as the other formats are)");
    command->add_flag("--json", options->json, "Print the summary as JSON");
    command->footer(
        "Ctrl-C stops the stream after the frame being written: the stop saves the settings "
        "(--set and --quality among them) and the summary says it was stopped; the exit code is "
        "130. A second Ctrl-C ends it at once.");
    return command;
}

int RunStream(const StreamOptions& options) {
    cli::CameraFormat choice;
    std::string error;
    // The checks run in order and the first to fail leaves its message in `error`. All of them
    // come before any camera is opened, so a bad command line ends as a usage error with no device
    // touched.
    if (!cli::ResolveCameraFormat(options.device, options.sensor, options.format, options.size,
                                  &choice, &error) ||
        !cli::ResolveQuality(options.quality, &error) ||
        !cli::CheckSourceFitsDevice(options.source, choice, &error)) {
        return cli::UsageError(kCommand, error);
    }
    stream_run::Request request;
    request.sensor = choice.sensor;
    request.usbDevice = choice.usb;
    request.replay = choice.replay;
    request.recordUsb = options.recordUsb;
    request.format = choice.format;
    request.width = choice.width;
    request.height = choice.height;
    request.count = options.count;
    // The default name depends on the resolved format, so it can be chosen only after
    // ResolveCameraFormat: I420 gives stream.y4m, "TJPG" gives stream.mjpeg.
    request.output =
        options.output.empty() ? stream_run::DefaultOutput(choice.format) : options.output;
    request.outputFormat = options.outputFormat;
    request.controls = options.controls;
    request.source = options.source;
    request.quality = options.quality;
    request.realtime = options.realtime;
    request.asSent = options.asSent;
    // The progress line rewrites itself with carriage returns, which suit a terminal but would
    // clutter a redirected stderr.
    request.progress = !options.json && isatty(STDERR_FILENO);
    // The flag has static storage, so the pointer stays valid for the whole run. The handlers go
    // in just before Run; until then Ctrl-C ends the program in the default way.
    request.stop = &stopAsked;
    CatchStopSignals();

    stream_run::Summary summary;
    const int code = stream_run::Run(request, &summary, &error);
    if (code != 0) {
        // Run's code only selects the kind of report here: a request that cannot be carried out
        // becomes a usage error, anything else a failure. Neither prints a summary, even if some
        // frames were already written.
        return code == cli::kExitUsage ? cli::UsageError(kCommand, error)
                                       : cli::Failure(kCommand, error);
    }
    // With the frames on standard output, it carries nothing else: the summary goes to stderr.
    std::FILE* report = request.output == "-" ? stderr : stdout;
    if (options.json) {
        std::fputs(json_output::Text(stream_run::SummaryJson(request, summary)).c_str(), report);
    } else {
        std::fprintf(report, "%s\n", stream_run::SummaryText(request, summary).c_str());
    }
    // An interrupted run that otherwise succeeded still reports 130, so a script can tell a short
    // stream from a complete one.
    return summary.stopped ? kExitInterrupted : 0;
}

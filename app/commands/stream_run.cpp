/*
 * Carries out one stream request from start to end and describes the outcome. Run settles the
 * output naming first, then opens the session, sets the source, opens and runs the pin, and
 * applies the controls. Its loop moves each frame from the session to the writer, and afterwards
 * it collects the counters and stops the stream. What it learns goes into the caller's Summary,
 * which SummaryText and SummaryJson later read together with the same Request. The order matters:
 * the sensor must be known before the JPEG turn is chosen, and the counters are read while the
 * session is still running.
 */
#include "app/commands/stream_run.h"

#include <cstdio>
#include <memory>

#include "app/camera/camera_session.h"
#include "app/camera/control_catalog.h"
#include "app/camera/driver_session.h"
#include "app/cli/option_conventions.h"
#include "app/files/frame_header.h"
#include "app/files/output_file.h"

namespace stream_run {
namespace {

// Run fills in summary.sensor only once the session is open; before that the requested sensor is
// the only one known.
const SensorChoice* SensorOf(const stream_run::Request& request,
                             const stream_run::Summary& summary) {
    return summary.sensor != nullptr ? summary.sensor : request.sensor;
}

// The path of frame `number`: '#' replaced by the number, six digits wide.
std::string FramePath(const std::string& pattern, unsigned number) {
    // Only the first '#' is replaced: "a-#-#.png" with frame 7 gives "a-000007-#.png".
    const size_t hash = pattern.find('#');
    if (hash == std::string::npos) {
        return pattern;
    }
    char digits[16];
    // The width is a minimum, so a larger number gets longer instead of being cut; the ten digits
    // of a 32-bit unsigned still fit the buffer.
    std::snprintf(digits, sizeof(digits), "%06u", number);
    return pattern.substr(0, hash) + digits + pattern.substr(hash + 1);
}

// One picture a file: a pattern without '#' gets one before its ending when there are several.
std::string PerFramePattern(const std::string& path, unsigned count) {
    // A name that already has a '#', a single picture and standard output ("-") need no numbering
    // and pass through unchanged.
    if (path.find('#') != std::string::npos || count <= 1 || path == "-") {
        return path;
    }
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory, not to an ending: "out.d/frame" becomes
    // "out.d/frame-#", while "out.d/frame.png" becomes "out.d/frame-#.png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + "-#";
    }
    return path.substr(0, dot) + "-#" + path.substr(dot);
}

// The name with a '#' before its ending, as a suggestion.
std::string NumberedName(const std::string& path) {
    // Any count above 1 makes PerFramePattern add the '#'.
    return PerFramePattern(path, 2);
}

}  // namespace

std::string DefaultOutput(frame_files::Format format) {
    switch (format) {
        case frame_files::Format::kI420:
        case frame_files::Format::kYuy2:
            return "stream.y4m";
        case frame_files::Format::kTjpg:
            return "stream.mjpeg";
        // The formats not named above get one picture a file, so their default already carries the
        // '#'.
        default:
            return "frame-#.png";
    }
}

// Expects a Summary in its default state, since the counts are added to and `files` is appended
// to. Requests that contradict themselves are refused before any file or camera is touched.
// `error` is meaningful only when the result is not 0.
int Run(const Request& request, Summary* summary, std::string* error) {
    const output_file::Kind kind = output_file::KindFor(request.outputFormat, request.output);
    if (!output_file::Fits(kind, request.format, error)) {
        return cli::kExitUsage;
    }
    // A picture file holds one frame: several frames need a '#' for the frame number, or a
    // stream file.
    if (request.count > 1 && request.output != "-" &&
        request.output.find('#') == std::string::npos &&
        output_file::HoldsOnePicture(kind, request.output)) {
        *error =
            "-o " + request.output + " holds one picture, and " + std::to_string(request.count) +
            " frames were asked for: put a '#' in the " + "name for one file a frame (" +
            NumberedName(request.output) + ")" +
            (request.format == frame_files::Format::kTjpg ? ", or write them to one .mjpeg stream"
                                                          : "");
        return cli::kExitUsage;
    }
    // A picture format holds one frame a file; a stream format takes them all.
    const bool perFrame =
        kind == output_file::Kind::kPng || request.output.find('#') != std::string::npos;
    // PerFramePattern matters here for picture output that got past the check above without a '#',
    // such as a single frame; a stream file keeps its name as given.
    const std::string pattern =
        perFrame ? PerFramePattern(request.output, request.count) : request.output;
    // Tries the name of frame 0 before the camera is brought up, so an unwritable path costs no
    // stream. The names of later frames are first tried when they are opened.
    if (!output_file::CheckWritable(FramePath(pattern, 0), error)) {
        return cli::kExitFailure;
    }

    CameraSession session;
    CameraSession::Settings settings;
    settings.persistent = request.persistent;
    settings.realtime = request.realtime;
    settings.usbDevice = request.usbDevice;
    settings.replay = request.replay;
    settings.recordUsb = request.recordUsb;
    if (!session.Open(*request.sensor, settings, error)) {
        return cli::kExitFailure;
    }
    summary->sensor = request.sensor;
    // A detected sensor replaces the requested one, and from here on the summary's sensor is the
    // one to use.
    if (const SensorChoice* detected = session.DetectedSensor()) {
        summary->sensor = detected;
    }
    // Camera() is the simulated camera and is null for other devices, so it must be tested before
    // SetSource is called on it. The source is in place before the pin runs, so the first frame
    // already shows it.
    if (!request.source.empty() &&
        (session.Camera() == nullptr || !session.Camera()->SetSource(request.source, error))) {
        if (session.Camera() == nullptr) {
            *error = "--source feeds the simulated camera, not a USB device";
        }
        return cli::kExitFailure;
    }
    if (!session.OpenPin(0, request.format, request.width, request.height, error) ||
        !session.SetState(KSSTATE_RUN, error)) {
        return cli::kExitFailure;
    }
    // Controls and quality are set once the stream runs, as a capture application sets them.
    std::vector<std::string> assignments = request.controls;
    // Quality goes last, so it overrides a "quality=" given among the controls. A negative value
    // adds nothing and leaves the stored setting in force.
    if (request.quality >= 0) {
        assignments.push_back("quality=" + std::to_string(request.quality));
    }
    if (!assignments.empty()) {
        const std::vector<controls::Control> published = controls::List(*session.Device());
        for (const std::string& assignment : assignments) {
            // The first assignment that fails ends the run with its own code, and the ones after
            // it are not tried.
            const int code = controls::SetFromText(*session.Device(), published, assignment, error);
            if (code != 0) {
                return code;
            }
        }
    }

    output_file::Writer writer;
    // The turn follows the sensor actually in use, which is why it is chosen after detection and
    // not from the request. A default Turn stands for frames kept as sent.
    writer.TurnJpegFrames(request.asSent ? jpeg_orientation::Turn{}
                                         : jpeg_orientation::TurnFor(summary->sensor->kind));
    std::vector<std::uint8_t> frame;
    int code = 0;
    for (unsigned i = 0; i < request.count; ++i) {
        // Tested between frames, so a frame being read or written is always finished first. A stop
        // that arrives during the last frame is not seen here: the count has been met and
        // `stopped` stays false.
        if (request.stop != nullptr && *request.stop != 0) {
            summary->stopped = true;
            break;
        }
        CameraSession::FrameInfo info{};
        const NTSTATUS status = session.ReadFrame(&frame, &info);
        if (!NT_SUCCESS(status)) {
            // The session's own account of a device failure is preferred, and the status text
            // serves when it has none.
            const std::string failure = session.DeviceFailure();
            *error = "frame " + std::to_string(i) +
                     " did not arrive: " + (failure.empty() ? StatusText(status) : failure);
            code = cli::kExitFailure;
            break;
        }
        if (frame.empty()) {
            // An empty frame uses up one of the requested count and its number. If frame 2 of 4 is
            // empty, the files are 000000, 000001 and 000003, with delivered 3 and empty 1.
            ++summary->empty;  // the driver could not decode this one
            continue;
        }
        // The height is taken from the JPEG header of the first frame with bytes, because it may
        // be half the requested height; once it is non-zero, later headers are not read.
        if (summary->pictureHeight == 0 && request.format == frame_files::Format::kTjpg) {
            summary->pictureHeight = ReadFrameHeader(frame.data(), frame.size()).height;
        }
        // A stream file opens with the first frame; a picture file for each frame.
        if (perFrame || summary->files.empty()) {
            // For a stream file the pattern holds no '#', so the path is the same whichever frame
            // comes first.
            const std::string path = FramePath(pattern, i);
            if (!writer.Open(path, kind, request.format, request.width, request.height,
                             session.NominalFps(), error)) {
                code = cli::kExitFailure;
                break;
            }
            summary->files.push_back(path);
        }
        if (!writer.WriteFrame(frame.data(), frame.size(), error)) {
            code = cli::kExitFailure;
            break;
        }
        // Each picture file is closed before the next frame opens another, and a failed close ends
        // the run before the frame counts as delivered.
        if (perFrame && !writer.Close(error)) {
            code = cli::kExitFailure;
            break;
        }
        ++summary->delivered;
        if (request.progress) {
            std::fprintf(stderr, "\rpccam stream: frame %u of %u", i + 1, request.count);
            std::fflush(stderr);
        }
    }
    // Moves off the line that the carriage returns kept rewriting, after a failure too, so that
    // later messages start on a line of their own.
    if (request.progress) {
        std::fprintf(stderr, "\n");
    }
    // The stream file is closed even when the loop failed, because Close comes before the test of
    // `code`; its failure changes the result only if there was none yet.
    if (!perFrame && !summary->files.empty() && !writer.Close(error) && code == 0) {
        code = cli::kExitFailure;
    }

    const usbcamd::CameraDevice::PipelineCounters counters = session.Device()->Camera()->Counters();
    summary->dropped = counters.dropped;
    summary->busFrames = counters.frames;
    summary->busSeconds = static_cast<double>(counters.busMilliseconds) / 1000.0;
    const unsigned read = summary->delivered + summary->empty;
    // For example, 60,000,000 ns over 30 frames is 60 ms / 30 = 2 ms a frame. Empty frames count
    // as read, since the driver worked on them too; with no frames read the result is 0 instead of
    // a division by zero.
    summary->cpuMillisecondsPerFrame =
        read > 0 ? static_cast<double>(counters.cpuNanoseconds) / 1e6 / read : 0;
    // The simulated camera says what its bridge holds; of a USB camera, the driver's own record of
    // the setting its bandwidth allocation chose is what there is.
    const DeviceContext* context = session.Context();
    // The nested choice tests both pointers before use and falls back to 0 when the driver holds
    // no interface record.
    summary->alternateSetting = session.Camera() != nullptr ? session.Camera()->AlternateSetting()
                                : context != nullptr && context->interfaceInfo != nullptr
                                    ? context->interfaceInfo->AlternateSetting
                                    : 0;
    summary->rawFrameLength = session.RawFrameLength();

    // A separate string keeps the message of an earlier failure. The stop and the end of the
    // recording are both carried out whatever `code` says, and the first failure is the one
    // returned.
    std::string stopError;
    if (!session.SetState(KSSTATE_STOP, &stopError) && code == 0) {
        *error = stopError;
        code = cli::kExitFailure;
    }
    if (!session.FinishRecording(&stopError) && code == 0) {
        *error = stopError;
        code = cli::kExitFailure;
    }
    return code;
}

// With a requested height of 480, frames of 240 rows are fields (240 * 2 = 480); with 240
// requested they are whole pictures. The height stays 0 for formats other than "TJPG", which gives
// false.
bool IsField(const Request& request, const Summary& summary) {
    return summary.pictureHeight > 0 && summary.pictureHeight * 2 == request.height;
}

// Uses the frames counted on the bus, not those delivered: 300 bus frames in 10 s give 30
// frames/s. With no bus time the rate is 0.
double BusFps(const Summary& summary) {
    return summary.busSeconds > 0 ? static_cast<double>(summary.busFrames) / summary.busSeconds : 0;
}

std::string SummaryText(const Request& request, const Summary& summary) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "%s %s %dx%d: %u frames delivered, %u empty, %llu dropped; %.1f frames/s of bus "
                  "time (alternate setting %u), %.3f ms of driver CPU a frame",
                  SensorOf(request, summary)->name, frame_files::FormatName(request.format),
                  request.width, request.height, summary.delivered, summary.empty, summary.dropped,
                  BusFps(summary), summary.alternateSetting, summary.cpuMillisecondsPerFrame);
    // The fixed buffer holds only the first line; the parts with paths of unknown length are
    // appended to the string.
    std::string text = line;
    if (IsField(request, summary)) {
        text += "\nthe frames are " + std::to_string(request.width) + "x" +
                std::to_string(summary.pictureHeight) +
                " fields (one of the two fields of each picture), as the camera sends them";
    }
    if (summary.stopped) {
        // Empty frames are included, as they used up part of the count: 9 delivered and 1 empty
        // out of 30 reads "10 of 30".
        text += "\nstopped after " + std::to_string(summary.delivered + summary.empty) + " of " +
                std::to_string(request.count) + " frames";
    }
    // Tested before the file list, because Run records "-" in `files` like any other path.
    if (request.output == "-") {
        text += "\nwrote " + std::to_string(summary.delivered) + " frame" +
                (summary.delivered == 1 ? "" : "s") + " to standard output";
    } else if (summary.files.size() == 1) {
        text += "\nwrote " + summary.files.front();
    } else if (!summary.files.empty()) {
        text += "\nwrote " + summary.files.front() + " ... " + summary.files.back() + " (" +
                std::to_string(summary.files.size()) + " files)";
    }
    return text;
}

// Numbers stay numbers here and are rounded for output only; the Summary keeps full precision.
// "files" lists every path opened, so "-" appears there when the frames went to standard output.
json_output::Json SummaryJson(const Request& request, const Summary& summary) {
    return {{"sensor", SensorOf(request, summary)->name},
            {"format", frame_files::FormatName(request.format)},
            {"width", request.width},
            {"height", request.height},
            {"delivered", summary.delivered},
            {"empty", summary.empty},
            {"dropped", summary.dropped},
            {"busSeconds", json_output::Rounded(summary.busSeconds, 3)},
            {"busFps", json_output::Rounded(BusFps(summary), 2)},
            {"cpuMsPerFrame", json_output::Rounded(summary.cpuMillisecondsPerFrame, 4)},
            {"alternateSetting", summary.alternateSetting},
            {"rawFrameLength", summary.rawFrameLength},
            {"fields", IsField(request, summary)},
            {"stopped", summary.stopped},
            {"files", summary.files}};
}

}  // namespace stream_run

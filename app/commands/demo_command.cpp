/*
 * Writes sample camera frames to a folder, then streams from each simulated sensor in five formats
 * and prints one table row per finished stream. RunDemo checks the options and makes the folder
 * first, since a failure there ends the run before any frame is written. After that, each frame or
 * stream that fails adds to one counter and the work goes on. StreamPath picks the file name of a
 * stream, stream_run::Run does the streaming, and the counter alone decides the last line and the
 * exit code.
 */
#include "app/commands/demo_command.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "app/commands/stream_run.h"
#include "app/files/frame_files.h"
#include "app/files/output_file.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"

namespace {

using frame_files::Format;

constexpr const char* kCommand = "demo";

struct FrameSize {
    int width;
    int height;
};
// These sizes apply to the single camera frames only; the streams all use kStreamSize.
constexpr FrameSize kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};

constexpr FrameSize kStreamSize = {320, 240};

// The calls are chained with &&, so the first one to fail leaves its reason in *error and the
// later ones are skipped. Close is part of the result: a frame counts as written only when closing
// succeeds too.
bool WriteOutput(const std::string& path, output_file::Kind kind, Format format, int width,
                 int height, const std::vector<std::uint8_t>& frame, std::string* error) {
    output_file::Writer writer;
    return writer.Open(path, kind, format, width, height, 30, error) &&
           writer.WriteFrame(frame.data(), frame.size(), error) && writer.Close(error);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is defined only for EOF and the values of unsigned char, so a negative char has
        // to be converted before the call.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Where a stream's frames go: one stream file for I420, YUY2 ("y4m") and "TJPG" ("mjpeg"), one
// picture a frame for RGB; or every frame as a picture (png) or the driver's bytes (raw).
std::string StreamPath(const std::string& folder, const char* sensor, Format format,
                       const std::string& chosen) {
    // With sensor "ov7620" and format name "TJPG" the stem is "ov7620-tjpg"; choosing png then
    // gives "ov7620-tjpg-#.png". Sensor and format are both in the name, so the streams of one run
    // do not overwrite each other.
    std::string name = std::string(sensor) + "-" + Lower(frame_files::FormatName(format));
    if (chosen == "png") {
        name += "-#.png";
    } else if (chosen == "raw") {
        name += ".raw";
    } else {
        const std::string path = stream_run::DefaultOutput(format);
        // Only the tail of the default name is kept, from its first '-' or '.', so "x-#.png" would
        // give "-#.png" with the picture number mark intact. The default name must hold one of the
        // two characters: otherwise the position is npos and substr throws.
        name += path.substr(path.find_first_of("-."));  // "-#.png", ".y4m" or ".mjpeg"
    }
    return (std::filesystem::path(folder) / name).string();
}

}  // namespace

// The parser writes through the addresses bound here when the command line is parsed, so *options
// has to live at least until then.
CLI::App* AddDemoCommand(CLI::App* program, DemoOptions* options) {
    CLI::App* command = program->add_subcommand(
        "demo",
        "The main job: stream from every simulated camera (each image source) in every capture "
        "format through the stream class, the camera class and the driver, write the frames and "
        "print what each stream did; also leave the camera's own frames of the built-in picture "
        "for `pccam decode`");
    cli::AddOutput(command, &options->outputDir, "Folder for the frames (made when missing)")
        ->type_name("DIR")
        ->capture_default_str();
    cli::AddOutputFormat(command, &options->outputFormat, {"png", "raw"})
        ->description(
            "png: every format as a picture; raw: the bytes exactly as the driver returns them "
            "(default: .jpg for TJPG, .y4m for I420 and YUY2, .png for RGB555 and RGB24)");
    cli::AddQualityIndex(command, &options->qualityIndex)
        ->description("Quantization table row of the camera frames left for `pccam decode`");
    // This help text spells out the default, so it has to change together with DemoOptions::count;
    // the folder option reads its default from the variable instead. The lower bound of 1 keeps
    // empty streams out.
    command->add_option("-C,--count", options->count, "Frames in each stream (default 15)")
        ->check(cli::WholeNumber(1, 10000));
    command->footer(cli::FormatNotes());
    return command;
}

int RunDemo(const DemoOptions& options) {
    // The index has to pass here before it picks a row of QualityDqtBlocks further down.
    if (std::string message; !cli::ResolveQualityIndex(options.qualityIndex, &message)) {
        return cli::UsageError(kCommand, message);
    }
    // This stays unset until ParseKind succeeds; the order of the tests below keeps it from being
    // read before that. Kinds that parse but are neither png nor raw are refused as well.
    output_file::Kind chosen;
    if (!options.outputFormat.empty() &&
        (!output_file::ParseKind(options.outputFormat, &chosen) ||
         (chosen != output_file::Kind::kPng && chosen != output_file::Kind::kRaw))) {
        return cli::UsageError(
            kCommand, "--output-format: must be png or raw, not '" + options.outputFormat + "'");
    }
    std::error_code error;
    // The overload with an error code reports failure without throwing. A folder that already
    // exists is no error, so a demo can be run again into the same place.
    std::filesystem::create_directories(options.outputDir, error);
    if (error) {
        return cli::Failure(kCommand,
                            "cannot make the folder " + options.outputDir + ": " + error.message());
    }
    std::string message;
    // One set of tables serves the frames of every size. The quality index ends here: the stream
    // requests below do not carry it.
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[options.qualityIndex]);
    int failures = 0;
    // The frames as the camera sends them (the built-in picture), for `pccam decode` to take up.
    for (const FrameSize& size : kSizes) {
        sim::EncodeOptions encode;
        encode.chroma = sim::CameraChromaForm(size.width, size.height);
        const auto frame =
            sim::EncodeCameraFrame(sim::MakeTestPicture(size.width, size.height), tables, encode);
        // The longest name, "camera-640x480.frame", has 20 characters, well within the buffer.
        char name[64];
        std::snprintf(name, sizeof(name), "camera-%dx%d.frame", size.width, size.height);
        const std::string path = (std::filesystem::path(options.outputDir) / name).string();
        if (!WriteOutput(path, output_file::Kind::kRaw, Format::kTjpg, size.width, size.height,
                         frame, &message)) {
            cli::PrintError(kCommand, message);
            ++failures;
        }
    }

    std::printf(
        "Streaming %u frames of %dx%d from each simulated camera, in every format, "
        "through the camera class and the driver\n",
        options.count, kStreamSize.width, kStreamSize.height);
    std::printf("%-8s %-7s %-8s %6s %6s %8s %9s  %s\n", "camera", "format", "size", "frames",
                "empty", "bus fps", "CPU/frame", "file");
    for (const SensorChoice& choice : Sensors()) {
        const char* sensor = choice.name;
        for (Format format : kFormats) {
            stream_run::Request request;
            request.sensor = &choice;
            request.format = format;
            request.width = kStreamSize.width;
            request.height = kStreamSize.height;
            request.count = options.count;
            request.output = StreamPath(options.outputDir, sensor, format, options.outputFormat);
            request.persistent = false;  // the job runs the same on every machine
            stream_run::Summary summary;
            const int code = stream_run::Run(request, &summary, &message);
            // A stream that fails gets an error message instead of a table row and counts as one
            // failure; the next format still runs.
            if (code != 0) {
                cli::PrintError(kCommand, std::string(sensor) + " " +
                                              frame_files::FormatName(format) + ": " + message);
                ++failures;
                continue;
            }
            // A stream can end without an error and still fall short: 14 delivered frames of 15
            // count as a failure, but the row is printed so the numbers can be seen.
            failures += summary.delivered == options.count ? 0 : 1;
            char sizeText[16];
            std::snprintf(sizeText, sizeof(sizeText), "%dx%d", request.width, request.height);
            // A stream written as 15 pictures shows the first path followed by " (+14)"; a single
            // stream file shows just its path.
            const std::string file = summary.files.empty() ? "(none)"
                                     : summary.files.size() == 1
                                         ? summary.files.front()
                                         : summary.files.front() + " (+" +
                                               std::to_string(summary.files.size() - 1) + ")";
            std::printf("%-8s %-7s %-8s %6u %6u %8.1f %7.3fms  %s\n", sensor,
                        frame_files::FormatName(format), sizeText, summary.delivered, summary.empty,
                        stream_run::BusFps(summary), summary.cpuMillisecondsPerFrame, file.c_str());
        }
    }
    std::printf("%s\n", failures == 0 ? "all streams written" : "some frames were not written");
    // The exit code says only whether something failed, not how many times.
    return failures == 0 ? 0 : 1;
}

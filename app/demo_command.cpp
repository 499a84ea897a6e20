/*
 * Encodes a generated test picture as the simulated camera would, sends it through the driver in
 * each format and size on offer, and writes the results to a folder. RunDemo first stores the
 * camera's own frames, then walks the formats, using one DriverSession that is opened once and
 * configured anew for each combination. StreamFrame carries a frame through packets and assembly,
 * KindOf picks the file kind and WriteOutput stores it. A combination that fails is counted and
 * reported while the run goes on, and the count decides the exit code.
 */
#include "app/demo_command.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/driver_session.h"
#include "app/frame_files.h"
#include "app/option_conventions.h"
#include "app/output_file.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"

namespace {

using frame_files::Format;

constexpr const char* kCommand = "demo";

struct FrameSize {
    int width;
    int height;
};
constexpr FrameSize kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};

// The packet size of the largest alternate setting.
constexpr unsigned kPacketSize = sim::PacketSizeOfAlternateSetting(2);

// Takes one camera frame through the camera class: cut into isochronous packets, assembled into
// a raw frame and processed by the driver into an application buffer of the format's size.
std::vector<std::uint8_t> StreamFrame(DriverSession& session,
                                      const std::vector<std::uint8_t>& frame, size_t* packetCount) {
    // The callback below fills this local by reference, so it must not run once this function has
    // returned. Assembly is stopped before that.
    std::vector<std::uint8_t> output;
    usbcamd::CameraDevice* camera = session.Device()->Camera();
    // The image size belongs to the format in force, so the session must be configured before this
    // is called.
    const ULONG appBuffer = session.Context()->imageSize;
    // The callback replaces the output instead of appending to it, so if it ran more than once the
    // last frame would stand.
    if (!NT_SUCCESS(camera->StartFrameAssembly(session.RawFrameLength(), appBuffer,
                                               [&output](const UCHAR* data, ULONG bytes, NTSTATUS) {
                                                   output.assign(data, data + bytes);
                                               }))) {
        // The packet count is left untouched here, so the caller's starting value of 0 is what
        // gets printed.
        return {};
    }
    // The packets are kept until the end because the first of them is sent a second time to close
    // the frame.
    const auto packets = sim::SplitIntoPackets(frame, kPacketSize);
    for (const auto& packet : packets) {
        camera->SubmitIsoPacket(packet.data(), static_cast<ULONG>(packet.size()), 0);
    }
    // The frame is complete when the next one begins.
    camera->SubmitIsoPacket(packets.front().data(), static_cast<ULONG>(packets.front().size()), 0);
    // The count given back leaves out the repeated first packet.
    camera->StopFrameAssembly();
    *packetCount = packets.size();
    return output;
}

// The kind of file each format goes to: its own by default, or the one the user chose.
output_file::Kind KindOf(Format format, const std::string& chosen) {
    // The user's choice holds for all formats alike. RunDemo has already limited it to png or raw.
    if (!chosen.empty()) {
        return output_file::KindFor(chosen, "");
    }
    // A path made of the extension alone is enough to find the default kind.
    return output_file::KindFor("", std::string(".") + frame_files::FileExtension(format));
}

// Writes a file holding a single frame. The chain stops at the first step that fails, so the error
// text is from that step, and a failed Close counts as a failed write.
bool WriteOutput(const std::string& path, output_file::Kind kind, Format format, int width,
                 int height, const std::vector<std::uint8_t>& frame, std::string* error) {
    output_file::Writer writer;
    return writer.Open(path, kind, format, width, height, 30, error) &&
           writer.WriteFrame(frame.data(), frame.size(), error) && writer.Close(error);
}

}  // namespace

// The option fields are bound by pointer, so the options object must live until the command line
// has been parsed.
CLI::App* AddDemoCommand(CLI::App* program, DemoOptions* options) {
    CLI::App* command = program->add_subcommand(
        "demo",
        "Take the built-in test picture through the driver in every format and size, and leave "
        "the camera's own frames for `pccam decode`");
    // The default shown in the help is taken from the field's value at this moment, "pccam-demo"
    // unless the caller changed it.
    cli::AddOutput(command, &options->outputDir, "Folder for the frames (made when missing)")
        ->type_name("DIR")
        ->capture_default_str();
    cli::AddOutputFormat(command, &options->outputFormat, {"png", "raw"})
        ->description(
            "png: every format as a picture; raw: the bytes exactly as the driver returns them "
            "(default: .jpg for TJPG, .y4m for I420 and YUY2, .png for RGB555 and RGB24)");
    cli::AddQualityIndex(command, &options->qualityIndex);
    command->footer(cli::FormatNotes());
    return command;
}

int RunDemo(const DemoOptions& options) {
    // The index also picks a row of QualityDqtBlocks further down, so a larger one must not get
    // past this point.
    if (options.qualityIndex > 11) {
        return cli::UsageError(kCommand,
                               "--quality-index: must be a whole number from 0 to 11, "
                               "not '" +
                                   std::to_string(options.qualityIndex) + "'");
    }
    // Parsed only to check the option. It stays unset when no format was given, and KindOf works
    // from the text again.
    output_file::Kind chosen;
    if (!options.outputFormat.empty() &&
        (!output_file::ParseKind(options.outputFormat, &chosen) ||
         (chosen != output_file::Kind::kPng && chosen != output_file::Kind::kRaw))) {
        return cli::UsageError(
            kCommand, "--output-format: must be png or raw, not '" + options.outputFormat + "'");
    }
    // The error code is what counts: create_directories also returns false when the folder already
    // exists.
    std::error_code error;
    std::filesystem::create_directories(options.outputDir, error);
    if (error) {
        return cli::Failure(kCommand,
                            "cannot make the folder " + options.outputDir + ": " + error.message());
    }
    std::string message;
    DriverSession session;
    // The lookup result is used without a null test because "ov7620" is an entry of the sensor
    // table.
    if (!session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &message)) {
        return cli::Failure(kCommand, message);
    }
    // The camera side encodes with the row for the same index that Configure gives the driver, so
    // both ends work from one quality setting.
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[options.qualityIndex]);

    std::printf("Built-in test picture through the driver (OV7620 sensor, quality index %u)\n",
                options.qualityIndex);
    std::printf("%-7s %-8s %7s %8s %8s  %s\n", "format", "size", "packets", "camera", "output",
                "file");
    int failures = 0;
    // The frames as the camera sends them, for `pccam decode` to take up.
    for (const FrameSize& size : kSizes) {
        // The 160x120 frame is stored too, although TJPG output is skipped at that size below.
        sim::EncodeOptions encode;
        encode.chroma = sim::CameraChromaForm(size.width, size.height);
        const auto frame =
            sim::EncodeCameraFrame(sim::MakeTestPicture(size.width, size.height), tables, encode);
        char name[64];
        std::snprintf(name, sizeof(name), "camera-%dx%d.frame", size.width, size.height);
        const std::string path = (std::filesystem::path(options.outputDir) / name).string();
        if (!WriteOutput(path, output_file::Kind::kRaw, Format::kTjpg, size.width, size.height,
                         frame, &message)) {
            cli::PrintError(kCommand, message);
            ++failures;
        }
    }
    // Five formats by five sizes, less TJPG at 160x120, make 24 combinations.
    for (Format format : kFormats) {
        for (const FrameSize& size : kSizes) {
            if (format == Format::kTjpg && size.width == 160) {
                continue;  // not offered
            }
            char sizeText[16];
            std::snprintf(sizeText, sizeof(sizeText), "%dx%d", size.width, size.height);
            // Configure releases the previous format itself, so nothing needs undoing between
            // rounds. When it fails, the combination gets an error message but no row in the
            // table.
            if (!session.Configure(format, size.width, size.height, options.qualityIndex,
                                   &message)) {
                cli::PrintError(kCommand, std::string(frame_files::FormatName(format)) + " " +
                                              sizeText + ": " + message);
                ++failures;
                continue;
            }
            const sim::Picture picture = sim::MakeTestPicture(size.width, size.height);
            sim::EncodeOptions encode;
            encode.chroma = sim::CameraChromaForm(size.width, size.height);
            const auto frame = sim::EncodeCameraFrame(picture, tables, encode);
            size_t packets = 0;
            const auto output = StreamFrame(session, frame, &packets);

            const output_file::Kind kind = KindOf(format, options.outputFormat);
            char name[64];
            // Format and size are both in the name, so no two combinations share a file.
            std::snprintf(name, sizeof(name), "%s-%s.%s", frame_files::FormatName(format), sizeText,
                          output_file::KindName(kind));
            std::string lower = name;
            // Only the file name is lowered. The folder keeps the case the user typed.
            for (char& c : lower) {
                // tolower is undefined for negative values, which a plain char may hold, hence the
                // cast to unsigned char first.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const auto path = std::filesystem::path(options.outputDir) / lower;
            bool written = false;
            // Tested before writing, so a combination without data leaves no new file behind.
            if (output.empty()) {
                cli::PrintError(kCommand, std::string(frame_files::FormatName(format)) + " " +
                                              sizeText + ": the driver returned no data");
            } else if (!WriteOutput(path.string(), kind, format, size.width, size.height, output,
                                    &message)) {
                cli::PrintError(kCommand, message);
            } else {
                written = true;
            }
            failures += written ? 0 : 1;
            // The row is printed after a failure as well, with "(no frame)" in place of the path,
            // so that the packet and byte counts can still be read.
            std::printf("%-7s %-8s %7zu %8zu %8zu  %s\n", frame_files::FormatName(format), sizeText,
                        packets, frame.size(), output.size(),
                        written ? path.c_str() : "(no frame)");
        }
    }
    std::printf("%s\n", failures == 0 ? "all frames written" : "some frames were not written");
    return failures == 0 ? 0 : 1;
}

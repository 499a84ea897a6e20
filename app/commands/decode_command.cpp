/*
 * Runs one camera frame from a file through the driver and writes the result as a picture, a
 * stream or raw bytes. RunDecode resolves the options, reads the file and lets CheckFrame compare
 * the frame's own header with them, which also settles the width and height. Only then does it
 * check the output path, open and configure a driver session, process the frame and hand the last
 * result to the writer. Mistakes that can be told from the options or the header are thus reported
 * before the driver is started.
 */
#include "app/commands/decode_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "app/files/frame_files.h"
#include "app/files/frame_header.h"
#include "app/files/input_file.h"
#include "app/files/output_file.h"

namespace {

constexpr const char* kCommand = "decode";
// More than any raw frame the driver takes (640x480 decoded formats use 614400 bytes); a longer
// file is refused without being read whole.
constexpr size_t kFrameFileLimit = 1 << 20;
constexpr const char* kWhatAFrameIs =
    "a frame is one baseline JPEG frame as the camera sends it, without tables (such as "
    "pccam-demo/camera-320x240.frame from `pccam demo`)";

// Compares as text, so it depends on CameraSizes() spelling its entries as SizeText does, with a
// lower-case x.
bool IsCameraSize(int width, int height) {
    const auto& sizes = cli::CameraSizes();
    return std::find(sizes.begin(), sizes.end(), cli::SizeText(width, height)) != sizes.end();
}

// What the frame's own header says, against the options. Returns 0 when the frame can be taken
// at *width x *height, else the exit code after the message.
int CheckFrame(const DecodeOptions& options, const SensorChoice& sensor, frame_files::Format format,
               const std::vector<std::uint8_t>& frame, int* width, int* height) {
    const std::string& path = options.framePath;
    const FrameHeaderInfo header = ReadFrameHeader(frame.data(), frame.size());
    // An empty file or one that is no JPEG has no header to go by, so these two return at once;
    // the other statuses are sorted out below, after the test for tables.
    switch (header.status) {
        case FrameHeaderStatus::kEmpty:
            return cli::Failure(kCommand, path + " is empty; " + kWhatAFrameIs);
        case FrameHeaderStatus::kNotJpeg:
            return cli::Failure(kCommand, path +
                                              " is not a JPEG stream (it does not begin with the "
                                              "start-of-image marker FF D8); " +
                                              kWhatAFrameIs);
        default:
            break;
    }
    // Tested ahead of the baseline check so that an ordinary progressive picture is described as a
    // picture file, which helps its user more than a remark about its coding.
    if (header.hasTables) {
        return cli::Failure(
            kCommand, path +
                          " is a JPEG file with its own tables (an ordinary picture), not a frame "
                          "as the camera sends it: the camera leaves the tables out and the "
                          "driver supplies them; open it with an image viewer instead");
    }
    if (header.status == FrameHeaderStatus::kNotBaseline) {
        return cli::Failure(kCommand, path +
                                          " is not a baseline JPEG frame (its frame header is "
                                          "progressive, extended or lossless); " +
                                          kWhatAFrameIs);
    }
    // By now this catches whatever status is left besides kBaseline. The width and height below
    // are read from the header, so they need a complete one.
    if (header.status != FrameHeaderStatus::kBaseline) {
        return cli::Failure(kCommand, path +
                                          " has no whole frame header (SOF0) before its picture "
                                          "data: it is cut short or damaged; " +
                                          kWhatAFrameIs);
    }
    // The video decoder sends a 640x480 picture as one 640x240 field.
    const bool field = header.width == 640 && header.height == 240;
    // The height is doubled for a field: a 640x240 header counts as 640x480 from here on, while
    // 320x240 stays as it is. `stated` keeps the header's own numbers for messages.
    const int frameWidth = header.width;
    const int frameHeight = field ? 480 : header.height;
    const std::string stated = cli::SizeText(header.width, header.height);
    const std::string described =
        field ? "a 640x240 field (the video decoder's 640x480 frames)" : "a " + stated + " frame";
    if (!options.size.empty()) {
        int w = 0, h = 0;
        // The result can be ignored because RunDecode has already put the text through
        // ResolveSize. The comparison uses the full frame size, so a field matches --size 640x480
        // and not 640x240.
        cli::ParseSize(options.size, &w, &h);
        if (w != frameWidth || h != frameHeight) {
            return cli::Failure(kCommand, path + " is " + described + ", but --size gives " +
                                              cli::SizeText(w, h) +
                                              "; leave --size out to take the frame's own size");
        }
    }
    // Uses the doubled height, since a field's own 640x240 is a transfer size and not one of the
    // frame sizes.
    if (!IsCameraSize(frameWidth, frameHeight)) {
        return cli::Failure(kCommand, path + " is a " + stated + " frame; the camera sends " +
                                          cli::ListWords(cli::CameraSizes()) + " only");
    }
    // This test and the next tie the sensor to the layout at 640x480: fields need saa7111, whole
    // frames need another sensor. At smaller sizes the sensor is not questioned here.
    if (field && sensor.kind != SensorKindSaa7111) {
        return cli::Failure(kCommand,
                            path + " is " + described + "; decode it with --sensor saa7111");
    }
    if (!field && frameHeight == 480 && sensor.kind == SensorKindSaa7111) {
        return cli::Failure(kCommand, path +
                                          " is a whole 640x480 frame, but the video decoder "
                                          "(saa7111) sends 640x240 fields; give the sensor "
                                          "that took it (--sensor ov7620, sanyo or hei)");
    }
    // Needed even after RunDecode's own check, which is skipped when --size is left out. A 160x120
    // frame with TJPG ends here, for example. It is a usage error although the size came from the
    // file, because the remedy is another --format.
    std::string notOffered;
    if (!cli::ResolveOffered(format, frameWidth, frameHeight, &notOffered)) {
        return cli::UsageError(kCommand, path + " is a " + cli::SizeText(frameWidth, frameHeight) +
                                             " frame: " + notOffered +
                                             "; choose I420, YUY2, RGB555 or RGB24");
    }
    *width = frameWidth;
    *height = frameHeight;
    return 0;
}

}  // namespace

// CLI11 writes through the pointers into *options during the parse, so the struct has to stay
// alive until then. The later description() calls replace the shared options' general help with
// what they mean for a single stored frame.
CLI::App* AddDecodeCommand(CLI::App* program, DecodeOptions* options) {
    CLI::App* command = program->add_subcommand(
        "decode",
        "Take one camera frame (a baseline JPEG stream without tables) through the driver's "
        "raw-frame path into a format, and write what the driver returns");
    command
        ->add_option("FRAME", options->framePath, "File holding one frame as the camera sends it")
        ->required();
    cli::AddOutput(command, &options->outputPath,
                   "Output file, '-' for standard output: .png the frame as it appears on screen, "
                   ".y4m a YUV4MPEG2 stream (I420, YUY2), .jpg the completed JPEG (TJPG: "
                   "upright, in the camera's video levels, a field kept 640x240), any other "
                   "ending the bytes exactly as the driver returns them")
        ->required();
    cli::AddOutputFormat(command, &options->outputFormat, output_file::KindNames());
    cli::AddSize(command, &options->size)
        ->description(
            "Frame size (default: the size the frame's header gives; the video "
            "decoder's 640x480 frames are 640x240 fields): " +
            cli::ListWords(cli::CameraSizes()));
    cli::AddFormat(command, &options->format)->required();
    cli::AddSensor(command, &options->sensor);
    cli::AddQualityIndex(command, &options->qualityIndex)
        ->description(
            "Row of the camera's quantization tables the frame was encoded with, 0 to 11 (rows 0 "
            "and 11 are the JPEG standard's example tables)");
    cli::AddSimd(command, &options->simd);
    command->add_option("--repeat", options->repeat, "Process the frame N times (for timing)")
        ->type_name("N")
        ->check(cli::WholeNumber(1, 1000000))
        ->capture_default_str();
    command->add_flag("--as-sent", options->asSent,
                      "Write a TJPG frame's .jpg or .png the way up the camera sends it (by "
                      "default it is turned upright without loss)");
    command->footer(cli::FormatNotes());
    return command;
}

int RunDecode(const DecodeOptions& options) {
    // The parser has checked each option; callers that build options themselves get the same
    // checks and wording from the same resolvers.
    int width = 0, height = 0;
    // `format`, `simd` and `kind` start without a value; they may be read only after the chain
    // below has passed.
    frame_files::Format format;
    const SensorChoice* sensor = nullptr;
    SimdMode simd;
    output_file::Kind kind;
    std::string error;
    // The order matters: ResolveOffered and ResolveOutputKind use the format resolved before them.
    // The chain stops at the first refusal, whose message is in `error`. Without --size, width and
    // height stay 0 until CheckFrame fills them from the header.
    if ((!options.size.empty() && !cli::ResolveSize(options.size, &width, &height, &error)) ||
        !cli::ResolveFormat(options.format, &format, &error) ||
        (!options.size.empty() && !cli::ResolveOffered(format, width, height, &error)) ||
        !cli::ResolveSensor(options.sensor, &sensor, &error) ||
        !cli::ResolveSimd(options.simd, &simd, &error) ||
        !cli::ResolveQualityIndex(options.qualityIndex, &error) ||
        !cli::ResolveOutputKind(options.outputFormat, options.outputPath, format, &kind, &error)) {
        return cli::UsageError(kCommand, error);
    }
    // Options built in code do not pass the parser's range check. With 0 the loop below would not
    // run, and the frame would be blamed for the missing output.
    if (options.repeat == 0) {
        return cli::UsageError(kCommand,
                               "--repeat: must be a whole number from 1 to 1000000, "
                               "not '0'");
    }

    std::vector<std::uint8_t> frame;
    bool longer = false;
    // `longer` is kept for later and not acted on here, so that a large ordinary picture is first
    // told by CheckFrame what it is, and not merely that it is too big.
    if (!input_file::Read(options.framePath, kFrameFileLimit, &frame, &longer, &error)) {
        return cli::Failure(kCommand, error);
    }
    // A nonzero result is the exit code, with its message already printed; on 0, width and height
    // hold the frame's full size.
    if (const int refused = CheckFrame(options, *sensor, format, frame, &width, &height)) {
        return refused;
    }
    // Done before the driver opens, so that a bad path is reported without running the frame
    // first.
    if (!output_file::CheckWritable(options.outputPath, &error)) {
        return cli::Failure(kCommand, error);
    }

    DriverSession session;
    // Configure comes second and takes the size from CheckFrame, not from --size, which may be
    // empty.
    if (!session.Open(*sensor, simd, &error) ||
        !session.Configure(format, width, height, options.qualityIndex, &error)) {
        return cli::Failure(kCommand, error);
    }
    // The driver's limit is known only once the session is configured. `longer` has to be tested
    // as well, because `frame` need not hold the whole of an oversized file.
    if (longer || frame.size() > session.RawFrameLength()) {
        return cli::Failure(kCommand, options.framePath + " holds more than the " +
                                          std::to_string(session.RawFrameLength()) +
                                          "-byte raw frame the driver takes for this format");
    }

    const std::uint8_t* bytes = nullptr;
    size_t length = 0;
    // A steady clock does not jump when the system time is changed. Just the processing loop is
    // timed; opening the driver and writing the file are left out.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < options.repeat; ++i) {
        // The same input is processed on each pass and `bytes` and `length` are overwritten, so
        // the output written below comes from the last pass.
        bytes = session.ProcessFrameKept(frame, &length);  // nothing allocated or cleared per frame
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Copied once the clock has been read, so the copy does not count in the timing. A length of 0
    // gives an empty vector, which is how a frame the driver could not decode shows.
    const std::vector<std::uint8_t> output(bytes, bytes + length);
    if (output.empty()) {
        return cli::Failure(
            kCommand, options.framePath + " did not decode as a " + cli::SizeText(width, height) +
                          " frame (the driver returned no data for it): it is cut short or "
                          "damaged; give the whole frame as the camera sent it");
    }

    output_file::Writer writer;
    // A default Turn leaves the picture the way up it was sent; otherwise the sensor's kind
    // decides the turn. It is set before Open, ahead of the first frame.
    writer.TurnJpegFrames(options.asSent ? jpeg_orientation::Turn{}
                                         : jpeg_orientation::TurnFor(sensor->kind));
    // Close belongs to the chain because an error may show only when the file is finished; the
    // success report below must not be printed then.
    if (!writer.Open(options.outputPath, kind, format, width, height, 30, &error) ||
        !writer.WriteFrame(output.data(), output.size(), &error) || !writer.Close(&error)) {
        return cli::Failure(kCommand, error);
    }
    // With the frame on standard output, the report goes to the terminal's other stream.
    std::FILE* report = options.outputPath == "-" ? stderr : stdout;
    std::fprintf(report, "%s: %s %dx%d, %zu bytes from a %zu-byte frame (%s, quality index %u)\n",
                 options.outputPath.c_str(), frame_files::FormatName(format), width, height,
                 output.size(), frame.size(), sensor->name, options.qualityIndex);
    // For 1000 frames in 2 seconds this prints 2.000 ms a frame and 500.0 frames/s. A single pass
    // gets no timing line.
    if (options.repeat > 1) {
        std::fprintf(report, "%u frames in %.3f s: %.3f ms a frame, %.1f frames/s\n",
                     options.repeat, seconds, 1000.0 * seconds / options.repeat,
                     options.repeat / seconds);
    }
    return 0;
}

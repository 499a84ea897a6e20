/*
 * Runs one camera frame from a file through the driver and stores what comes back, as a PNG
 * picture or as plain bytes. RunDecode checks its options before it touches the file, then opens
 * and configures a DriverSession. The session must come before the read, because the raw frame
 * length that limits the read is known only after Configure. The frame can be processed many times
 * over for timing, and the last result is what gets written.
 */
#include "app/decode_command.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/driver_session.h"
#include "app/frame_files.h"

namespace {

// The text is compared whole, so this table is also the list of sizes accepted. The error message
// in RunDecode repeats the list by hand and has to change with it.
constexpr struct {
    const char* text;
    int width;
    int height;
} kSizes[] = {{"160x120", 160, 120}, {"176x144", 176, 144}, {"320x240", 320, 240},
              {"352x288", 352, 288}, {"640x480", 640, 480}};

// Hands back the exit code, so that a caller can report and leave in one return statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "pccam decode: %s\n", message.c_str());
    return 1;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The length test must come first: for "a" and ".png" the subtraction 1 - 4 would wrap around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int RunDecode(const DecodeOptions& options) {
    int width = 0, height = 0;
    for (const auto& size : kSizes) {
        if (options.size == size.text) {
            width = size.width;
            height = size.height;
        }
    }
    // No entry has a width of 0, so 0 still means that nothing matched.
    if (width == 0) {
        return Fail("--size must be 160x120, 176x144, 320x240, 352x288 or 640x480, not '" + options.size + "'");
    }
    frame_files::Format format;
    if (!frame_files::ParseFormat(options.format, &format)) {
        return Fail("--format must be TJPG, I420, YUY2, RGB555 or RGB24, not '" + options.format + "'");
    }
    if (format == frame_files::Format::kTjpg && width == 160) {
        return Fail("TJPG is not offered at 160x120");
    }
    const SensorChoice* sensor = FindSensor(options.sensor);
    if (sensor == nullptr) {
        return Fail("--sensor must be saa7111, ov7620, sanyo or hei, not '" + options.sensor + "'");
    }
    SimdMode simd;
    if (options.simd == "auto") {
        simd = SimdMode::kAuto;
    } else if (options.simd == "on") {
        simd = SimdMode::kOn;
    } else if (options.simd == "off") {
        simd = SimdMode::kOff;
    } else {
        return Fail("--simd must be auto, on or off, not '" + options.simd + "'");
    }
    if (options.qualityIndex > 11) {
        return Fail("--quality-index must be 0 to 11");
    }
    // With no rounds the loop below would leave the output empty, and that would be reported as a
    // frame that did not decode.
    if (options.repeat == 0) {
        return Fail("--repeat must be at least 1");
    }

    std::ifstream in(options.framePath, std::ios::binary);
    if (!in) {
        return Fail("cannot read " + options.framePath);
    }

    std::string error;
    DriverSession session;
    // Configure needs the device that Open creates, so it runs only when Open succeeded. Whichever
    // fails has filled in the error.
    if (!session.Open(*sensor, simd, &error) ||
        !session.Configure(format, width, height, options.qualityIndex, &error)) {
        return Fail(error);
    }
    // Read no more than the raw frame the driver takes, and one byte to tell a longer file.
    std::vector<std::uint8_t> frame(static_cast<size_t>(session.RawFrameLength()) + 1);
    in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    // A file shorter than the buffer sets the end and fail flags but not bad, so a short read is
    // no error here.
    if (in.bad()) {
        return Fail("cannot read " + options.framePath);
    }
    frame.resize(static_cast<size_t>(in.gcount()));
    if (frame.size() > session.RawFrameLength()) {
        return Fail(options.framePath + " holds more than the " + std::to_string(session.RawFrameLength()) +
                    "-byte raw frame the driver takes for this format");
    }

    const std::uint8_t* bytes = nullptr;
    size_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < options.repeat; ++i) {
        bytes = session.ProcessFrameKept(frame, &length);  // nothing allocated or cleared per frame
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The pointer leads into the session's own buffer, so the bytes are copied, after the clock
    // was read.
    const std::vector<std::uint8_t> output(bytes, bytes + length);
    if (output.empty()) {
        return Fail("the driver returned no data for this frame (it did not decode as a " +
                    options.size + " " + sensor->name + " frame)");
    }

    bool written;
    // The comparison minds case: "a.PNG" gets the plain bytes.
    if (EndsWith(options.outputPath, ".png")) {
        const auto rgb = frame_files::FrameToScreenRgb(format, width, height, output.data(), output.size());
        written = !rgb.empty() && frame_files::WritePng(options.outputPath, width, height, rgb);
    } else {
        std::ofstream out(options.outputPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        written = static_cast<bool>(out);
    }
    if (!written) {
        return Fail("cannot write " + options.outputPath);
    }
    std::printf("%s: %s %dx%d, %zu bytes from a %zu-byte frame (%s, quality index %u)\n",
                options.outputPath.c_str(), frame_files::FormatName(format), width, height,
                output.size(), frame.size(), sensor->name, options.qualityIndex);
    // For example, 100 frames in 0.5 s print as 5.000 ms a frame and 200.0 frames/s.
    if (options.repeat > 1) {
        std::printf("%u frames in %.3f s: %.3f ms a frame, %.1f frames/s\n", options.repeat, seconds,
                    1000.0 * seconds / options.repeat, options.repeat / seconds);
    }
    return 0;
}

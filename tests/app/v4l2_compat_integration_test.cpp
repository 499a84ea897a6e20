// The camera seen by unmodified V4L2 programs through `pccam v4l2` (the LD_PRELOAD library):
// v4l2-compliance finds no failure, v4l2-ctl lists the driver's formats, sizes and controls and
// sets them, and the frames ffmpeg, v4l2-ctl and GStreamer take are the frames `pccam stream`
// writes for the same camera, format and frame numbers, byte for byte.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/files/frame_files.h"
#include "app/files/jpeg_levels.h"

namespace {

std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A .mjpeg file of pccam's (the camera's frames, upright, at its video levels) as the layer gives
// its frames to Motion-JPEG readers: each frame brought to full range.
std::string ToFullRangeFrames(const std::string& mjpeg) {
    std::string out;
    size_t start = 0;
    while (start < mjpeg.size()) {
        size_t end = mjpeg.find("\xFF\xD9", start);
        end = end == std::string::npos ? mjpeg.size() : end + 2;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mjpeg.data() + start);
        std::vector<std::uint8_t> frame;
        std::string error;
        if (!jpeg_levels::ToFullRange({}, bytes, end - start, &frame, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        out.append(frame.begin(), frame.end());
        start = end;
    }
    return out;
}

// The mean of one channel of an RGB picture over a rectangle.
double MeanOf(const std::string& rgb, int width, int x0, int y0, int x1, int y1, int channel) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            sum +=
                static_cast<std::uint8_t>(rgb[(static_cast<size_t>(y) * width + x) * 3 + channel]);
        }
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

class V4l2Compat : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef PCCAM_V4L2_SANITIZED
        GTEST_SKIP() << "the library is preloaded into programs built without the sanitizer, "
                        "which cannot take a library instrumented for it; the normal build and "
                        "the AddressSanitizer build run this";
#endif
        for (const char* program : {"v4l2-compliance", "v4l2-ctl", "ffmpeg", "gst-launch-1.0"}) {
            if (std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) !=
                0) {
                GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
            }
        }
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-v4l2-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // Runs a shell command in the test's folder, with a fresh settings file for pccam's own
    // commands (the library keeps settings in memory); the exit code.
    int Run(const std::string& command) {
        std::filesystem::remove(dir_ / "registry.reg");
        const std::string line = "cd '" + dir_.string() + "' && PCCAM_REGISTRY='" +
                                 (dir_ / "registry.reg").string() + "' " + command +
                                 " >stdout.txt 2>stderr.txt";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A V4L2 program run under the library with a simulated camera of that kind.
    int RunV4l2(const std::string& sensor, const std::string& program) {
        return RunUnder("--sensor " + sensor, program);
    }
    int RunUnder(const std::string& options, const std::string& program) {
        std::string environment;
#ifdef PCCAM_V4L2_PRELOAD
        // An instrumented library in uninstrumented programs: the sanitizers' runtimes come first
        // in the preload (pccam v4l2 keeps them ahead of the library). Leaks are not looked for:
        // the programs' own allocations are theirs.
        environment = "LD_PRELOAD='" PCCAM_V4L2_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
        return Run(environment + "'" PCCAM_PROGRAM "' v4l2 " + options + " -- " + program);
    }
    // pccam-emulated with its camera's image source and the command line given.
    int RunEmulated(const std::string& arguments) {
        std::string environment = "PCCAM_EMULATED_SENSOR=ov7620 ";
#ifdef PCCAM_V4L2_PRELOAD
        environment += "LD_PRELOAD='" PCCAM_V4L2_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
        return Run(environment + "'" PCCAM_EMULATED_PROGRAM "' " + arguments);
    }
    std::string Out() {
        return Read(dir_ / "stdout.txt");
    }
    std::string Err() {
        return Read(dir_ / "stderr.txt");
    }
    std::string File(const std::string& name) {
        return Read(dir_ / name);
    }

    std::filesystem::path dir_;
};

constexpr const char* kDevice = "/dev/video-pccam0";

TEST_F(V4l2Compat, ComplianceFindsNoFailureForACameraAndTheVideoDecoder) {
    for (const char* sensor : {"ov7620", "saa7111"}) {
        SCOPED_TRACE(sensor);
        EXPECT_EQ(RunV4l2(sensor, std::string("v4l2-compliance -s -d ") + kDevice), 0) << Out();
        std::smatch totals;
        const std::string out = Out();
        ASSERT_TRUE(std::regex_search(out, totals, std::regex("Total for .*Failed: (\\d+)")))
            << out << Err();
        EXPECT_EQ(totals[1], "0") << out;
    }
}

TEST_F(V4l2Compat, V4l2CtlListsTheDriversFormatsSizesAndControls) {
    ASSERT_EQ(RunV4l2("ov7620", std::string("v4l2-ctl --list-formats-ext -d ") + kDevice), 0)
        << Err();
    const std::string formats = Out();
    for (const char* line : {"'MJPG' (Motion-JPEG, compressed)", "'YU12' (Planar YUV 4:2:0)",
                             "'YUYV' (YUYV 4:2:2)", "'XR15' (16-bit XRGB 1-5-5-5)",
                             "'BGR3' (24-bit BGR 8-8-8)", "Interval: Continuous 0.033s - 0.167s"}) {
        EXPECT_NE(formats.find(line), std::string::npos) << line << "\n" << formats;
    }
    // The capture pin's 24 ranges: five sizes a format, no 160x120 for "TJPG".
    std::smatch match;
    int sizes = 0;
    for (auto it = formats.cbegin();
         std::regex_search(it, formats.cend(), match, std::regex("Size: Discrete (\\d+x\\d+)"));
         it = match.suffix().first) {
        ++sizes;
    }
    EXPECT_EQ(sizes, 24);
    EXPECT_LT(formats.find("'YU12'"), formats.find("160x120"));

    // The controls the driver publishes, with the ranges, defaults and values `pccam controls`
    // shows; the standard ids for the picture controls, private ones for the rest.
    ASSERT_EQ(RunV4l2("ov7620", std::string("v4l2-ctl --list-ctrls -d ") + kDevice), 0) << Err();
    const std::string controls = Out();
    for (const char* line :
         {"brightness 0x00980900 (int)    : min=0 max=255 step=16 default=102 value=102",
          "sharpness 0x0098091b (int)    : min=0 max=7 step=1 default=3 value=3",
          "quality 0x0098190b (int)    : min=0 max=10000 step=1 default=6000 value=6000"}) {
        EXPECT_NE(controls.find(line), std::string::npos) << line << "\n" << controls;
    }
}

TEST_F(V4l2Compat, FfmpegTakesTheFramesPccamStreamWrites) {
    struct Case {
        const char* sensor;
        const char* inputFormat;  // ffmpeg's -input_format
        const char* format;       // pccam's
        const char* pccamFile;
        const char* rawFormat;  // ffmpeg's pixel format of the raw frames ("": compare as is)
    } cases[] = {
        {"ov7620", "yuyv422", "yuy2", "s.y4m", "yuyv422"},
        {"ov7620", "yuv420p", "i420", "s.y4m", "yuv420p"},
        {"ov7620", "mjpeg", "tjpg", "s.mjpeg", ""},
        // The video decoder's pictures arrive turned the other way up; V4L2 clients get them
        // upright, as pccam's files have them.
        {"saa7111", "mjpeg", "tjpg", "s.mjpeg", ""},
        {"saa7111", "yuv420p", "i420", "s.y4m", "yuv420p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sensor) + " " + c.inputFormat);
        const bool raw = *c.rawFormat != '\0';
        ASSERT_EQ(
            RunV4l2(c.sensor, std::string("ffmpeg -loglevel error -y -f v4l2 -input_format ") +
                                  c.inputFormat + " -video_size 320x240 -i " + kDevice +
                                  " -frames:v 30 -c copy -f " + (raw ? "rawvideo" : "mjpeg") +
                                  " v4l2.out"),
            0)
            << Err();
        ASSERT_EQ(Run(std::string("'" PCCAM_PROGRAM "' stream -s 320x240 -C 30 --sensor ") +
                      c.sensor + " -f " + c.format + " -o " + c.pccamFile),
                  0)
            << Err();
        if (raw) {
            // The .y4m's frames as raw frames of the same layout (a lossless repacking).
            ASSERT_EQ(Run(std::string("ffmpeg -loglevel error -y -i ") + c.pccamFile +
                          " -f rawvideo -pix_fmt " + c.rawFormat + " pccam.out"),
                      0)
                << Err();
        }
        const std::string taken = File("v4l2.out");
        const std::string written = raw ? File("pccam.out") : ToFullRangeFrames(File(c.pccamFile));
        ASSERT_FALSE(written.empty());
        if (raw) {
            EXPECT_EQ(taken.size(),
                      30u * (std::string(c.rawFormat) == "yuyv422" ? 153600 : 115200));
        }
        EXPECT_TRUE(taken == written) << taken.size() << " bytes against " << written.size();
    }
}

TEST_F(V4l2Compat, V4l2CtlStreamsRgbRowsTopDownAndSetsControlsTheFramesShow) {
    // RGB24 frames through V4L2 (BGR bytes, rows top-down) against the PNGs pccam writes of the
    // driver's bottom-up bitmaps, both as top-down RGB.
    for (const char* sensor : {"ov7620", "saa7111"}) {
        SCOPED_TRACE(sensor);
        ASSERT_EQ(RunV4l2(sensor, std::string("v4l2-ctl -d ") + kDevice +
                                      " --set-fmt-video=width=320,height=240,pixelformat=BGR3 "
                                      "--stream-mmap --stream-count=30 --stream-to=v4l2.bgr"),
                  0)
            << Err();
        EXPECT_EQ(File("v4l2.bgr").size(), 30u * 320 * 240 * 3);
        ASSERT_EQ(
            Run(std::string("'" PCCAM_PROGRAM "' stream -s 320x240 -C 30 -f rgb24 --sensor ") +
                sensor + " -o f-#.png"),
            0)
            << Err();
        ASSERT_EQ(Run("ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgr24 -s 320x240 -i v4l2.bgr "
                      "-f rawvideo -pix_fmt rgb24 v4l2.rgb && ffmpeg -loglevel error -y -i "
                      "f-%06d.png -f rawvideo -pix_fmt rgb24 pccam.rgb"),
                  0)
            << Err();
        const std::string taken = File("v4l2.rgb");
        EXPECT_TRUE(taken == File("pccam.rgb"));
    }

    // A control set through V4L2 reaches the driver: the frames are those pccam takes with the
    // same setting (the step rounds 200 to 208, as the kernel's controls round), not the default.
    ASSERT_EQ(RunV4l2("ov7620", std::string("v4l2-ctl -d ") + kDevice +
                                    " --set-ctrl=brightness=200 --get-ctrl=brightness "
                                    "--set-fmt-video=width=320,height=240,pixelformat=YUYV "
                                    "--stream-mmap --stream-count=3 --stream-to=bright.yuyv"),
              0)
        << Err();
    EXPECT_EQ(Out(), "brightness: 208\n");
    for (const char* brightness : {"208", "102"}) {
        ASSERT_EQ(Run(std::string("'" PCCAM_PROGRAM "' stream --sensor ov7620 -f yuy2 -C 3 --set "
                                  "brightness=") +
                      brightness +
                      " -o s.y4m && ffmpeg -loglevel error -y -i s.y4m -f rawvideo -pix_fmt "
                      "yuyv422 s-" +
                      brightness + ".yuyv"),
                  0)
            << Err();
    }
    const std::string taken = File("bright.yuyv");
    EXPECT_TRUE(taken == File("s-208.yuyv"));
    EXPECT_FALSE(taken == File("s-102.yuyv"));
}

// pccam v4l2 takes the camera options pccam stream takes: the frames ffmpeg reads under them are
// those pccam stream writes with the same options, and the values set show in v4l2-ctl's listing.
TEST_F(V4l2Compat, TheCameraOptionsOfStreamReachTheProgram) {
    ASSERT_EQ(Run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=400x300 -frames:v 1 "
                  "picture.png"),
              0)
        << Err();
    for (const char* options :
         {"--sensor hei --source picture.png",
          "--sensor ov7620 --source picture.png --set brightness=200 --quality 2000",
          "--sensor saa7111 --set contrast=10"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(RunUnder(options, std::string("ffmpeg -loglevel error -y -f v4l2 -input_format "
                                                "yuv420p -video_size 320x240 -i ") +
                                        kDevice + " -frames:v 3 -c copy -f rawvideo v4l2.yuv"),
                  0)
            << Err();
        ASSERT_EQ(Run(std::string("'" PCCAM_PROGRAM "' stream -s 320x240 -C 3 -f i420 ") + options +
                      " -o s.y4m && ffmpeg -loglevel error -y -i s.y4m -f rawvideo -pix_fmt "
                      "yuv420p pccam.yuv"),
                  0)
            << Err();
        const std::string taken = File("v4l2.yuv");
        EXPECT_EQ(taken.size(), 3u * 115200);
        EXPECT_TRUE(taken == File("pccam.yuv"));
    }

    ASSERT_EQ(RunUnder("--set brightness=160 --quality 2000",
                       std::string("v4l2-ctl --list-ctrls -d ") + kDevice),
              0)
        << Err();
    const std::string controls = Out();
    for (const char* line : {"brightness 0x00980900 (int)    : min=0 max=255 step=16 default=102 "
                             "value=160",
                             "quality 0x0098190b (int)    : min=0 max=10000 step=1 default=6000 "
                             "value=2000"}) {
        EXPECT_NE(controls.find(line), std::string::npos) << line << "\n" << controls;
    }
    // A control the camera does not have fails the program's open, with the reason.
    RunUnder("--set pan=10", std::string("v4l2-ctl --list-ctrls -d ") + kDevice);
    EXPECT_NE(Err().find("pccam-v4l2: --set pan=10: 'pan' is not a control this camera lets you "
                         "set"),
              std::string::npos)
        << Err();
}

// The whole chain over USB: ffmpeg under pccam-emulated v4l2 reads the camera emulated on usbfs
// (the program -> the layer -> the driver -> libusb -> umockdev's usbfs -> the emulation, which
// answers from pccam-emulated's own process) and takes the frames it takes under pccam v4l2 from
// the simulated camera; the emulated camera sees a --source as the simulated one does.
TEST_F(V4l2Compat, FfmpegThroughTheEmulatedUsbCameraTakesTheSimulatedCamerasFrames) {
#ifdef PCCAM_V4L2_PRELOAD
    GTEST_SKIP() << "the sanitizer runtimes would follow umockdev's preload into the program; the "
                    "normal build runs this, and the USB tests (UsbFrames) take the same chain "
                    "inside one instrumented process";
#endif
    const std::string ffmpeg = std::string(
                                   "ffmpeg -loglevel error -y -f v4l2 -input_format "
                                   "yuv420p -video_size 320x240 -i ") +
                               kDevice + " -frames:v 30 -c copy -f rawvideo ";
    ASSERT_EQ(RunUnder("--sensor ov7620", ffmpeg + "sim.yuv"), 0) << Err();
    ASSERT_EQ(RunEmulated("v4l2 -- " + ffmpeg + "usb.yuv"), 0) << Err();
    const std::string simulated = File("sim.yuv");
    EXPECT_EQ(simulated.size(), 30u * 115200);
    EXPECT_TRUE(File("usb.yuv") == simulated);

    ASSERT_EQ(Run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=400x300 -frames:v 1 "
                  "picture.png"),
              0)
        << Err();
    ASSERT_EQ(RunUnder("--sensor ov7620 --source picture.png", ffmpeg + "sim.yuv"), 0) << Err();
    ASSERT_EQ(RunEmulated("v4l2 --source picture.png -- " + ffmpeg + "usb.yuv"), 0) << Err();
    EXPECT_TRUE(File("usb.yuv") == File("sim.yuv"));
    EXPECT_FALSE(File("usb.yuv") == simulated);
}

// Any program runs with the emulated camera on its bus: lsusb reads its descriptors through
// umockdev's sysfs and usbfs. The program's exit code is pccam's, a shell's 127 for none.
TEST_F(V4l2Compat, LsusbUnderPccamEmulatedRunReadsTheEmulatedCamera) {
#ifdef PCCAM_V4L2_PRELOAD
    GTEST_SKIP() << "the sanitizer runtimes would follow umockdev's preload into the program; the "
                    "normal build runs this, and the USB tests (UsbDevice) read the same "
                    "descriptors inside one instrumented process";
#endif
    if (std::system("command -v lsusb >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "lsusb is not installed (scripts/setup.sh installs usbutils)";
    }
    ASSERT_EQ(RunEmulated("run -- lsusb -v -d 1209:0001"), 0) << Err();
    const std::string out = Out();
    // The device answers GET_STATUS as every USB device does: bus-powered.
    EXPECT_EQ(Err().find("cannot read device status"), std::string::npos) << Err();
    EXPECT_TRUE(std::regex_search(out, std::regex("Device Status: +0x0000\n +\\(Bus Powered\\)")))
        << out;
    // The device, its one interface and its 17 alternate settings, each with an isochronous IN
    // endpoint (127 bytes a packet in setting 2).
    for (const char* expected :
         {"Bus 001 Device 005: ID 1209:0001", "idVendor +0x1209", "idProduct +0x0001",
          "bcdUSB +1\\.10", "bNumInterfaces +1\n", "bAlternateSetting +16\n",
          "Transfer Type +Isochronous", "wMaxPacketSize +0x007f"}) {
        EXPECT_TRUE(std::regex_search(out, std::regex(expected))) << expected << "\n" << out;
    }
    const std::regex setting("bAlternateSetting");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), setting),
                            std::sregex_iterator()),
              17);
    struct Case {
        const char* arguments;
        int code;
        const char* message;
    } cases[] = {
        {"run -- sh -c 'exit 7'", 7, ""},
        {"run -- sh -c 'kill -TERM $$'", 128 + 15, ""},
        {"run -- no-such-program-here", 127, "pccam run: no-such-program-here: No such file"},
        {"run", 2, "pccam run: missing program"},
        {"v4l2 --sensor hei", 2, "pccam v4l2: missing program"},
        {"run --help", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(RunEmulated(c.arguments), c.code) << Err();
        EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    }
    EXPECT_NE(Out().find("pccam-emulated run -- lsusb -v -d 1209:0001"), std::string::npos)
        << Out();
}

// A V4L2 program's USB traffic, recorded with --record-usb, plays back through the same program
// with the same frames. A recording of `pccam stream` does not: the library starts the camera once
// when the device is opened, so its requests differ, and the reason reaches the program's stderr.
TEST_F(V4l2Compat, AProgramsRecordingReplaysThroughTheSameProgram) {
    const std::string program = std::string("v4l2-ctl -d ") + kDevice +
                                " --set-fmt-video=width=320,height=240,pixelformat=YUYV "
                                "--stream-mmap --stream-count=5 --stream-to=";
    ASSERT_EQ(RunUnder("--sensor hei --record-usb v4l2.pcap", program + "recorded.yuyv"), 0)
        << Err();
    ASSERT_EQ(RunUnder("--device replay:v4l2.pcap", program + "replayed.yuyv"), 0) << Err();
    const std::string recorded = File("recorded.yuyv");
    EXPECT_EQ(recorded.size(), 5u * 320 * 240 * 2);
    EXPECT_TRUE(File("replayed.yuyv") == recorded);

    ASSERT_EQ(Run("'" PCCAM_PROGRAM "' stream --sensor hei -f yuy2 -C 5 -o s.y4m "
                  "--record-usb stream.pcap"),
              0)
        << Err();
    // v4l2-ctl reports the failed VIDIOC_STREAMON and still exits 0.
    RunUnder("--device replay:stream.pcap", program + "none.yuyv");
    EXPECT_EQ(File("none.yuyv"), "");
    EXPECT_NE(Err().find("pccam-v4l2: the stream did not start: the driver's request "),
              std::string::npos)
        << Err();
    // The recording brought its settings: what differs is how the camera was started.
    EXPECT_NE(Err().find("a replay needs the recording's format and size: it was made with YUY2"),
              std::string::npos)
        << Err();
}

TEST_F(V4l2Compat, FramesTheClientLeftNoBufferForShowAsSequenceGaps) {
    // In real bus time, v4l2-ctl sleeps a second after the third of its two buffers: the camera's
    // frames of that second are dropped, and the next buffer's sequence number jumps past them,
    // its timestamp as far.
    ASSERT_EQ(RunUnder("--realtime", std::string("v4l2-ctl -d ") + kDevice +
                                         " --stream-mmap=2 --stream-count=6 --stream-sleep=3 "
                                         "--verbose"),
              0)
        << Err();
    const std::string out = Out() + Err();  // v4l2-ctl reports each buffer on stderr
    std::vector<int> sequence;
    std::smatch match;
    for (auto it = out.cbegin();
         std::regex_search(it, out.cend(), match, std::regex("dqbuf: \\d+ seq: +(\\d+)"));
         it = match.suffix().first) {
        sequence.push_back(std::stoi(match[1]));
    }
    ASSERT_EQ(sequence.size(), 6u) << out;
    EXPECT_EQ(sequence[0], 0);
    int gaps = 0;
    for (size_t i = 1; i < sequence.size(); ++i) {
        EXPECT_GT(sequence[i], sequence[i - 1]);
        gaps += sequence[i] - sequence[i - 1] > 10 ? 1 : 0;
    }
    EXPECT_EQ(gaps, 1) << out;
    EXPECT_NE(out.find("dropped: "), std::string::npos) << out;
}

// Programs that look for cameras in /dev find the node under the first free /dev/videoN.
TEST_F(V4l2Compat, ProgramsListingDevFindTheCamera) {
    struct Case {
        const char* program;
        const char* expected;
    } cases[] = {
        {"v4l2-ctl --list-devices",
         "pccam ov7620 camera \\(platform:pccam-sim:ov7620\\):\n\t/dev/video[0-9]+\n"},
        {"ffmpeg -hide_banner -sources v4l2", "  /dev/video[0-9]+ \\[pccam ov7620 camera\\]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_EQ(RunV4l2("ov7620", c.program), 0) << Err();
        EXPECT_TRUE(std::regex_search(Out(), std::regex(c.expected))) << Out() << Err();
    }
}

TEST_F(V4l2Compat, LsListsTheNodeAsAVideoDeviceAndNothingElse) {
#ifdef PCCAM_V4L2_PRELOAD
    // As GStreamer does, ls hangs at its start with the sanitizer runtimes preloaded, in glibc's
    // gettext lock (textdomain), before it reaches the node.
    GTEST_SKIP() << "ls does not start with the sanitizer runtimes preloaded; the normal build "
                    "runs this";
#endif
    ASSERT_EQ(RunV4l2("ov7620", std::string("ls -l ") + kDevice), 0) << Err();
    EXPECT_TRUE(std::regex_search(Out(), std::regex("^crw-rw---- 1 .* 81, 0 .*video-pccam0\n$")))
        << Out();
    EXPECT_EQ(Err(), "");  // its ACL and security label: none, not "No such file or directory"
}

// A browser loads the layer into every process it starts, none of which opens the camera here:
// it must start and exit as it does without the layer (its allocator maps memory through the
// layer's mmap while it holds its own lock).
TEST_F(V4l2Compat, ABrowserThatNeverOpensTheCameraRunsAndExits) {
#ifdef PCCAM_V4L2_PRELOAD
    GTEST_SKIP() << "the browser does not start with the sanitizer runtimes preloaded; the "
                    "normal build runs this, and the layer's own test program runs under them";
#endif
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }
    ASSERT_EQ(RunV4l2("ov7620",
                      "timeout 60 chromium --headless --no-sandbox --dump-dom "
                      "about:blank"),
              0)
        << Err();
    EXPECT_NE(Out().find("<html>"), std::string::npos) << Out();
}

// Motion-JPEG as ffmpeg and GStreamer decode it: full range (the test picture's white and black
// bars, 235 and 16 in the scene, come out as those values, not squeezed to the camera's video
// levels, about 218 and 30) and, for the video decoder's 640x480 fields, whole 640x480 pictures
// (the bars fill the top half, the grey ramp is below them) with no decode error.
TEST_F(V4l2Compat, MotionJpegDecodesAsWholeFullRangePictures) {
#ifdef PCCAM_V4L2_PRELOAD
    GTEST_SKIP() << "gst-launch-1.0 does not start with the sanitizer runtimes preloaded; the "
                    "normal build runs this";
#endif
    struct Case {
        int width, height;
    } const cases[] = {{320, 240}, {640, 480}};
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        const std::string caps =
            "image/jpeg,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height);
        ASSERT_EQ(RunV4l2("saa7111", std::string("ffmpeg -loglevel error -y -f v4l2 "
                                                 "-input_format mjpeg -video_size ") +
                                         size + " -i " + kDevice +
                                         " -frames:v 2 -f rawvideo -pix_fmt rgb24 ffmpeg.rgb"),
                  0)
            << Err();
        EXPECT_EQ(Err(), "");
        ASSERT_EQ(RunV4l2("saa7111", std::string("gst-launch-1.0 -q v4l2src device=") + kDevice +
                                         " num-buffers=2 ! " + caps +
                                         " ! jpegdec ! videoconvert ! video/x-raw,format=RGB ! "
                                         "filesink location=gst.rgb"),
                  0)
            << Err();
        for (const char* file : {"ffmpeg.rgb", "gst.rgb"}) {
            SCOPED_TRACE(file);
            const std::string rgb = File(file);
            const size_t frame = static_cast<size_t>(c.width) * c.height * 3;
            ASSERT_EQ(rgb.size(), 2 * frame);
            const std::string second = rgb.substr(frame);  // past any start-up frame
            const int w = c.width, h = c.height, bar = w / 8;
            for (int channel = 0; channel < 3; ++channel) {
                // The first bar is white, the last black, over most of the top half.
                EXPECT_NEAR(MeanOf(second, w, bar / 4, h / 8, bar * 3 / 4, h * 3 / 8, channel), 235,
                            6);
                EXPECT_NEAR(
                    MeanOf(second, w, w - bar * 3 / 4, h / 8, w - bar / 4, h * 3 / 8, channel), 16,
                    6);
            }
            // Below the bars, the grey ramp rises from left to right (a moving square may cover
            // its left end).
            const int rampTop = h / 2 + h / 32, rampBottom = h / 2 + h / 10;
            EXPECT_NEAR(MeanOf(second, w, w / 2 - 4, rampTop, w / 2 + 4, rampBottom, 1), 128, 8);
            EXPECT_GT(MeanOf(second, w, w - bar / 2, rampTop, w - 4, rampBottom, 1), 215);
        }
    }

    // A black and white picture before the camera: black at 0 and white at 255, within a few
    // levels, for a camera whose frames come upright and one whose frames the layer mirrors.
    std::vector<std::uint8_t> halves(320 * 240 * 3);
    for (size_t pixel = 0; pixel < 320 * 240; ++pixel) {
        const std::uint8_t level = pixel % 320 < 160 ? 0 : 255;
        halves[pixel * 3] = halves[pixel * 3 + 1] = halves[pixel * 3 + 2] = level;
    }
    ASSERT_TRUE(frame_files::WritePng((dir_ / "halves.png").string(), 320, 240, halves));
    for (const char* sensor : {"ov7620", "hei"}) {
        SCOPED_TRACE(sensor);
        const std::string camera = std::string("--sensor ") + sensor + " --source halves.png";
        ASSERT_EQ(
            RunUnder(camera, std::string("ffmpeg -loglevel error -y -f v4l2 -input_format "
                                         "mjpeg -video_size 320x240 -i ") +
                                 kDevice + " -frames:v 1 -f rawvideo -pix_fmt rgb24 ffmpeg.rgb"),
            0)
            << Err();
        ASSERT_EQ(RunUnder(camera, std::string("gst-launch-1.0 -q v4l2src device=") + kDevice +
                                       " num-buffers=1 ! image/jpeg,width=320,height=240 ! jpegdec "
                                       "! videoconvert ! video/x-raw,format=RGB ! filesink "
                                       "location=gst.rgb"),
                  0)
            << Err();
        for (const char* file : {"ffmpeg.rgb", "gst.rgb"}) {
            SCOPED_TRACE(file);
            const std::string rgb = File(file);
            ASSERT_EQ(rgb.size(), 320u * 240 * 3);
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_LE(MeanOf(rgb, 320, 16, 16, 144, 224, channel), 3);
                EXPECT_GE(MeanOf(rgb, 320, 176, 16, 304, 224, channel), 250);
            }
        }
    }
}

TEST_F(V4l2Compat, GstreamerTakesThirtyBuffers) {
#ifdef PCCAM_V4L2_PRELOAD
    // Seen here every time: with the sanitizer runtimes preloaded, gst-launch-1.0 hangs at its
    // start in glibc's gettext lock (bind_textdomain_codeset), before it opens any device.
    GTEST_SKIP() << "gst-launch-1.0 does not start with the sanitizer runtimes preloaded; the "
                    "normal build runs this";
#endif
    ASSERT_EQ(RunV4l2("saa7111", std::string("gst-launch-1.0 -v v4l2src device=") + kDevice +
                                     " num-buffers=30 ! fakesink silent=false"),
              0)
        << Err();
    const std::string out = Out();
    std::smatch match;
    int buffers = 0;
    for (auto it = out.cbegin();
         std::regex_search(it, out.cend(), match,
                           std::regex("chain   \\*+ \\(fakesink0:sink\\) \\((\\d+) bytes"));
         it = match.suffix().first) {
        EXPECT_EQ(match[1], "614400");  // YUYV 640x480, GStreamer's first choice
        ++buffers;
    }
    EXPECT_EQ(buffers, 30);
}

}  // namespace

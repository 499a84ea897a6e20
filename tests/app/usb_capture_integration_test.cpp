// USB captures through the program: a stream recorded with --record-usb and played back with
// --device replay: gives the same frames after the same bridge writes; a replay that asks the
// recording for something else stops with a message naming both requests; list names a capture's
// devices.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/usb/usb_capture_file.h"

namespace {

struct Outcome {
    int code;
    std::string err;
};

class UsbCaptureCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-usb-capture-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // Runs pccam in the test's folder with a settings file of its own, fresh for every run, so
    // that the recording's run and the replay's start from the same settings.
    static Outcome Pccam(const std::string& arguments) {
        std::filesystem::remove(dir_ / "settings.reg");
        const std::string command = "cd '" + dir_.string() + "' && PCCAM_REGISTRY=settings.reg '" +
                                    PCCAM_PROGRAM "' " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read("stderr.txt")};
    }
    // Runs a program with the settings file it is given (kept between runs), stderr returned.
    static Outcome Run(const std::string& program, const std::string& settings,
                       const std::string& arguments) {
        const std::string command = "cd '" + dir_.string() + "' && PCCAM_REGISTRY=" + settings +
                                    " '" + program + "' " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read("stderr.txt")};
    }
    static bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
    static std::string Read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Path(const std::string& name) { return (dir_ / name).string(); }

    static std::filesystem::path dir_;
};
std::filesystem::path UsbCaptureCommands::dir_;

// The vendor requests to the device a capture holds, in order: (bRequest, wValue, wIndex, data).
std::vector<std::string> Requests(const std::string& path) {
    usb_capture::Capture capture;
    std::string error;
    EXPECT_TRUE(usb_capture::ReadFile(path, &capture, &error)) << error;
    EXPECT_EQ(capture.damage, "");
    std::vector<std::string> requests;
    for (const usbmon::Event& event : capture.events) {
        if (event.type == 'S' && event.transferType == usbmon::kControl &&
            event.RequestType() == 0x40) {
            requests.push_back(std::to_string(event.Request()) + ":" +
                               std::to_string(event.Value()) + ":" + std::to_string(event.Index()) +
                               ":" + std::string(event.data.begin(), event.data.end()));
        }
    }
    return requests;
}

TEST_F(UsbCaptureCommands, ReplayGivesTheRecordedFramesAfterTheSameBridgeWrites) {
    const char* const kinds[] = {"saa7111", "ov7620", "sanyo", "hei"};
    const char* const formats[] = {"i420", "yuy2", "rgb555", "rgb24", "tjpg"};
    for (const char* kind : kinds) {
        for (const char* format : formats) {
            SCOPED_TRACE(std::string(kind) + " " + format);
            const std::string common =
                std::string("-f ") + format + " -s 320x240 -C 2 --output-format raw ";
            Outcome recorded = Pccam("stream --sensor " + std::string(kind) + " " + common +
                                     "-o recorded.raw --record-usb recorded.pcap");
            ASSERT_EQ(recorded.code, 0) << recorded.err;
            // The replay is recorded too: its requests are what the driver sent to the capture.
            Outcome replayed = Pccam("stream --device replay:recorded.pcap " + common +
                                     "-o replayed.raw --record-usb replayed.pcap");
            ASSERT_EQ(replayed.code, 0) << replayed.err;
            const std::string frames = Read("recorded.raw");
            EXPECT_FALSE(frames.empty());
            EXPECT_TRUE(frames == Read("replayed.raw")) << "the frames differ";
            const std::vector<std::string> writes = Requests(Path("recorded.pcap"));
            EXPECT_GT(writes.size(), 50u);
            EXPECT_EQ(writes, Requests(Path("replayed.pcap")));
        }
    }
}

// A recording carries the camera's stored settings, so it replays the same wherever: here under a
// settings file that holds other values (the recording's own run saved them at its stop) and
// under none at all, for the simulated camera and for the camera on the emulated bus (camera
// number 1). The settings file is neither read nor written by the replay.
TEST_F(UsbCaptureCommands, ARecordingReplaysOnItsOwnSettingsAnywhere) {
    struct Case {
        const char* name;
        std::string program;
        std::string device;
    } cases[] = {
        {"simulated", PCCAM_PROGRAM, "--sensor hei"},
        {"emulated USB", PCCAM_EMULATED_PROGRAM, "--device usb:1209:0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "mine.reg");
        std::filesystem::remove(dir_ / "fresh.reg");
        const std::string common = "-f tjpg -s 320x240 -C 3 --output-format raw ";
        // The first run on a fresh file stores values at its stop; the second records on them.
        for (const char* output : {"first.raw", "recorded.raw"}) {
            const Outcome run = Run(c.program, "mine.reg",
                                    "stream " + c.device + " " + common + "-o " + output +
                                        " --record-usb recorded.pcapng");
            ASSERT_EQ(run.code, 0) << run.err;
        }
        ASSERT_TRUE(Exists("mine.reg"));
        usb_capture::Capture capture;
        std::string error;
        ASSERT_TRUE(usb_capture::ReadFile(Path("recorded.pcapng"), &capture, &error)) << error;
        const usb_capture::Recording& recording = capture.recording;
        ASSERT_TRUE(recording.present);
        EXPECT_EQ(recording.format, "TJPG");
        EXPECT_EQ(recording.size, "320x240");
        EXPECT_EQ(recording.imageSource, c.device == "--sensor hei" ? "hei" : "ov7620");
        EXPECT_EQ(recording.cameraNumber, c.device == "--sensor hei" ? 0u : 1u);
        EXPECT_NE(recording.settings.find("REGEDIT4"), std::string::npos);
        EXPECT_NE(recording.command.find("--record-usb recorded.pcapng"), std::string::npos)
            << recording.command;

        const std::string stored = Read("mine.reg");
        // Fresh settings, the recording's own file after its stop, and a file of another value.
        std::string changed = stored;
        const std::size_t value = changed.find("\"Brightness\"=dword:");
        ASSERT_NE(value, std::string::npos) << stored;
        changed.replace(value + 19, 8, "00000001");
        std::ofstream(dir_ / "other.reg") << changed;
        const std::string other = Read("other.reg");
        for (const char* settings : {"fresh.reg", "mine.reg", "other.reg"}) {
            SCOPED_TRACE(settings);
            const Outcome replayed =
                Run(PCCAM_PROGRAM, settings,
                    "stream --device replay:recorded.pcapng " + common + "-o replayed.raw");
            ASSERT_EQ(replayed.code, 0) << replayed.err;
            EXPECT_TRUE(Read("recorded.raw") == Read("replayed.raw")) << "the frames differ";
        }
        // The live view on a replay keeps the settings in memory too, and says nothing of saving.
        const Outcome served =
            Run(PCCAM_PROGRAM, "fresh.reg",
                "serve --device replay:recorded.pcapng -s 320x240 --port 0 --exit-after 1");
        ASSERT_EQ(served.code, 0) << served.err;
        const std::string printed = Read("stdout.txt");
        EXPECT_NE(printed.find("stopped after"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("settings saved"), std::string::npos) << printed;
        EXPECT_FALSE(Exists("fresh.reg")) << "the replay wrote a settings file";
        EXPECT_EQ(Read("mine.reg"), stored);
        EXPECT_EQ(Read("other.reg"), other);
    }
}

// A file that is no capture, or none of ours with its settings, says so in a sentence.
TEST_F(UsbCaptureCommands, ReplayingWhatIsNoCaptureSaysWhatItIs) {
    ASSERT_EQ(Pccam("stream --sensor ov7620 -f rgb24 -s 160x120 -C 1 -o picture.png").code, 0);
    std::ofstream(dir_ / "empty.pcap");
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"empty.pcap", "pccam stream: empty.pcap is empty: no capture was written into it"},
        {"picture.png",
         "pccam stream: picture.png is not a capture file (unknown file format: it looks like a "
         "PNG picture)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome outcome =
            Pccam("stream --device replay:" + std::string(c.file) + " -f i420 -C 1 -o x.y4m");
        EXPECT_EQ(outcome.code, 1);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

TEST_F(UsbCaptureCommands, AReplayAskingForOtherRequestsStopsNamingBoth) {
    ASSERT_EQ(Pccam("stream --sensor ov7620 -f i420 -s 320x240 -C 2 --output-format raw "
                    "-o recorded.raw --record-usb asked.pcap")
                  .code,
              0);
    struct Case {
        const char* arguments;
    } cases[] = {{"-f yuy2 -s 320x240"}, {"-f i420 -s 176x144"}, {"-f i420 -s 320x240 -C 40"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = Pccam(
            "stream --device replay:asked.pcap --output-format raw "
            "-o replayed.raw " +
            std::string(c.arguments));
        EXPECT_EQ(outcome.code, 1);
        if (std::string(c.arguments).find("-C 40") != std::string::npos) {
            // More frames than recorded: the packets run out.
            EXPECT_NE(outcome.err.find("has no more isochronous packets"), std::string::npos)
                << outcome.err;
            continue;
        }
        EXPECT_NE(outcome.err.find("pccam stream: "), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("differs from the recording's (asked.pcap, record "),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("the driver asked for vendor OUT request 0"), std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find(", the recording has vendor"), std::string::npos) << outcome.err;
        // The recording brought its settings: only the format and size can differ.
        EXPECT_NE(outcome.err.find("(a replay needs the recording's format and size: it was made "
                                   "with I420 at 320x240, by `pccam stream --sensor ov7620"),
                  std::string::npos)
            << outcome.err;
    }
    // The same traffic as a plain pcap (as Wireshark saves it in that format) carries no
    // settings: the local settings file counts, and the message says so.
    if (std::system("command -v editcap >/dev/null 2>&1") == 0) {
        ASSERT_EQ(
            std::system(
                ("cd '" + dir_.string() + "' && editcap -F pcap asked.pcap plain.pcap").c_str()),
            0);
        const Outcome plain = Pccam(
            "stream --device replay:plain.pcap --output-format raw -o replayed.raw -f yuy2 "
            "-s 320x240");
        EXPECT_EQ(plain.code, 1);
        EXPECT_NE(plain.err.find("a replay needs the recording's format, size and stored "
                                 "settings; the settings file here is settings.reg"),
                  std::string::npos)
            << plain.err;
        const Outcome same = Pccam(
            "stream --device replay:plain.pcap -f i420 -s 320x240 -C 2 --output-format raw -o "
            "replayed.raw");
        EXPECT_EQ(same.code, 0) << same.err;
        EXPECT_TRUE(Read("recorded.raw") == Read("replayed.raw"));
    }
}

// A served replay runs in wall time and reads on after its packets run out; the live view's
// retry of the stream then asks for requests the recording never had. The reason given at the
// end is still the first one: the recording ran out.
TEST_F(UsbCaptureCommands, AServedReplayThatRunsOutSaysSo) {
    ASSERT_EQ(
        Pccam("stream --sensor sanyo -f tjpg -C 3 -o short.mjpeg --record-usb short.pcap").code, 0);
    const Outcome outcome =
        Pccam("serve --device replay:short.pcap --bind 127.0.0.1 --port 0 --exit-after 7");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("pccam serve: the recording short.pcap has no more isochronous "
                               "packets for the stream"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("differs"), std::string::npos) << outcome.err;
}

TEST_F(UsbCaptureCommands, ListNamesTheDevicesOfACapture) {
    ASSERT_EQ(Pccam("controls --sensor hei --record-usb controls.pcap").code, 0);
    EXPECT_EQ(Pccam("list --device replay:controls.pcap --json").code, 0);
    const std::string listed = Read("stdout.txt");
    EXPECT_NE(listed.find("\"device\":\"replay:controls.pcap#1-1\""), std::string::npos) << listed;
    // Without a stream the camera sent no isochronous packets: it is not picked unless named.
    EXPECT_NE(listed.find("\"isochronousTransfers\":0,\"looksLikeCamera\":false"),
              std::string::npos)
        << listed;
    const Outcome unnamed = Pccam("controls --device replay:controls.pcap");
    EXPECT_EQ(unnamed.code, 1);
    EXPECT_NE(unnamed.err.find("no device in controls.pcap looks like this camera"),
              std::string::npos)
        << unnamed.err;
    EXPECT_EQ(Pccam("controls --device replay:controls.pcap#1-1").code, 0);
    EXPECT_NE(Read("stdout.txt").find("brightness"), std::string::npos);
    const Outcome missing = Pccam("stream --device replay:controls.pcap#2-7 -C 1");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("holds no device 2-7; it holds 1-1"), std::string::npos)
        << missing.err;
    const Outcome notCapture = Pccam("list --device replay:settings.reg");
    EXPECT_EQ(notCapture.code, 1);
}

}  // namespace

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
        EXPECT_NE(outcome.err.find("a replay needs the recording's format, size and stored "
                                   "settings; the settings file here is settings.reg"),
                  std::string::npos)
            << outcome.err;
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

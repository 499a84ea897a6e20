// `pccam serve` run as a user runs it, reached over loopback HTTP: requests from elsewhere and
// malformed requests are refused and change nothing, ffmpeg reads the motion-JPEG stream, many
// viewers and a stalled one share the camera without slowing each other, and Ctrl-C saves the
// settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/files/frame_files.h"
#include "sim/libjpeg_support.h"
#include "sim/picture.h"
#include "support/stream_frames.h"

namespace {

using Json = nlohmann::json;

// Only builds the name and creates nothing. The process id keeps parallel runs apart, and whoever
// makes the file removes it.
std::filesystem::path TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("pccam-serve-" + std::to_string(::getpid()) + "-" + name);
}

// The program serving on a free loopback port; stopped with SIGINT, as Ctrl-C stops it.
class ServeProcess {
  public:
    // `program` is pccam, or pccam-emulated with `emulatedSensor` plugged in on usbfs.
    ServeProcess(const std::filesystem::path& registry, std::vector<std::string> args,
                 const std::string& program = PCCAM_PROGRAM,
                 const std::string& emulatedSensor = "") {
        // Carries the child's standard output to the test. If the pipe cannot be made, port_ stays
        // 0 and pid_ stays -1, so a test stops at its check of Port() and Stop has nothing to
        // signal.
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Once standard output is the write end, both original descriptors go. The child then
            // holds no spare write end that could keep the pipe open after its output is closed.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("PCCAM_REGISTRY", registry.c_str(), 1);
            if (!emulatedSensor.empty()) {
                setenv("PCCAM_EMULATED_SENSOR", emulatedSensor.c_str(), 1);
            }
            // Under AddressSanitizer freed frames would wait in its quarantine and count as
            // resident; a small one keeps the memory figure about the server's own holdings.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options are separated by colons and a later one overrides an earlier one, so this
            // goes last and keeps whatever the caller's environment already asks for.
            const std::string options =
                std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            // Port 0 lets the system pick a free port, which is then read from the printed
            // address. The time limit ends a server that outlives its test, for example when the
            // test program dies before Stop. The test's own arguments follow these.
            std::vector<std::string> all = {program, "serve", "--port", "0", "--exit-after", "120"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // execv takes pointers to writable characters and a null at the end. The pointers lead
            // into the strings of `all`, so that vector must not change once this loop has begun.
            for (std::string& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // copied from the test program by fork, which would otherwise run or print twice.
            _exit(127);
        }
        // While the parent held this write end, the pipe could never report its end, and Stop
        // would sit out its full timeout after the server had gone.
        close(out[1]);
        out_ = out[0];
        // The first printed line doubles as the sign that the server is ready. A server that says
        // nothing for 20 s, or ends early, leaves port_ at 0.
        const std::string line = ReadLine(20000);
        const size_t colon = line.find("127.0.0.1:");
        if (colon != std::string::npos) {
            port_ = std::atoi(line.c_str() + colon + 10);
        }
    }
    ~ServeProcess() { Stop(); }

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Url(const std::string& path) const { return "http://" + Host() + path; }

    // SIGINT, then what the program printed until it ended and its exit code.
    int Stop(std::string* printed = nullptr) {
        // Makes a second call harmless: after a test has called Stop itself, the destructor comes
        // here with pid_ at -1 and returns.
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGINT);
        std::string rest;
        // Reads before waiting, so a server with much to print cannot block on a full pipe while
        // the test waits for it to end. The loop stops at the end of the output, after 15 s of
        // silence, or at a blank line.
        for (std::string line; !(line = ReadLine(15000)).empty();) {
            rest += line + "\n";
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process has been reaped and the system may hand its number to another one, so it
        // must not be signalled again.
        pid_ = -1;
        close(out_);
        if (printed != nullptr) {
            *printed = rest;
        }
        // A server killed by a signal gives -1 and not an exit code, so a crash cannot pass for a
        // clean stop.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Resident memory of the server in KiB, from /proc.
    long ResidentKib() const {
        // The wanted line looks like "VmRSS:   10240 kB". Its label is six characters long and
        // atol skips the blanks after it. The result is -1 when the process or the line is not
        // there.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }

  private:
    // Reads one byte at a time so that nothing after the newline is taken from the pipe and lost
    // to the next call. The timeout counts anew for each byte, and on a timeout or the end of the
    // output the text so far is returned, which may be empty.
    std::string ReadLine(int timeoutMs) {
        std::string line;
        char c = 0;
        pollfd p{out_, POLLIN, 0};
        while (poll(&p, 1, timeoutMs) == 1 && read(out_, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// Each call builds a new client with its own connection, so the viewer threads share none. A
// server that stops answering fails the request after 10 s and does not hang the test.
httplib::Client ClientFor(const ServeProcess& server) {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_read_timeout(10);
    return client;
}

// Gives a null value when the request fails or is refused. ControlValue finds nothing to loop over
// in it and returns -1, so the failure shows up in the caller's comparison.
Json Controls(const ServeProcess& server) {
    httplib::Client client = ClientFor(server);
    const auto res = client.Get("/api/controls");
    return res && res->status == 200 ? Json::parse(res->body) : Json();
}

// -1 stands both for a name that is not listed and for a control whose value is null, that is, one
// never set.
long ControlValue(const Json& list, const std::string& name) {
    for (const Json& c : list) {
        if (c["name"] == name && c["value"].is_number()) {
            return c["value"].get<long>();
        }
    }
    return -1;
}

// Null on failure, like Controls. Looking up a key in the returned temporary then gives null, so a
// comparison with a sensor name fails without throwing.
Json Status(const ServeProcess& server) {
    httplib::Client client = ClientFor(server);
    const auto res = client.Get("/api/status");
    return res && res->status == 200 ? Json::parse(res->body) : Json();
}

// Collects standard output only and drops the exit code. A tool that fails or is missing shows up
// as text that differs from what the test expects.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

class Serve : public ::testing::Test {
  protected:
    // Only the path is set here. The first server of a test therefore starts without saved
    // settings, while a second server in the same test finds what the first one saved.
    void SetUp() override {
        registry_ = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { std::filesystem::remove(registry_); }
    std::filesystem::path registry_;
};

TEST_F(Serve, RefusesRequestsFromElsewhereAndBadRequestsWithoutChangingAnything) {
    ServeProcess server(registry_, {});
    ASSERT_GT(server.Port(), 0);
    // Read before any refused request, to be compared with the value after all of them.
    const long before = ControlValue(Controls(server), "brightness");
    ASSERT_GE(before, 0);
    const std::string self = "http://" + server.Host();

    struct Case {
        const char* what;
        const char* method;
        const char* path;
        httplib::Headers headers;
        std::string body;
        const char* type;
        int status;
        const char* says;
    };
    // The numbers sit at the edges of the range: 256 is one above, -1 is one below, and
    // 18446744073709551615 is the largest unsigned 64-bit value, which must be refused for its
    // size and not wrapped into something else. The row with contrast 999 pairs a good value with
    // a bad one, to show that a request is applied whole or not at all.
    const std::vector<Case> cases = {
        {"foreign Host",
         "GET",
         "/api/status",
         {{"Host", "camera.evil.example:" + std::to_string(server.Port())}},
         "",
         "",
         403,
         "not this server"},
        {"Host with another port",
         "GET",
         "/snapshot.jpg",
         {{"Host", "127.0.0.1:1"}},
         "",
         "",
         403,
         "not this server"},
        {"foreign Origin on a set",
         "POST",
         "/api/controls",
         {{"Origin", "http://evil.example"}},
         R"({"brightness": 200})",
         "application/json",
         403,
         "not accepted"},
        {"foreign Origin on the stream",
         "GET",
         "/stream.mjpg",
         {{"Origin", "http://localhost.evil.example:" + std::to_string(server.Port())}},
         "",
         "",
         403,
         "not accepted"},
        {"opaque Origin",
         "POST",
         "/api/controls",
         {{"Origin", "null"}},
         R"({"brightness": 200})",
         "application/json",
         403,
         "not accepted"},
        {"another site's page",
         "POST",
         "/api/controls",
         {{"Sec-Fetch-Site", "cross-site"}},
         R"({"brightness": 200})",
         "application/json",
         403,
         "another site"},
        {"unknown control",
         "POST",
         "/api/controls",
         {},
         R"({"nosuch": 1})",
         "application/json",
         400,
         "not a control"},
        {"value out of range",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": 256})",
         "application/json",
         400,
         "0 to 255"},
        {"negative out of range",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": -1})",
         "application/json",
         400,
         "0 to 255"},
        {"huge number",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": 18446744073709551615})",
         "application/json",
         400,
         "0 to 255"},
        {"not a whole number",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": 1.5})",
         "application/json",
         400,
         "whole number"},
        {"a string",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": "200"})",
         "application/json",
         400,
         "whole number"},
        {"one bad among good",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": 200, "contrast": 999})",
         "application/json",
         400,
         "contrast"},
        {"malformed JSON",
         "POST",
         "/api/controls",
         {},
         R"({"brightness": 200)",
         "application/json",
         400,
         "JSON object"},
        {"not an object",
         "POST",
         "/api/controls",
         {},
         R"([["brightness", 200]])",
         "application/json",
         400,
         "JSON object"},
        {"empty object", "POST", "/api/controls", {}, "{}", "application/json", 400, "no control"},
        {"form body",
         "POST",
         "/api/controls",
         {},
         "brightness=200",
         "application/x-www-form-urlencoded",
         415,
         "application/json"},
        {"huge body",
         "POST",
         "/api/controls",
         {},
         "{\"brightness\": 200, \"x\": \"" + std::string(1 << 20, 'a') + "\"}",
         "application/json",
         413,
         "larger than"},
        {"size not offered",
         "POST",
         "/api/size",
         {},
         R"({"size": "160x120"})",
         "application/json",
         400,
         "176x144"},
        {"unknown page", "GET", "/etc/passwd", {}, "", "", 404, "no such page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Client client = ClientFor(server);
        const auto res = std::string(c.method) == "GET"
                             ? client.Get(c.path, c.headers)
                             : client.Post(c.path, c.headers, c.body, c.type);
        // Even the oversized body has to be answered with a status. A connection that is just
        // dropped gives an empty result and stops the test here.
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    }
    // One read covers all the rows. Had the brightness of 200 been applied before the bad contrast
    // beside it was found, it would normally show here.
    EXPECT_EQ(ControlValue(Controls(server), "brightness"), before);

    // This server's own page, under any of its loopback names, may set controls.
    httplib::Client client = ClientFor(server);
    const auto set = client.Post("/api/controls",
                                 {{"Host", "localhost:" + std::to_string(server.Port())},
                                  {"Origin", "http://localhost:" + std::to_string(server.Port())},
                                  {"Sec-Fetch-Site", "same-origin"}},
                                 R"({"brightness": 176, "contrast": 96})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    // A successful set answers with the control list, in the same form as a GET, so the new values
    // can be checked without a second request.
    EXPECT_EQ(ControlValue(Json::parse(set->body), "brightness"), 176);
    EXPECT_EQ(ControlValue(Json::parse(set->body), "contrast"), 96);
}

TEST_F(Serve, TokenGuardsChangesWhenAsked) {
    ServeProcess server(registry_, {"--token", "s3cret"});
    ASSERT_GT(server.Port(), 0);
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string path;
        int status;
    };
    // "s3creT" differs only in the case of its last letter and "s3cret!" only by one more
    // character, so the comparison has to be exact in case and in length. The right token is taken
    // from the header or from the query.
    const std::vector<Case> cases = {
        {"no token", {}, "/api/controls", 401},
        {"wrong token", {{"X-Pccam-Token", "s3creT"}}, "/api/controls", 401},
        {"longer token", {{"X-Pccam-Token", "s3cret!"}}, "/api/controls", 401},
        {"token header", {{"X-Pccam-Token", "s3cret"}}, "/api/controls", 200},
        {"token in the query", {}, "/api/controls?token=s3cret", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Client client = ClientFor(server);
        const auto res =
            client.Post(c.path.c_str(), c.headers, R"({"sharpness": 5})", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    httplib::Client client = ClientFor(server);
    const auto status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << "watching needs no token";
}

// The latest frame, once there is one.
std::string Snapshot(const ServeProcess& server) {
    // Allows about 10 s for the first frame, in 100 tries 100 ms apart. An answer other than 200
    // counts as "not yet", and an empty string means no frame came at all.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto res = ClientFor(server).Get("/snapshot.jpg");
        if (res && res->status == 200) {
            return res->body;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Every image source's snapshot of a photograph is the photograph the right way up.
TEST_F(Serve, SnapshotsOfAPhotographAreUprightForEverySource) {
    const sim::Picture photo = sim::MakeNaturalScene(320, 240, 11);
    const std::filesystem::path source = TempPath("photo.png");
    // The server reads the photograph from this file, while the copy in memory stays as the
    // reference for the comparison.
    ASSERT_TRUE(frame_files::WritePng(source.string(), photo.width, photo.height, photo.rgb));
    for (const char* sensor : {"saa7111", "ov7620", "sanyo", "hei"}) {
        SCOPED_TRACE(sensor);
        // A new server for each sensor, stopped at the end of the pass. They share one settings
        // file, so each starts from what the one before it saved.
        ServeProcess server(registry_, {"--sensor", sensor, "--source", source.string()});
        ASSERT_GT(server.Port(), 0);
        const std::string jpeg = Snapshot(server);
        const auto picture =
            sim::DecodeJpegToRgb(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
        ASSERT_TRUE(picture.has_value());
        ASSERT_EQ(picture->width, 320);
        // The same picture is compared three ways: as it is, then with either flag set. The plain
        // distance must be less than a third of each other one: 10 passes against 31 but not
        // against 30. A ratio leaves room for the losses of the sensor and of JPEG, which a fixed
        // limit would have to guess.
        const double right = testing_support::PictureDistance(*picture, photo, false, false);
        EXPECT_LT(right * 3, testing_support::PictureDistance(*picture, photo, true, false));
        EXPECT_LT(right * 3, testing_support::PictureDistance(*picture, photo, false, true));
    }
    std::filesystem::remove(source);
}

// A camera on the USB bus is served as the sensor its driver detected, whatever --sensor's
// default says: the listing, the status and the turn that makes its "TJPG" frames upright all
// follow the detected kind. Through the camera emulated on usbfs.
TEST_F(Serve, AUsbCameraIsServedAsTheSensorItsDriverDetected) {
    for (const char* sensor : {"hei", "sanyo"}) {
        SCOPED_TRACE(sensor);
        // No --sensor is passed. The kind reaches the emulated camera through the environment
        // alone, so the status can name it only if the driver found it.
        ServeProcess server(registry_, {"--device", "usb:1209:0001"}, PCCAM_EMULATED_PROGRAM,
                            sensor);
        ASSERT_GT(server.Port(), 0);
        // Snapshot waits for a frame, so the status below is asked for once the camera is
        // delivering.
        EXPECT_FALSE(Snapshot(server).empty());
        EXPECT_EQ(Status(server)["sensor"], sensor);
    }
}

// A port in use is refused, not shared: the second server on it says so and ends with 1.
TEST_F(Serve, ASecondServerOnTheSamePortRefuses) {
    ServeProcess first(registry_, {});
    ASSERT_GT(first.Port(), 0);
    const std::string err = TempPath("second.err").string();
    // std::system waits for the second server to end. Should it start after all, --exit-after ends
    // it after 20 s and the test fails on the exit code instead of hanging.
    const int status = std::system(("PCCAM_REGISTRY='" + registry_.string() +
                                    "' '" PCCAM_PROGRAM "' serve --exit-after 20 --port " +
                                    std::to_string(first.Port()) + " >/dev/null 2>'" + err + "'")
                                       .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("address in use"), std::string::npos) << said;
    std::filesystem::remove(err);
    // The first still answers.
    EXPECT_TRUE(Status(first).is_object());
}

TEST_F(Serve, CtrlCStopsTheStreamAndSavesTheSettings) {
    {
        // Lives in a block of its own because the settings are written when the server stops: the
        // next server must not start before that.
        ServeProcess server(registry_, {"--sensor", "hei"});
        ASSERT_GT(server.Port(), 0);
        httplib::Client client = ClientFor(server);
        const auto set =
            client.Post("/api/controls", R"({"brightness": 48, "hue": 7})", "application/json");
        ASSERT_TRUE(set);
        ASSERT_EQ(set->status, 200) << set->body;
        std::string printed;
        EXPECT_EQ(server.Stop(&printed), 0);
        EXPECT_NE(printed.find("settings saved"), std::string::npos) << printed;
    }
    ServeProcess again(registry_, {"--sensor", "hei"});
    ASSERT_GT(again.Port(), 0);
    // This is a new process, so 48 and 7 can only have come through the settings file.
    const Json list = Controls(again);
    EXPECT_EQ(ControlValue(list, "brightness"), 48);
    EXPECT_EQ(ControlValue(list, "hue"), 7);
}

TEST_F(Serve, FfmpegReadsTheStreamAsJpegFramesOfTheChosenSize) {
    ServeProcess server(registry_, {"--size", "352x288"});
    ASSERT_GT(server.Port(), 0);
    const std::string url = server.Url("/stream.mjpg");
    // The timeout keeps a stream that stalls from blocking the test, as ffprobe would otherwise
    // wait for more data.
    EXPECT_EQ(Shell("timeout 30 ffprobe -v error -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height -of csv=p=0 '" +
                    url + "'"),
              "mjpeg,352,288\n");
    // Ten frames decoded without an error.
    EXPECT_EQ(Shell("timeout 30 ffmpeg -nostdin -v error -i '" + url +
                    "' -frames:v 10 -f framemd5 - | grep -c '^0,'"),
              "10\n");

    // Another size while serving: the pin reopens and the snapshot is a frame of the new size.
    const auto resized =
        ClientFor(server).Post("/api/size", R"({"size": "176x144"})", "application/json");
    ASSERT_TRUE(resized);
    ASSERT_EQ(resized->status, 200) << resized->body;
    // Leaves the reopened pin time to deliver a frame of the new size before the snapshot is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto snapshot = ClientFor(server).Get("/snapshot.jpg");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->get_header_value("Content-Type"), "image/jpeg");
    const std::string& jpeg = snapshot->body;
    // FF C0 opens the JPEG frame header. After it come two bytes of length and one of precision,
    // so the height is at offsets 5 and 6 and the width at 7 and 8, high byte first: 00 90 is 144
    // and 00 B0 is 176.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    ASSERT_LT(sof + 9, jpeg.size());
    // char may be signed. Without the cast 0x90 would turn negative and spoil the value put
    // together from two bytes.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    EXPECT_EQ(byte(sof + 5) << 8 | byte(sof + 6), 144);
    EXPECT_EQ(byte(sof + 7) << 8 | byte(sof + 8), 176);
}

// A viewer reading the stream for a while, counting the frames it gets.
struct Viewer {
    // Atomic because the viewer's thread counts while the test's thread reads.
    std::atomic<int> frames{0};
    std::atomic<bool> refused{false};
};

// A connection that asks for the stream and never reads from it.
int StalledViewer(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer fills after a few kilobytes, so the server's writes to this viewer
    // soon block. It has to be set before connect, where the size of the window is settled.
    const int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    // The blank line completes the request, so the server begins to stream. The caller owns the
    // returned socket and closes it; -1 means that it could not connect or send.
    const std::string request =
        "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (send(sock, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(sock);
        return -1;
    }
    return sock;
}

TEST_F(Serve, ManyViewersAndAStalledOneDoNotSlowEachOther) {
    constexpr int kViewers = 20;
    // One place more than the reading viewers, for the stalled one. That fills the server exactly
    // and makes the next request the first one too many.
    ServeProcess server(registry_, {"--max-viewers", std::to_string(kViewers + 1)});
    ASSERT_GT(server.Port(), 0);
    const int stalled = StalledViewer(server.Port());
    ASSERT_GE(stalled, 0);

    std::atomic<bool> stop{false};
    // Made at its full size and never grown: the atomics in a Viewer cannot be moved, and the
    // threads keep references to the elements.
    std::vector<Viewer> viewers(kViewers);
    std::vector<std::thread> threads;
    for (Viewer& viewer : viewers) {
        threads.emplace_back([&server, &viewer, &stop] {
            httplib::Client client = ClientFor(server);
            std::string carry;
            const std::string mark = "Content-Type: image/jpeg";
            const auto res = client.Get(
                "/stream.mjpg",
                [&](const httplib::Response& r) {
                    // Runs on the response headers, before any body. Returning false on a refusal
                    // ends the request, so a refused viewer counts no frames.
                    viewer.refused = r.status != 200;
                    return r.status == 200;
                },
                [&](const char* data, size_t length) {
                    // A chunk may end in the middle of the mark, so what is left over is kept for
                    // the next call. If one chunk ends in "Content-Ty", the frame is counted when
                    // "pe: image/jpeg" arrives.
                    carry.append(data, length);
                    for (size_t at; (at = carry.find(mark)) != std::string::npos;) {
                        ++viewer.frames;
                        carry.erase(0, at + mark.size());
                    }
                    // The last 24 bytes, the length of the mark, are enough to hold any part of
                    // one that has been cut. Marks already counted were erased above, so none is
                    // counted twice.
                    if (carry.size() > mark.size()) {
                        carry.erase(0, carry.size() - mark.size());
                    }
                    // Returning false ends the request. The flag is looked at only when data comes
                    // in, so a viewer leaves with the next chunk after `stop` is set.
                    return !stop;
                });
        });
    }
    // Every viewer is in once each has had a frame.
    for (int i = 0; i < 200; ++i) {
        // Polls every 50 ms for up to 10 s and goes on as soon as all 20 viewers have had a frame.
        int started = 0;
        for (const Viewer& v : viewers) {
            started += v.frames > 0 ? 1 : 0;
        }
        if (started == kViewers) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The places are all taken: one more is turned away.
    const auto extra = ClientFor(server).Get("/stream.mjpg");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 503);

    // Taken with every viewer already connected, so that the cost of the connections does not
    // count as growth.
    const long residentBefore = server.ResidentKib();
    // The camera's count is read first and the viewers' counts after it, here and again 4 s later,
    // so both cover nearly the same window.
    const Json first = Status(server);
    std::vector<int> counted;
    for (const Viewer& v : viewers) {
        counted.push_back(v.frames);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const Json last = Status(server);
    std::vector<int> got;
    for (size_t i = 0; i < viewers.size(); ++i) {
        got.push_back(viewers[i].frames - counted[i]);
    }
    const long residentAfter = server.ResidentKib();
    stop = true;
    // Joined before the checks on the figures. An ASSERT that fails returns from the test, and
    // destroying a thread that is still joinable would end the whole program.
    for (std::thread& t : threads) {
        t.join();
    }

    const long cameraFrames = last["frames"].get<long>() - first["frames"].get<long>();
    // With only a few frames, one more or less at the edge of the window would decide the 80
    // percent check below.
    ASSERT_GT(cameraFrames, 10);
    for (size_t i = 0; i < got.size(); ++i) {
        // Each viewer sees nearly every frame the camera made in the window, stalled one or not.
        EXPECT_GE(got[i], cameraFrames * 8 / 10) << "viewer " << i;
        EXPECT_FALSE(viewers[i].refused) << "viewer " << i;
    }
    std::printf(
        "[ figures  ] camera %ld frames in the window (%.1f frames/s); viewers got %d to "
        "%d; resident %ld KiB before, %ld KiB after\n",
        cameraFrames, last["wallFps"].get<double>(), *std::min_element(got.begin(), got.end()),
        *std::max_element(got.begin(), got.end()), residentBefore, residentAfter);
    // The stalled viewer holds one frame, not a queue of them.
    EXPECT_LT(residentAfter - residentBefore, 8 * 1024);

    // The stalled viewer is let go once its writes time out, giving its place back.
    int watching = -1;
    // Looks every 100 ms, for 20 s or somewhat longer. The test still holds the stalled socket
    // open, so only the server can bring the count down to 0.
    for (int i = 0; i < 200 && watching != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        watching = Status(server)["viewers"].get<int>();
    }
    EXPECT_EQ(watching, 0);
    close(stalled);
}

}  // namespace

namespace {

// A loopback connection to `port` that has sent `partial` (maybe nothing) and waits.
int IdleConnection(int port, const std::string& partial) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The checks run from left to right: no connect without a socket, and no send without a
    // connection. A send that takes only part of the text counts as a failure too.
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (!partial.empty() &&
         send(sock, partial.data(), partial.size(), 0) != static_cast<ssize_t>(partial.size()))) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    return sock;
}

// Whether the server has closed `sock` (it reads the end of the stream).
bool ClosedByServer(int sock, int waitMs) {
    pollfd p{sock, POLLIN, 0};
    char c = 0;
    // poll also reports a closed connection as readable, so recv has to tell the cases apart: 0 is
    // the end of the stream, a negative result an error such as a reset, and 1 means that the
    // server sent data and has not closed. With a wait of 0 this only looks at the present state.
    return poll(&p, 1, waitMs) == 1 && recv(sock, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// Idle connections and half-sent requests each wait on their own: while 300 are held open (a
// third of them with a request cut short), every request of the page is answered, before the
// server has let any of the idle ones go; a request that never ends is cut off at the header
// time limit.
TEST_F(Serve, IdleConnectionsKeepNoOneWaiting) {
    ServeProcess server(registry_, {});
    ASSERT_GT(server.Port(), 0);
    // Ends after a complete header line but without the blank line that closes the headers, so the
    // server has to keep waiting for the rest.
    const std::string partial = "GET /api/status HTTP/1.1\r\nHost: " + server.Host() + "\r\n";
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int sock = IdleConnection(server.Port(), i % 3 == 0 ? partial : "");
        ASSERT_GE(sock, 0) << "connection " << i;
        idle.push_back(sock);
    }
    // Started once all 300 connections stand, so the time taken to open them does not count
    // against the requests.
    const auto start = std::chrono::steady_clock::now();
    httplib::Client client = ClientFor(server);
    for (const char* path : {"/", "/page.js", "/api/controls", "/api/status", "/snapshot.jpg"}) {
        const auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        // A snapshot may be asked for before the camera has made its first frame, and 503 is the
        // proper answer then.
        EXPECT_TRUE(res->status == 200 ||
                    (res->status == 503 && std::string(path) == "/snapshot.jpg"))
            << path << ": " << res->status;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The requests did not wait for the idle connections to be let go: all are still open
    // (the header time limit is 5 s; a loaded machine may take a while, hence the check).
    if (seconds < 4) {
        // Steps of three pick out the connections that sent `partial`: 0, 3, 6 and so on up to
        // 297.
        for (size_t i = 0; i < idle.size(); i += 3) {
            EXPECT_FALSE(ClosedByServer(idle[i], 0)) << "half-sent connection " << i;
        }
    }
    // The half-sent requests are cut off once their time is up.
    for (size_t i = 0; i < idle.size(); i += 3) {
        // Each gets up to 20 s, but their time limits run side by side, so waiting for the first
        // normally covers the others.
        EXPECT_TRUE(ClosedByServer(idle[i], 20000)) << "half-sent connection " << i;
    }
    for (int sock : idle) {
        close(sock);
    }
    // And the server still answers.
    const auto res = client.Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// A path asked with a method it does not answer is 405 with the methods it does, not 404.
TEST_F(Serve, WrongMethodsAre405WithAllow) {
    ServeProcess server(registry_, {});
    ASSERT_GT(server.Port(), 0);
    httplib::Client client = ClientFor(server);
    const auto deleted = client.Delete("/api/controls");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 405) << deleted->body;
    // HEAD is listed wherever GET is answered. /api/size, which takes only POST, lists neither.
    EXPECT_EQ(deleted->get_header_value("Allow"), "GET, HEAD, POST");
    const auto put = client.Put("/api/status", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->get_header_value("Allow"), "GET, HEAD");
    const auto getSize = client.Get("/api/size");
    ASSERT_TRUE(getSize);
    EXPECT_EQ(getSize->status, 405);
    EXPECT_EQ(getSize->get_header_value("Allow"), "POST");
    const auto postStatus = client.Post("/api/status", "{}", "application/json");
    ASSERT_TRUE(postStatus);
    EXPECT_EQ(postStatus->status, 405);
    const auto nowhere = client.Delete("/nowhere");
    ASSERT_TRUE(nowhere);
    // A path that does not exist stays 404 with any method, so the path is judged before the
    // method.
    EXPECT_EQ(nowhere->status, 404);
    EXPECT_NE(nowhere->body.find("no such page"), std::string::npos);
}

// The pointer leads into `list`, so the list has to be a variable that outlives it and not a
// temporary. It is null when the control is not listed.
const Json* FindControl(const Json& list, const std::string& name) {
    for (const Json& c : list) {
        if (c["name"] == name) {
            return &c;
        }
    }
    return nullptr;
}

// The video decoder's input and standard are menus of names; a stepping delta longer than the
// range (the driver's tables' way of saying none) is no step; a value never set is null.
TEST_F(Serve, ControlsOfNamesAreMenusAndStepsAreTheDriversOwn) {
    {
        // The block ends this server before the HEI one starts, as both use the same settings
        // file.
        ServeProcess server(registry_, {"--sensor", "saa7111"});
        ASSERT_GT(server.Port(), 0);
        const Json list = Controls(server);
        const Json* input = FindControl(list, "video_input");
        ASSERT_NE(input, nullptr) << list.dump();
        ASSERT_TRUE(input->contains("menu")) << input->dump();
        std::vector<std::pair<long, std::string>> items;
        for (const Json& item : (*input)["menu"]) {
            items.emplace_back(item["value"].get<long>(), item["name"].get<std::string>());
        }
        // Compares the order as well as the pairs, so the menu has to list its inputs in just this
        // order.
        EXPECT_EQ(items, (std::vector<std::pair<long, std::string>>{
                             {192, "Composite 1"}, {194, "Composite 2"}, {197, "S-Video"}}));
        const Json* standard = FindControl(list, "video_standard");
        ASSERT_NE(standard, nullptr);
        ASSERT_TRUE(standard->contains("menu")) << standard->dump();
        std::vector<std::string> names;
        for (const Json& item : (*standard)["menu"]) {
            names.push_back(item["name"]);
        }
        EXPECT_EQ(names.front(), "NTSC-M");
        EXPECT_NE(std::find(names.begin(), names.end(), "PAL-B"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "SECAM-L"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "PAL-60"), names.end());  // not supported
        const Json* brightness = FindControl(list, "brightness");
        ASSERT_NE(brightness, nullptr);
        EXPECT_FALSE(brightness->contains("menu"));
        for (const Json& c : list) {
            // A control that was never set has null here and no number to hold against the range.
            if (c["value"].is_number()) {
                EXPECT_GE(c["value"], c["min"]) << c.dump();
                EXPECT_LE(c["value"], c["max"]) << c.dump();
            }
            // The lower bound of 1 is for a control with a single value, where max minus min is 0
            // but the step is still 1.
            EXPECT_LE(c["step"].get<long>(),
                      std::max<long>(1, c["max"].get<long>() - c["min"].get<long>()))
                << c.dump();
        }
    }
    ServeProcess hei(registry_, {"--sensor", "hei"});
    ASSERT_GT(hei.Port(), 0);
    const Json list = Controls(hei);
    const Json* brightness = FindControl(list, "brightness");
    ASSERT_NE(brightness, nullptr);
    EXPECT_EQ((*brightness)["max"], 192);
    // The driver's own figure is passed on unchanged beside the usable step: 193 is longer than a
    // range that ends at 192, so the step becomes 1.
    EXPECT_EQ((*brightness)["publishedStep"], 193);
    EXPECT_EQ((*brightness)["step"], 1);
    // Every value in the range is taken: one off any stepping reads back as set.
    httplib::Client client = ClientFor(hei);
    const auto set = client.Post("/api/controls", R"({"brightness": 101})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    EXPECT_EQ(ControlValue(Json::parse(set->body), "brightness"), 101);
}

// A change the driver accepts but the camera does not make (an input the HEI camera does not
// have) says so: 409, the list as it stands, and which did not take.
TEST_F(Serve, AChangeThatDoesNotTakeSaysSo) {
    ServeProcess server(registry_, {"--sensor", "hei"});
    ASSERT_GT(server.Port(), 0);
    const Json before = Controls(server);
    const Json* input = FindControl(before, "video_input");
    ASSERT_NE(input, nullptr) << before.dump();
    // Null and `readable` say different things: the control can be read, but holds no value yet.
    EXPECT_TRUE((*input)["value"].is_null()) << input->dump();  // no decoder: not set
    EXPECT_TRUE((*input)["readable"].get<bool>());
    httplib::Client client = ClientFor(server);
    // Pairs a change that cannot take with one that can. Unlike a 400, which drops the whole
    // request, a 409 keeps what worked: brightness reads 90 below.
    const auto set = client.Post("/api/controls", R"({"video_input": 193, "brightness": 90})",
                                 "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 409) << set->body;
    // Names only the control that failed, so a client can tell which of its changes to show as
    // undone.
    const std::string said = set->get_header_value("X-Pccam-Not-Taken");
    EXPECT_NE(said.find("video_input=193 did not take"), std::string::npos) << said;
    EXPECT_EQ(said.find("brightness"), std::string::npos) << said;
    const Json after = Json::parse(set->body);
    EXPECT_EQ(ControlValue(after, "brightness"), 90);
    EXPECT_TRUE((*FindControl(after, "video_input"))["value"].is_null());
}

// Listening on every address, the addresses printed are the host's own, never 0.0.0.0.
TEST_F(Serve, AnyAddressPrintsTheHostsAddresses) {
    // Started by hand and not through ServeProcess, which stops its server with SIGINT. This one
    // ends by itself after a second, and all it printed is read.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("PCCAM_REGISTRY", registry_.c_str(), 1);
        // execl takes a variable number of arguments and finds their end by a null pointer, hence
        // the cast: a bare NULL may be passed as an int.
        execl(PCCAM_PROGRAM, PCCAM_PROGRAM, "serve", "--bind", "0.0.0.0", "--port", "0",
              "--exit-after", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the read loop below would never see the end of the output, as the test itself
    // would still hold a write end.
    close(out[1]);
    std::string printed;
    char buffer[256];
    // Runs until the program has closed its output. Waiting for the process comes after that, so a
    // full pipe cannot block it.
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;) {
        printed.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    const std::string first = printed.substr(0, printed.find('\n'));
    EXPECT_EQ(first.find("0.0.0.0"), std::string::npos) << first;
    EXPECT_NE(first.find("http://127.0.0.1:"), std::string::npos) << first;
    // No token was asked for on the command line, yet one is printed: an address open to other
    // machines comes with a token in the link.
    EXPECT_NE(printed.find("?token="), std::string::npos) << printed;
    EXPECT_EQ(printed.find("http://0.0.0.0"), std::string::npos) << printed;
}

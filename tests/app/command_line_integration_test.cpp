// The pccam program run as a user runs it: exit codes, the words of its messages, the files it
// writes. Usage errors exit 2, failures while working exit 1, each with a message that names the
// problem.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/files/frame_files.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/libjpeg_support.h"
#include "sim/picture.h"
#include "sim/sensor_view.h"
#include "sim/simulated_camera.h"
#include "support/stream_frames.h"

namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-command-line-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Settings go to the test's own registry file, never the user's.
        ::setenv("PCCAM_REGISTRY", (dir_ / "settings.reg").c_str(), 1);
        const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[3]);
        auto encode = [&](const sim::Picture& picture, bool keepTables) {
            sim::EncodeOptions options;
            options.chroma = sim::CameraChromaForm(picture.width, picture.height);
            options.keepTables = keepTables;
            return sim::EncodeCameraFrame(picture, tables, options);
        };
        const auto frame = encode(sim::MakeTestPicture(320, 240), false);
        Write("f.frame", frame);
        Write("small.frame", encode(sim::MakeTestPicture(160, 120), false));
        Write("field.frame",
              encode(sim::SensorView(sim::MakeTestPicture(640, 480), sim::ImageSource::kSaa7111),
                     false));
        Write("photo.jpg", encode(sim::MakeTestPicture(320, 240), true));
        Write("empty.frame", {});
        Write("notjpeg.frame", {'G', 'I', 'F', '8', '9', 'a', 0, 0});
        Write("headless.frame", {0xFF, 0xD8, 0xFF, 0xC0, 0x00});
        Write("cut.frame",
              std::vector<std::uint8_t>(frame.begin(), frame.begin() + frame.size() / 2));
        std::ofstream(dir_ / "plain") << "a file, not a folder";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs pccam in the test's folder; arguments are split at spaces. `environment` is put
    // before the program as the shell takes it (NAME=VALUE ...).
    static Outcome Pccam(const std::string& arguments, const std::string& environment = "",
                         const std::string& program = PCCAM_PROGRAM) {
        const std::string command = "cd '" + dir_.string() + "' && " + environment + " '" +
                                    program + "' " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(dir_ / "stdout.txt"),
                Read(dir_ / "stderr.txt")};
    }

    static std::filesystem::path dir_;
};
std::filesystem::path CommandLine::dir_;

TEST_F(CommandLine, BadInvocationsSayWhatIsWrong) {
    struct Case {
        const char* arguments;
        int code;
        std::vector<const char*> words;
    } cases[] = {
        // Usage errors: the command line alone is wrong.
        {"", 2, {"pccam: a command is required", "decode", "list-formats"}},
        {"bogus", 2, {"'bogus' is not a pccam command", "the commands are demo, decode"}},
        {"help bogus", 2, {"'bogus' is not a pccam command"}},
        {"demo -q 12",
         2,
         {"pccam demo: --quality-index: must be a whole number from 0 to 11, not '12'"}},
        {"decode f.frame -o o.png -f rgb24 --quality-index 12",
         2,
         {"pccam decode: --quality-index: must be a whole number from 0 to 11, not '12'"}},
        {"decode f.frame -o o.png -f rgb24 -q -1", 2, {"--quality-index: must be", "not '-1'"}},
        {"decode", 2, {"pccam decode: missing FRAME, --output and --format", "pccam help decode"}},
        {"decode f.frame --output o.png", 2, {"missing --format"}},
        {"decode f.frame -o o.png -f rgb32", 2, {"--format: must be", "RGB24, not 'rgb32'"}},
        {"decode f.frame -o o.png -f rgb24 --sensor webcam", 2, {"--sensor: must be", "'webcam'"}},
        {"list-formats --sensor webcam", 2, {"pccam list-formats: --sensor: must be"}},
        {"decode f.frame -o o.png -f rgb24 --simd maybe", 2, {"--simd: must be auto, on or off"}},
        {"decode f.frame -o o.png -f rgb24 -s 320x200", 2, {"--size: must be", "not '320x200'"}},
        {"decode f.frame -o o.png -f rgb24 --repeat 0", 2, {"--repeat: must be"}},
        {"decode f.frame -o o.y4m -f rgb24",
         2,
         {"a .y4m file holds I420 or YUY2 frames, not RGB24"}},
        {"decode f.frame -o o.JPG -f i420", 2, {"a .jpg file holds TJPG frames, not I420"}},
        {"decode f.frame -o o -f i420 --output-format gif", 2, {"--output-format: must be"}},
        {"decode small.frame -o o.jpg -f tjpg -s 160x120",
         2,
         {"the camera does not offer TJPG at 160x120"}},
        // A size the frame itself gives is checked as one given with -s.
        {"decode small.frame -o o.jpg -f tjpg", 2, {"160x120", "does not offer TJPG"}},
        {"demo --output-format y4m", 2, {"--output-format: must be png or raw"}},
        {"--version --bogus", 2, {"--version takes no other arguments"}},
        {"stream -f tjpg -s 160x120", 2, {"the camera does not offer TJPG at 160x120"}},
        {"regs -f tjpg -s 160x120", 2, {"the camera does not offer TJPG at 160x120"}},
        {"serve -s 160x120", 2, {"the camera does not offer TJPG at 160x120"}},
        {"stream --device sim:webcam", 2, {"--device: must be sim:KIND"}},
        {"stream --device sim:hei --sensor ov7620", 2, {"excludes"}},
        {"stream -f tjpg -C 3 -o one.jpg", 2, {"'#'", "one-#.jpg", ".mjpeg"}},
        {"stream -f rgb24 -C 2 -o one.png", 2, {"'#'", "one-#.png"}},
        {"list-formats extra", 2, {"not expected: extra"}},
        // Failures while working: files and frames.
        {"decode missing.frame -o o.png -f rgb24", 1, {"cannot read missing.frame: No such file"}},
        {"decode . -o o.png -f rgb24", 1, {"cannot read .: Is a directory"}},
        {"decode f.frame -o nowhere/o.png -f rgb24", 1, {"the folder nowhere does not exist"}},
        {"decode f.frame -o plain/o.png -f rgb24", 1, {"plain is not a folder"}},
        {"decode f.frame -o . -f rgb24", 1, {"cannot write .: it is a folder"}},
        {"decode f.frame -o o.png -f rgb24 -s 640x480",
         1,
         {"f.frame is a 320x240 frame, but --size gives 640x480"}},
        {"decode empty.frame -o o.png -f rgb24",
         1,
         {"empty.frame is empty", "as the camera sends it"}},
        {"decode notjpeg.frame -o o.jpg -f tjpg", 1, {"not a JPEG stream"}},
        {"decode photo.jpg -o o.png -f rgb24", 1, {"its own tables", "image viewer"}},
        {"decode headless.frame -o o.png -f rgb24", 1, {"no whole frame header"}},
        {"decode cut.frame -o o.png -f i420",
         1,
         {"did not decode as a 320x240 frame", "cut short"}},
        {"decode field.frame -o o.png -f i420", 1, {"640x240 field", "--sensor saa7111"}},
        // Published, but the driver refuses the whole camera-control set: not offered.
        {"set --sensor ov7620 pan=10",
         2,
         {"'pan' is not a control this camera lets you set; it has brightness"}},
        {"stream --device usb:1209:0001 --source photo.png",
         2,
         {"--source feeds the simulated camera; it does not go with --device usb:1209:0001"}},
        {"serve --device usb:1209:0001 --source photo.png", 2, {"--source feeds the simulated"}},
        {"v4l2 v4l2-ctl --info", 2, {"'--info' is not an option of pccam v4l2: put -- before"}},
        // The camera options of stream, and what of stream's is the program's to choose.
        {"v4l2 --device usb:1209:0001 --source photo.png -- true",
         2,
         {"--source feeds the simulated camera; it does not go with --device usb:1209:0001"}},
        {"v4l2 -s 640x480 -- true", 2, {"'--size' is the program's choice under pccam v4l2"}},
        {"v4l2 --json -- true", 2, {"'--json' is the program's choice under pccam v4l2"}},
        {"v4l2 --set gamma=1 -- true", 2, {"--set: 'gamma' is not a control; they are"}},
        {"v4l2 --quality 10001 -- true", 2, {"--quality"}},
        {"v4l2 --source missing.png -- true", 1, {"missing.png: No such file"}},
        {"v4l2 -- no-such-program-here", 127, {"no-such-program-here: No such file"}},
        {"run -- true", 2, {"run"}},

    };
    for (const Case& c : cases) {
        const Outcome run = Pccam(c.arguments);
        EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.err;
        for (const char* words : c.words) {
            EXPECT_NE(run.err.find(words), std::string::npos)
                << c.arguments << ": no '" << words << "' in\n"
                << run.err;
        }
        EXPECT_EQ(run.err.find("\n\n"), std::string::npos) << c.arguments;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "o.png"));
}

TEST_F(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    struct Case {
        const char* arguments;
        std::vector<const char*> words;
    } cases[] = {
        {"--version", {"pccam 0."}},
        {"help", {"Commands:", "decode", "list-formats"}},
        {"help decode", {"pccam decode", "--output", "bottom-up", "rows 0 and 11", "160x120"}},
        {"decode --help", {"pccam decode", "-s,--size", "-f,--format", "-q,--quality-index"}},
        {"demo --help", {"-o,--output", "--output-format", "-q,--quality-index"}},
        {"stream --help", {"cropped to the camera's from its centre", "Ctrl-C", "130"}},
        {"serve --help", {"cropped to the camera's from its centre", "0.0.0.0"}},
        {"help v4l2", {"--source", "--quality", "--set", "the program's to ask for"}},
    };
    for (const Case& c : cases) {
        const Outcome run = Pccam(c.arguments);
        EXPECT_EQ(run.code, 0) << c.arguments << "\n" << run.err;
        for (const char* words : c.words) {
            EXPECT_NE(run.out.find(words), std::string::npos)
                << c.arguments << ": no '" << words << "'";
        }
    }
}

// The kind of file follows the ending in any case or the explicit choice; "-" is standard output.
TEST_F(CommandLine, OutputKindFollowsTheEndingOrTheChoice) {
    struct Case {
        const char* arguments;
        const char* file;
        std::string start;
    } cases[] = {
        {"decode f.frame -o up.PNG -f RGB24 --sensor OV7620 --simd OFF", "up.PNG", "\x89PNG"},
        {"decode f.frame -o f.y4m -f yuy2", "f.y4m", "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C422\n"},
        {"decode f.frame -o f.Jpg -f tjpg", "f.Jpg", "\xFF\xD8\xFF\xDB"},
        {"decode f.frame -o f.bin -f rgb555 --output-format png", "f.bin", "\x89PNG"},
        {"decode f.frame -o - -f i420 --output-format y4m", "stdout.txt", "YUV4MPEG2 W320 H240"},
    };
    for (const Case& c : cases) {
        const Outcome run = Pccam(c.arguments);
        ASSERT_EQ(run.code, 0) << c.arguments << "\n" << run.err;
        EXPECT_EQ(Read(dir_ / c.file).substr(0, c.start.size()), c.start) << c.arguments;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));
}

// A photograph seen by each image source, streamed as "TJPG": the .jpg is the photograph the
// right way up (much nearer it than any turn of it); with --as-sent, the way the source sent it.
TEST_F(CommandLine, StreamedJpegFramesOfAPhotographAreUpright) {
    const sim::Picture photo = sim::MakeNaturalScene(320, 240, 7);
    ASSERT_TRUE(
        frame_files::WritePng((dir_ / "photo.png").string(), photo.width, photo.height, photo.rgb));
    const struct {
        const char* sensor;
        bool flip, mirror;  // how the source sends the scene
    } kSources[] = {{"saa7111", false, false},
                    {"ov7620", false, false},
                    {"sanyo", true, false},
                    {"hei", false, true}};
    for (const auto& source : kSources) {
        for (const bool asSent : {false, true}) {
            const std::string name = std::string(source.sensor) + (asSent ? "-sent" : "") + ".jpg";
            const Outcome run = Pccam(std::string("stream --sensor ") + source.sensor +
                                      " -f tjpg -s 320x240 -C 1 --source photo.png -o " + name +
                                      (asSent ? " --as-sent" : ""));
            ASSERT_EQ(run.code, 0) << run.err;
            const std::string bytes = Read(dir_ / name);
            const auto picture = sim::DecodeJpegToRgb(
                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ASSERT_TRUE(picture.has_value()) << name;
            const bool flip = asSent && source.flip, mirror = asSent && source.mirror;
            const double right = testing_support::PictureDistance(*picture, photo, flip, mirror);
            for (const auto& [otherFlip, otherMirror] :
                 {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
                const double wrong = testing_support::PictureDistance(
                    *picture, photo, flip != otherFlip, mirror != otherMirror);
                EXPECT_LT(right * 3, wrong) << name << " is no nearer the photograph than "
                                            << (otherFlip ? "flipped" : "mirrored");
            }
        }
    }
}

}  // namespace

namespace {

// A control set by one run is what the next run finds, and the registry file holds it.
TEST_F(CommandLine, ControlsSetInOneRunAreThereInTheNext) {
    const Outcome set = Pccam("set --sensor hei brightness=150 contrast=2");
    ASSERT_EQ(set.code, 0) << set.err;
    const Outcome listed = Pccam("controls --sensor hei --json");
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("{\"name\":\"brightness\",\"set\":\"procamp\",\"id\":0,\"min\":0,"
                              "\"max\":192,\"step\":193,\"default\":128,\"value\":150,"
                              "\"stored\":true}"),
              std::string::npos)
        << listed.out;
    const std::string file = Read(dir_ / "settings.reg");
    const size_t section = file.find("\\0000\\HEISettings]");
    ASSERT_NE(section, std::string::npos) << file;
    EXPECT_NE(file.find("\"Brightness\"=dword:00000096", section), std::string::npos) << file;
    EXPECT_NE(file.find("\"Contrast\"=dword:00000002", section), std::string::npos) << file;

    // Out of the published range, or not a control: refused before anything is set.
    const Outcome high = Pccam("set --sensor hei brightness=193");
    EXPECT_EQ(high.code, 2);
    EXPECT_NE(high.err.find("brightness takes a whole number from 0 to 192"), std::string::npos)
        << high.err;
    const Outcome unknown = Pccam("set --sensor hei gamma=1");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("'gamma' is not a control"), std::string::npos) << unknown.err;
    EXPECT_NE(Pccam("controls --sensor hei --json").out.find("\"value\":150,"), std::string::npos);
}

// A camera on the bus keeps its settings apart from the simulated camera's: the first time it is
// seen it gets the next camera number, recorded under its instance id (vendor, product and port),
// and its settings live under that number. Run through the camera emulated on usbfs.
TEST_F(CommandLine, AUsbCameraKeepsItsOwnSettings) {
    const std::string emulated = "PCCAM_EMULATED_SENSOR=ov7620";
    ASSERT_EQ(Pccam("set --sensor ov7620 brightness=70").code, 0);
    const Outcome usb =
        Pccam("set --device usb:1209:0001 brightness=90", emulated, PCCAM_EMULATED_PROGRAM);
    ASSERT_EQ(usb.code, 0) << usb.err;
    const std::string file = Read(dir_ / "settings.reg");
    for (const auto& [section, brightness] :
         {std::pair{"\\0000\\OMNI7620Settings]", "\"Brightness\"=dword:00000046"},
          std::pair{"\\0001\\OMNI7620Settings]", "\"Brightness\"=dword:0000005a"}}) {
        const size_t at = file.find(section);
        ASSERT_NE(at, std::string::npos) << section << " in\n" << file;
        EXPECT_EQ(file.find(brightness, at), file.find("\"Brightness\"", at)) << section;
    }
    EXPECT_NE(file.find("Enum\\USB\\VID_1209&PID_0001\\"), std::string::npos) << file;
    EXPECT_NE(file.find("\"CameraNumber\"=dword:00000001"), std::string::npos) << file;
    // Each run finds its own camera's value, and the camera keeps its number.
    const Outcome again =
        Pccam("controls --device usb:1209:0001 --json", emulated, PCCAM_EMULATED_PROGRAM);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("\"value\":90,"), std::string::npos) << again.out;
    EXPECT_NE(Pccam("controls --sensor ov7620 --json").out.find("\"value\":70,"),
              std::string::npos);
    EXPECT_EQ(Read(dir_ / "settings.reg").find("\"CameraNumber\"=dword:00000002"),
              std::string::npos);
}

// A control the driver does not keep for the camera's kind is applied and reported not stored:
// `set` exits 1 naming the ways that do use it, and the values it does keep are saved all the same.
TEST_F(CommandLine, SetSaysWhichValuesTheCameraDoesNotStore) {
    const struct Case {
        const char* sensor;
        const char* stored;     // kept by this kind
        const char* transient;  // applied, not kept
        const char* defaultJson;
    } cases[] = {
        {"saa7111", "brightness=90", "video_input=193", nullptr},
        {"ov7620", "brightness=80", "hue=40",
         "\"name\":\"hue\",\"set\":\"procamp\",\"id\":2,"
         "\"min\":0,\"max\":63,\"step\":4,\"default\":32,"
         "\"value\":32,\"stored\":false}"},
        {"sanyo", "sharpness=3", "hue=40", nullptr},
        {"hei", "hue=7", "tv_audio_mode=3", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensor);
        const std::string sensor = std::string("--sensor ") + c.sensor + " ";
        const Outcome set = Pccam("set " + sensor + c.stored + " " + c.transient);
        EXPECT_EQ(set.code, 1) << set.err;
        EXPECT_NE(set.out.find(std::string(c.stored) + " (stored)\n"), std::string::npos)
            << set.out;
        EXPECT_NE(set.out.find(std::string(c.transient) + " (not stored)\n"), std::string::npos)
            << set.out;
        const std::string name =
            std::string(c.transient).substr(0, std::string(c.transient).find('='));
        EXPECT_NE(set.err.find("this camera does not store " + name +
                               ": it applies only while a stream runs; use 'pccam stream --set " +
                               c.transient + "' or the live view"),
                  std::string::npos)
            << set.err;
        const Outcome listed = Pccam("controls " + sensor + "--json");
        ASSERT_EQ(listed.code, 0) << listed.err;
        const std::string storedName =
            std::string(c.stored).substr(0, std::string(c.stored).find('='));
        const std::string storedValue = std::string(c.stored).substr(storedName.size() + 1);
        const size_t entry = listed.out.find("{\"name\":\"" + storedName + "\"");
        ASSERT_NE(entry, std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("\"value\":" + storedValue + ",\"stored\":true}", entry),
                  std::string::npos)
            << listed.out;
        if (c.defaultJson != nullptr) {
            EXPECT_NE(listed.out.find(c.defaultJson), std::string::npos) << listed.out;
        }
        const Outcome text = Pccam("controls " + sensor);
        EXPECT_NE(text.out.find("(int) not stored : "), std::string::npos) << text.out;
    }
}

// Two runs of `pccam set` at once on the same settings file, each setting other controls: both
// runs' values are there afterwards, whichever saved first. The file already holds the camera's
// settings, as after its first use (two first uses at once both save every setting anew, and the
// later save wins).
TEST_F(CommandLine, TwoSetsAtOnceKeepBothValues) {
    constexpr int kRounds = 8;
    ASSERT_EQ(Pccam("set --sensor hei hue=5").code, 0);
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const int brightness = 100 + 10 * round;
        const int contrast = round % 4;
        const int saturation = 8 - round % 8;
        const std::string runs[2] = {"set --sensor hei brightness=" + std::to_string(brightness),
                                     "set --sensor hei contrast=" + std::to_string(contrast) +
                                         " saturation=" + std::to_string(saturation)};
        // Started one right after the other, in turns, and waited for together.
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            const std::string& arguments = runs[(i + round) % 2];
            const std::string command = "cd '" + dir_.string() + "' && exec '" PCCAM_PROGRAM "' " +
                                        arguments + " >/dev/null 2>set-" + std::to_string(i) +
                                        ".txt";
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                std::_Exit(127);
            }
        }
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << Read(dir_ / ("set-" + std::to_string(i) + ".txt"));
        }
        const Outcome listed = Pccam("controls --sensor hei --json");
        ASSERT_EQ(listed.code, 0) << listed.err;
        for (const auto& [name, value] : {std::pair<std::string, int>{"brightness", brightness},
                                          {"contrast", contrast},
                                          {"saturation", saturation}}) {
            const size_t entry = listed.out.find("{\"name\":\"" + name + "\"");
            ASSERT_NE(entry, std::string::npos) << listed.out;
            const size_t end = listed.out.find('}', entry);
            EXPECT_NE(listed.out.substr(entry, end - entry + 1)
                          .find("\"value\":" + std::to_string(value) + ","),
                      std::string::npos)
                << name << " lost: " << listed.out.substr(entry, end - entry + 1);
        }
    }
}

// A settings file that cannot be written: a command that changed settings says they were not
// saved and fails; one that only reads works on.
TEST_F(CommandLine, SettingsThatCannotBeSavedAreNeverReportedSaved) {
    const std::string unwritable =
        "PCCAM_REGISTRY='" + (dir_ / "plain" / "settings.reg").string() + "'";
    struct Case {
        const char* arguments;
        int code;
        const char* words;
    } cases[] = {
        {"set --sensor ov7620 brightness=80", 1, "pccam set: settings not saved: "},
        {"serve --port 0 --exit-after 1", 1, "pccam serve: settings not saved: "},
        {"controls --sensor ov7620", 0, ""},
        {"list-formats", 0, ""},
    };
    for (const Case& c : cases) {
        const Outcome run = Pccam(c.arguments, unwritable);
        EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out.find("settings saved"), std::string::npos) << c.arguments;
        EXPECT_EQ(run.out.find("brightness=80"), std::string::npos) << c.arguments;
    }
}

// Five runs of `pccam set` at once on a settings file that does not exist yet, each setting its
// own control: every value is there afterwards.
TEST_F(CommandLine, FiveSetsAtOnceOnAMissingFileKeepEveryValue) {
    const std::string registry = (dir_ / "five.reg").string();
    const std::pair<const char*, int> values[] = {
        {"brightness", 77}, {"contrast", 3}, {"saturation", 5}, {"sharpness", 2}, {"hue", 9}};
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::filesystem::remove(registry);
        std::vector<pid_t> children;
        for (const auto& [name, value] : values) {
            const std::string command = "cd '" + dir_.string() + "' && PCCAM_REGISTRY='" +
                                        registry + "' exec '" PCCAM_PROGRAM "' set --sensor hei " +
                                        name + "=" + std::to_string(value) + " >/dev/null 2>&1";
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                std::_Exit(127);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const Outcome listed =
            Pccam("controls --sensor hei --json", "PCCAM_REGISTRY='" + registry + "'");
        ASSERT_EQ(listed.code, 0) << listed.err;
        for (const auto& [name, value] : values) {
            const size_t entry = listed.out.find(std::string("{\"name\":\"") + name + "\"");
            ASSERT_NE(entry, std::string::npos) << listed.out;
            const std::string object =
                listed.out.substr(entry, listed.out.find('}', entry) - entry + 1);
            EXPECT_NE(object.find("\"value\":" + std::to_string(value)), std::string::npos)
                << name << " lost: " << object;
        }
    }
}

// Frames on a pipe: standard output holds the stream and nothing else, so ffprobe reads every
// frame to the end without an error.
TEST_F(CommandLine, AY4mStreamOnAPipeReadsToTheEnd) {
    const std::string command = "cd '" + dir_.string() +
                                "' && '" PCCAM_PROGRAM
                                "' stream -f i420 -C 7 -o - --output-format y4m 2>pipe-err.txt | "
                                "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 - >probe.txt 2>probe-err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << Read(dir_ / "probe-err.txt");
    EXPECT_EQ(Read(dir_ / "probe.txt"), "7\n");
    EXPECT_EQ(Read(dir_ / "probe-err.txt"), "");
    // The summary, on stderr, says where the frames went.
    const std::string summary = Read(dir_ / "pipe-err.txt");
    EXPECT_NE(summary.find("wrote 7 frames to standard output"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("wrote -"), std::string::npos) << summary;
}

TEST_F(CommandLine, RegsShowsTheStreamStartOnTheModel) {
    const Outcome regs = Pccam("regs --sensor ov7620 -f i420 -s 320x240 --json");
    ASSERT_EQ(regs.code, 0) << regs.err;
    for (const char* key : {"{\"sensor\":\"ov7620\",\"format\":\"I420\",\"width\":320,"
                            "\"height\":240,\"alternateSetting\":2,\"rawFrameLength\":115599,"
                            "\"bridge\":[",
                            "\"chips\":{\"0x42\":[", "\"writes\":[["}) {
        EXPECT_NE(regs.out.find(key), std::string::npos) << key << " in " << regs.out;
    }
}

}  // namespace

namespace {

// Every control `pccam controls --json` lists for a sensor, as (name, min, max, value or null).
struct Listed {
    std::string name;
    long min, max;
    std::optional<long> value;
};
std::vector<Listed> ParseControls(const std::string& json) {
    std::vector<Listed> list;
    for (const auto& c : nlohmann::json::parse(json)) {
        list.push_back(
            {c["name"], c["min"], c["max"],
             c["value"].is_null() ? std::nullopt : std::optional<long>(c["value"].get<long>())});
    }
    return list;
}

// On a fresh settings file, nothing is set: no value is ever shown outside its range (the driver
// reads -1 for a setting never made, 255 for a decoder that is not there); such a value is
// "not set" (null), and what `set` offers is what it takes.
TEST_F(CommandLine, ControlsShowNoValueOutsideItsRangeAndSetOffersWhatItTakes) {
    for (const char* sensor : {"saa7111", "ov7620", "sanyo", "hei"}) {
        SCOPED_TRACE(sensor);
        const std::string fresh = "PCCAM_REGISTRY=fresh-" + std::string(sensor) + ".reg";
        const std::string kind = std::string(" --sensor ") + sensor;
        const Outcome json = Pccam("controls --json" + kind, fresh);
        ASSERT_EQ(json.code, 0) << json.err;
        const std::vector<Listed> listed = ParseControls(json.out);
        for (const Listed& c : listed) {
            if (c.value) {
                EXPECT_GE(*c.value, c.min) << c.name;
                EXPECT_LE(*c.value, c.max) << c.name;
            }
        }
        const Outcome text = Pccam("controls" + kind, fresh);
        ASSERT_EQ(text.code, 0) << text.err;
        EXPECT_EQ(text.out.find("value=-1"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("value=255 flags"), std::string::npos) << text.out;

        // The names an unknown control's message offers are exactly those `set` takes: all of them
        // set at once (each to its minimum) are accepted, stored or not.
        const Outcome unknown = Pccam("set nosuch=1" + kind, fresh);
        ASSERT_EQ(unknown.code, 2);
        const size_t has = unknown.err.find("it has ");
        ASSERT_NE(has, std::string::npos) << unknown.err;
        std::string names = unknown.err.substr(has + 7);
        names = names.substr(0, names.find('\n')) + ",";
        std::string assignments;
        for (size_t start = 0, comma; (comma = names.find(',', start)) != std::string::npos;
             start = comma + 2) {
            const std::string name = names.substr(start, comma - start);
            for (const char* camera : {"pan", "tilt", "zoom", "exposure"}) {
                EXPECT_NE(name, camera);
            }
            for (const Listed& c : listed) {
                if (c.name == name) {
                    assignments += " " + name + "=" + std::to_string(c.min);
                }
            }
        }
        ASSERT_FALSE(assignments.empty()) << unknown.err;
        const Outcome set = Pccam("set" + kind + assignments, fresh);
        EXPECT_TRUE(set.code == 0 || set.code == 1) << assignments << "\n" << set.err;
        EXPECT_EQ(set.err.find("does not accept"), std::string::npos) << set.err;
        EXPECT_EQ(set.err.find("refused"), std::string::npos) << set.err;
    }
    // The S-Video switch and the banding filter, never set, and the input of a camera without
    // the video decoder read "not set".
    const Outcome sensor = Pccam("controls --sensor ov7620", "PCCAM_REGISTRY=fresh-again.reg");
    for (const char* name : {"svideo", "banding_filter", "video_input"}) {
        const size_t line = sensor.out.find(std::string(" ") + name + " ");
        ASSERT_NE(line, std::string::npos) << sensor.out;
        EXPECT_NE(sensor.out.substr(line, sensor.out.find('\n', line) - line).find("value=not set"),
                  std::string::npos)
            << sensor.out;
    }
}

// Ctrl-C on a stream stops it as its end would: the frame being written is finished, the stop
// saves the settings (--set among them), the summary says it was stopped, and the exit code is
// 130. A second Ctrl-C ends it at once, with the same code.
TEST_F(CommandLine, CtrlCStopsAStreamAndSavesItsSettings) {
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(std::to_string(signals) + " Ctrl-C");
        const std::filesystem::path registry =
            dir_ / ("ctrl-c-" + std::to_string(signals) + ".reg");
        const std::filesystem::path output = dir_ / ("ctrl-c-" + std::to_string(signals) + ".y4m");
        const std::filesystem::path printed = dir_ / "ctrl-c-out.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("PCCAM_REGISTRY", registry.c_str(), 1);
            const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            execl(PCCAM_PROGRAM, PCCAM_PROGRAM, "stream", "--sensor", "hei", "--realtime", "-C",
                  "100000", "-f", "i420", "-o", output.c_str(), "--set", "brightness=61",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Frames are being written: the stream runs and its --set was made.
        for (int i = 0; i < 300 && (!std::filesystem::exists(output) ||
                                    std::filesystem::file_size(output) < 100000);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_GE(std::filesystem::file_size(output), 100000u);
        for (int i = 0; i < signals; ++i) {
            kill(pid, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 130);
        if (signals == 2) {
            continue;  // no promise of what was done before the second
        }
        const std::string summary = Read(printed);
        EXPECT_NE(summary.find("frames delivered"), std::string::npos) << summary;
        EXPECT_NE(summary.find("stopped after"), std::string::npos) << summary;
        EXPECT_NE(summary.find("of 100000 frames"), std::string::npos) << summary;
        // The y4m file ends on a whole frame: its size is the header and whole frames.
        const std::string y4m = Read(output);
        const size_t header = y4m.find('\n') + 1;
        EXPECT_EQ((y4m.size() - header) % (6 + 320 * 240 * 3 / 2), 0u) << y4m.size();
        const std::string file = Read(registry);
        EXPECT_NE(file.find("\"Brightness\"=dword:0000003d"), std::string::npos) << file;
        const Outcome listed =
            Pccam("controls --sensor hei --json", "PCCAM_REGISTRY='" + registry.string() + "'");
        EXPECT_NE(listed.out.find("\"name\":\"brightness\""), std::string::npos);
        for (const Listed& c : ParseControls(listed.out)) {
            if (c.name == "brightness") {
                EXPECT_EQ(c.value, 61);
            }
        }
    }
}

}  // namespace

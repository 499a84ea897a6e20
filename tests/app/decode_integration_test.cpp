// Camera frames through the whole driver path, as `pccam decode` and a streaming application see
// them: a simulated camera fitted with each image source, the frame as that source would send it,
// decoded and converted by the driver into every format and size.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/decode_command.h"
#include "app/driver_session.h"
#include "app/frame_files.h"
#include "frames/jpeg_table_data.h"
#include "platform/kernel/pool.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/sensor_view.h"

namespace {

using frame_files::Format;

constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};
constexpr int kSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
constexpr unsigned kQualityIndex = 3;

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double squared = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squared += d * d;
    }
    return squared == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * a.size() / squared);
}

std::vector<std::uint8_t> CameraFrame(const sim::Picture& scene, sim::ImageSource source) {
    const sim::Picture view = sim::SensorView(scene, source);
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(view.width, view.height);
    return sim::EncodeCameraFrame(view, sim::TablesFromDqtRow(QualityDqtBlocks[kQualityIndex]), options);
}

struct SensorCase {
    const char* sensor;
    SimdMode simd;
};

class DecodedOutput : public ::testing::TestWithParam<SensorCase> {};

// Every source's frames come out upright and close to the scene in every format: at least 30 dB
// for full frames (the camera's own JPEG coding at quality row 3 costs about that much on this
// picture), 22 dB for the video decoder's 640x480, which has only every other line of the scene.
TEST_P(DecodedOutput, EveryFormatAndSizeShowsTheSceneUpright) {
    const SensorChoice* sensor = FindSensor(GetParam().sensor);
    ASSERT_NE(sensor, nullptr);
    const size_t liveBefore = pool::GetStats().liveBlocks;
    {
        DriverSession session;
        std::string error;
        ASSERT_TRUE(session.Open(*sensor, GetParam().simd, &error)) << error;
        for (Format format : kFormats) {
            for (const auto& size : kSizes) {
                const int width = size[0], height = size[1];
                if (format == Format::kTjpg && width == 160) {
                    continue;
                }
                SCOPED_TRACE(std::string(frame_files::FormatName(format)) + " " + std::to_string(width) + "x" +
                             std::to_string(height));
                ASSERT_TRUE(session.Configure(format, width, height, kQualityIndex, &error)) << error;
                const sim::Picture scene = sim::MakeTestPicture(width, height);
                const auto frame = CameraFrame(scene, sensor->source);
                const auto output = session.ProcessFrame(frame);
                const size_t expected = format == Format::kTjpg
                                            ? frame.size() + kInsertedTableBytes
                                            : frame_files::FrameBytes(format, width, height);
                ASSERT_EQ(output.size(), expected);
                const auto screen = frame_files::FrameToScreenRgb(format, width, height, output.data(), output.size());
                const bool field = sensor->kind == SensorKindSaa7111 && height == 480;
                EXPECT_GE(Psnr(screen, scene.rgb), field ? 22.0 : 30.0);
            }
        }
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Sensors, DecodedOutput,
                         ::testing::Values(SensorCase{"saa7111", SimdMode::kAuto}, SensorCase{"ov7620", SimdMode::kAuto},
                                           SensorCase{"sanyo", SimdMode::kAuto}, SensorCase{"hei", SimdMode::kAuto},
                                           SensorCase{"ov7620", SimdMode::kOff}, SensorCase{"hei", SimdMode::kOff}),
                         [](const auto& info) {
                             return std::string(info.param.sensor) +
                                    (info.param.simd == SimdMode::kOff ? "Plain" : "Auto");
                         });

class DecodeCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / "pccam-decode-test";
        std::filesystem::create_directories(dir_);
        framePath_ = (dir_ / "frame.jpg").string();
        frame_ = CameraFrame(sim::MakeTestPicture(320, 240), sim::ImageSource::kOv7620);
        std::ofstream(framePath_, std::ios::binary)
            .write(reinterpret_cast<const char*>(frame_.data()), static_cast<std::streamsize>(frame_.size()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    DecodeOptions Options(const std::string& out, const std::string& format) {
        DecodeOptions options;
        options.framePath = framePath_;
        options.outputPath = (dir_ / out).string();
        options.size = "320x240";
        options.format = format;
        options.qualityIndex = kQualityIndex;
        return options;
    }

    std::filesystem::path dir_;
    std::string framePath_;
    std::vector<std::uint8_t> frame_;
};

TEST_F(DecodeCommand, WritesExactlyTheBytesTheDriverReturns) {
    for (auto [format, bytes] : {std::pair{"i420", 115200u}, std::pair{"RGB24", 230400u}, std::pair{"yuy2", 153600u}}) {
        DecodeOptions options = Options("out.bin", format);
        options.repeat = 2;
        ASSERT_EQ(RunDecode(options), 0) << format;
        EXPECT_EQ(std::filesystem::file_size(options.outputPath), bytes) << format;
    }
    DecodeOptions tjpg = Options("out.jpg", "TJPG");
    ASSERT_EQ(RunDecode(tjpg), 0);
    EXPECT_EQ(std::filesystem::file_size(tjpg.outputPath), frame_.size() + 570);
}

TEST_F(DecodeCommand, PngShowsThePicture) {
    DecodeOptions options = Options("out.png", "rgb555");
    options.simd = "off";
    ASSERT_EQ(RunDecode(options), 0);
    std::ifstream png(options.outputPath, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

TEST_F(DecodeCommand, RefusesBadArgumentsAndFramesThatDoNotDecode) {
    struct Case {
        const char* name;
        void (*change)(DecodeOptions&);
    } cases[] = {
        {"size", [](DecodeOptions& o) { o.size = "320x200"; }},
        {"format", [](DecodeOptions& o) { o.format = "RGB32"; }},
        {"tjpg160", [](DecodeOptions& o) { o.size = "160x120"; o.format = "TJPG"; }},
        {"sensor", [](DecodeOptions& o) { o.sensor = "webcam"; }},
        {"quality", [](DecodeOptions& o) { o.qualityIndex = 12; }},
        {"simd", [](DecodeOptions& o) { o.simd = "maybe"; }},
        {"repeat", [](DecodeOptions& o) { o.repeat = 0; }},
        {"missing", [](DecodeOptions& o) { o.framePath += ".missing"; }},
        {"tooLarge", [](DecodeOptions& o) { o.size = "176x144"; }},  // planes overflow the buffer
    };
    for (const Case& c : cases) {
        DecodeOptions options = Options("out.bin", "I420");
        c.change(options);
        EXPECT_NE(RunDecode(options), 0) << c.name;
    }
    // A frame that carries its own tables is not one the camera sends.
    sim::EncodeOptions withTables;
    withTables.keepTables = true;
    const auto complete = sim::EncodeCameraFrame(sim::MakeTestPicture(320, 240),
                                                 sim::TablesFromDqtRow(QualityDqtBlocks[kQualityIndex]), withTables);
    std::ofstream(framePath_, std::ios::binary)
        .write(reinterpret_cast<const char*>(complete.data()), static_cast<std::streamsize>(complete.size()));
    EXPECT_NE(RunDecode(Options("out.bin", "I420")), 0);
}

}  // namespace

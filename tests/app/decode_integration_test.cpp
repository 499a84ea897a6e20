// Camera frames through the whole driver path, as `pccam decode` and a streaming application see
// them: a simulated camera fitted with each image source, the frame as that source would send it,
// decoded and converted by the driver into every format and size.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/camera/driver_session.h"
#include "app/commands/decode_command.h"
#include "app/files/frame_files.h"
#include "app/files/jpeg_orientation.h"
#include "frames/decoded_output.h"
#include "frames/jpeg_table_data.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/kernel/pool.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/sensor_view.h"
#include "support/jpeg_decoding.h"
#include "support/stream_frames.h"

namespace {

using frame_files::Format;

constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};
constexpr int kSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
constexpr unsigned kQualityIndex = 3;

using testing_support::Psnr;

// What the driver shows for a scene: the camera codes the scene's RGB as full-range YCbCr (the
// JPEG convention) and the driver's colour conversion reads the samples with the video-range
// equations, so the picture on screen is the scene with its levels stretched.
std::vector<std::uint8_t> ExpectedScreen(const sim::Picture& scene) {
    std::vector<std::uint8_t> out(scene.rgb.size());
    for (size_t i = 0; i < scene.rgb.size(); i += 3) {
        const double r = scene.rgb[i], g = scene.rgb[i + 1], b = scene.rgb[i + 2];
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        const double cb = -0.168736 * r - 0.331264 * g + 0.5 * b;
        const double cr = 0.5 * r - 0.418688 * g - 0.081312 * b;
        const double rgb[3] = {1.164 * (y - 16) + 1.596 * cr,
                               1.164 * (y - 16) - 0.813 * cr - 0.391 * cb,
                               1.164 * (y - 16) + 2.018 * cb};
        for (int c = 0; c < 3; ++c) {
            out[i + c] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[c], 0.0, 255.0)));
        }
    }
    return out;
}

std::vector<std::uint8_t> CameraFrame(const sim::Picture& scene, sim::ImageSource source) {
    const sim::Picture view = sim::SensorView(scene, source);
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(view.width, view.height);
    return sim::EncodeCameraFrame(view, sim::TablesFromDqtRow(QualityDqtBlocks[kQualityIndex]),
                                  options);
}

struct SensorCase {
    const char* sensor;
    SimdMode simd;
};

class DecodedOutput : public ::testing::TestWithParam<SensorCase> {};

// Every source's frames come out upright and close to the scene in every format ("TJPG" as pccam
// shows it: turned, its levels stretched, a field's lines doubled). Bounds, measured
// against the stretched scene: 28 dB (the camera's JPEG coding at quality row 3 and its 4:2:0
// chroma; 4:2:2 frames lose every other chroma row in I420); 25 dB for RGB555, whose five-bit
// levels cost some 3 dB more and whose table path also cuts its inputs to five bits; 24 dB for
// the video decoder's 640x480, which has only every other line of the scene.
constexpr double kMinimumPsnr = 28.0;
constexpr double kMinimumRgb555Psnr = 25.0;
constexpr double kMinimumFieldPsnr = 24.0;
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
                SCOPED_TRACE(std::string(frame_files::FormatName(format)) + " " +
                             std::to_string(width) + "x" + std::to_string(height));
                ASSERT_TRUE(session.Configure(format, width, height, kQualityIndex, &error))
                    << error;
                const sim::Picture scene = testing_support::MakeNaturalPicture(width, height);
                const auto frame = CameraFrame(scene, sensor->source);
                const auto output = session.ProcessFrame(frame);
                const size_t expected = format == Format::kTjpg
                                            ? frame.size() + kInsertedTableBytes
                                            : frame_files::FrameBytes(format, width, height);
                ASSERT_EQ(output.size(), expected);
                std::vector<std::uint8_t> shown = output;
                if (format == Format::kTjpg) {
                    // The pass-through delivers the frame as the source sent it; pccam's pictures
                    // of it are upright, full range and full height, as the decoded formats are.
                    const sim::Picture view = sim::SensorView(scene, sensor->source);
                    const auto asSent = frame_files::FrameToScreenRgb(
                        format, view.width, view.height, output.data(), output.size());
                    EXPECT_GE(Psnr(asSent, ExpectedScreen(view)), kMinimumPsnr);
                    std::string turnError;
                    ASSERT_TRUE(jpeg_orientation::Apply(jpeg_orientation::TurnFor(sensor->kind),
                                                        output.data(), output.size(), &shown,
                                                        &turnError))
                        << turnError;
                }
                const auto screen = frame_files::FrameToScreenRgb(format, width, height,
                                                                  shown.data(), shown.size());
                const bool field = sensor->kind == SensorKindSaa7111 && height == 480;
                const double bound = field                       ? kMinimumFieldPsnr
                                     : format == Format::kRgb555 ? kMinimumRgb555Psnr
                                                                 : kMinimumPsnr;
                EXPECT_GE(Psnr(screen, ExpectedScreen(scene)), bound);
            }
        }
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, DecodedOutput,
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
        // Each test has its own folder: ctest runs them in parallel.
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-decode-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        framePath_ = (dir_ / "frame.jpg").string();
        frame_ = CameraFrame(sim::MakeTestPicture(320, 240), sim::ImageSource::kOv7620);
        std::ofstream(framePath_, std::ios::binary)
            .write(reinterpret_cast<const char*>(frame_.data()),
                   static_cast<std::streamsize>(frame_.size()));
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

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// The bytes the driver returns for a frame, taken straight from a session.
std::vector<std::uint8_t> DriverBytes(const char* sensor, Format format, int width, int height,
                                      const std::vector<std::uint8_t>& frame) {
    DriverSession session;
    std::string error;
    EXPECT_TRUE(session.Open(*FindSensor(sensor), SimdMode::kAuto, &error)) << error;
    EXPECT_TRUE(session.Configure(format, width, height, kQualityIndex, &error)) << error;
    return session.ProcessFrame(frame);
}

// With --size or without it (the frame's own size), the file holds exactly what the driver
// returned; the video decoder's 640x240 field is its 640x480 frame.
TEST_F(DecodeCommand, WritesExactlyTheBytesTheDriverReturns) {
    struct Case {
        const char* format;
        const char* size;
        size_t bytes;
    } cases[] = {{"i420", "320x240", 115200u},
                 {"RGB24", "", 230400u},
                 {"yuy2", "320x240", 153600u},
                 {"TJPG", "", frame_.size() + 570}};
    for (const Case& c : cases) {
        DecodeOptions options = Options("out.bin", c.format);
        options.size = c.size;
        options.repeat = 2;
        ASSERT_EQ(RunDecode(options), 0) << c.format;
        Format format;
        ASSERT_TRUE(frame_files::ParseFormat(c.format, &format));
        const auto written = ReadAll(options.outputPath);
        EXPECT_EQ(written.size(), c.bytes) << c.format;
        EXPECT_EQ(written, DriverBytes("ov7620", format, 320, 240, frame_)) << c.format;
    }

    const auto field = CameraFrame(sim::MakeTestPicture(640, 480), sim::ImageSource::kSaa7111);
    std::ofstream(framePath_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(field.data()),
               static_cast<std::streamsize>(field.size()));
    for (const char* size : {"640x480", ""}) {
        DecodeOptions options = Options("field.bin", "I420");
        options.size = size;
        options.sensor = "saa7111";
        ASSERT_EQ(RunDecode(options), 0) << size;
        EXPECT_EQ(ReadAll(options.outputPath),
                  DriverBytes("saa7111", Format::kI420, 640, 480, field));
    }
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
    // Options that cannot work exit 2, files and frames that cannot be taken exit 1.
    struct Case {
        const char* name;
        void (*change)(DecodeOptions&);
        int code;
    } cases[] = {
        {"size", [](DecodeOptions& o) { o.size = "320x200"; }, 2},
        {"format", [](DecodeOptions& o) { o.format = "RGB32"; }, 2},
        {"tjpg160",
         [](DecodeOptions& o) {
             o.size = "160x120";
             o.format = "TJPG";
         },
         2},
        {"sensor", [](DecodeOptions& o) { o.sensor = "webcam"; }, 2},
        {"quality", [](DecodeOptions& o) { o.qualityIndex = 12; }, 2},
        {"simd", [](DecodeOptions& o) { o.simd = "maybe"; }, 2},
        {"repeat", [](DecodeOptions& o) { o.repeat = 0; }, 2},
        {"missing", [](DecodeOptions& o) { o.framePath += ".missing"; }, 1},
        {"tooLarge", [](DecodeOptions& o) { o.size = "176x144"; }, 1},  // not the frame's size
    };
    for (const Case& c : cases) {
        DecodeOptions options = Options("out.bin", "I420");
        c.change(options);
        EXPECT_EQ(RunDecode(options), c.code) << c.name;
    }
    // An empty frame file is a frame that does not decode.
    std::ofstream(framePath_, std::ios::binary | std::ios::trunc).close();
    EXPECT_EQ(RunDecode(Options("out.bin", "I420")), 1);
    EXPECT_EQ(RunDecode(Options("out.jpg", "TJPG")), 1);
    // A frame that carries its own tables is not one the camera sends.
    sim::EncodeOptions withTables;
    withTables.keepTables = true;
    const auto complete =
        sim::EncodeCameraFrame(sim::MakeTestPicture(320, 240),
                               sim::TablesFromDqtRow(QualityDqtBlocks[kQualityIndex]), withTables);
    std::ofstream(framePath_, std::ios::binary)
        .write(reinterpret_cast<const char*>(complete.data()),
               static_cast<std::streamsize>(complete.size()));
    EXPECT_EQ(RunDecode(Options("out.bin", "I420")), 1);
}

// A session reused frame after frame (as `decode --repeat` uses it) gives for each frame what a
// fresh session gives: nothing a frame or its conversion leaves in the raw frame reaches the next,
// not even a frame without its end marker, which the decoder reads past.
TEST(DriverSessionReuse, EachFrameAsOnAFreshSession) {
    for (const char* name : {"saa7111", "ov7620"}) {
        SCOPED_TRACE(name);
        const SensorChoice* sensor = FindSensor(name);
        const auto whole =
            CameraFrame(testing_support::MakeNaturalPicture(640, 480), sensor->source);
        const std::vector<std::uint8_t> withoutEnd(whole.begin(), whole.end() - 2);
        const std::vector<std::uint8_t> half(whole.begin(),
                                             whole.begin() + static_cast<long>(whole.size() / 2));
        std::string error;
        for (Format format : {Format::kI420, Format::kRgb24}) {
            DriverSession reused;
            ASSERT_TRUE(reused.Open(*sensor, SimdMode::kAuto, &error) &&
                        reused.Configure(format, 640, 480, kQualityIndex, &error))
                << error;
            for (const auto* frame : {&whole, &withoutEnd, &half, &whole, &withoutEnd}) {
                size_t length = 0;
                const std::uint8_t* kept = reused.ProcessFrameKept(*frame, &length);
                const std::vector<std::uint8_t> got(kept, kept + length);
                DriverSession fresh;
                ASSERT_TRUE(fresh.Open(*sensor, SimdMode::kAuto, &error) &&
                            fresh.Configure(format, 640, 480, kQualityIndex, &error))
                    << error;
                EXPECT_TRUE(got == fresh.ProcessFrame(*frame)) << frame->size() << " bytes";
            }
        }
    }
}

// Where the I420 frame is the decoded planes as they lie, the decoder writes into the frame
// buffer itself: byte for byte what decoding into the decode buffer and copying gives, also at
// 352 wide (inserted rows smoothed) and with the SIMD and the plain transforms; a frame buffer one
// byte short still gives no frame.
TEST(I420InPlace, EqualsDecodingAndCopying) {
    const SensorChoice* sensor = FindSensor("ov7620");
    for (SimdMode simd : {SimdMode::kAuto, SimdMode::kOff}) {
        for (const auto& size : kSizes) {
            const int width = size[0], height = size[1];
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            DriverSession session;
            std::string error;
            ASSERT_TRUE(session.Open(*sensor, simd, &error) &&
                        session.Configure(Format::kI420, width, height, kQualityIndex, &error))
                << error;
            DeviceContext* device = session.Context();
            const auto frame =
                CameraFrame(testing_support::MakeNaturalPicture(width, height), sensor->source);
            std::vector<UCHAR> raw(session.RawFrameLength());
            std::copy(frame.begin(), frame.end(), raw.begin());
            const ULONG bytes =
                static_cast<ULONG>(frame_files::FrameBytes(Format::kI420, width, height));
            std::vector<UCHAR> inPlace(bytes, 0xEE);
            ASSERT_EQ(ProduceDecodedFrame(device, raw.data(), static_cast<ULONG>(frame.size()),
                                          inPlace.data(), bytes),
                      bytes);
            std::vector<UCHAR> copied(bytes, 0x11);
            ASSERT_NE(DecodeJpegFrame(device->decoder, raw.data(), static_cast<ULONG>(frame.size()),
                                      device->decodeBuffer, device->decodeBufferSize, nullptr),
                      0u);
            ASSERT_EQ(ConvertDecodedFrame(device, raw.data(), static_cast<ULONG>(raw.size()),
                                          copied.data(), bytes),
                      bytes);
            EXPECT_TRUE(inPlace == copied);
            std::vector<UCHAR> shortBuffer(bytes - 1, 0xEE);
            EXPECT_EQ(ProduceDecodedFrame(device, raw.data(), static_cast<ULONG>(frame.size()),
                                          shortBuffer.data(), bytes - 1),
                      0u);
        }
    }
}

}  // namespace

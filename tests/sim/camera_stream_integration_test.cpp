// The simulated camera's isochronous stream, with the bridge programmed by the driver's own stream
// start: frames reassembled from packets, completed with the driver's tables and decoded by
// libjpeg-turbo, compared with the scene as each image source sees it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "frames/jpeg_table_data.h"
#include "platform/ks/ks_guids.h"
#include "settings/apply_settings.h"
#include "settings/picture_controls.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"
#include "sim/scene_source.h"
#include "sim/sensor_view.h"
#include "support/jpeg_decoding.h"
#include "support/reference_jpeg.h"
#include "support/sim_camera.h"
#include "support/stream_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ImageSource;
using testing_support::SimCamera;
using testing_support::SourceName;

// The driver's default compression quality selects this row.
constexpr ULONG kDefaultQualityRow = 3;

struct Packet {
    LONG status;
    Bytes data;
};

std::vector<Packet> ReadPackets(sim::SimulatedCamera& usb, unsigned count) {
    std::vector<Packet> out;
    constexpr ULONG kBatch = 16;
    Bytes buffer(kBatch * 1023);
    USBD_ISO_PACKET_DESCRIPTOR packets[kBatch];
    while (out.size() < count) {
        ULONG read = 0;
        const ULONG batch = std::min<ULONG>(kBatch, count - static_cast<ULONG>(out.size()));
        const NTSTATUS status = usb.ReadIsochronousPackets(
            buffer.data(), static_cast<ULONG>(buffer.size()), packets, batch, &read);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS || read == 0) {
            break;
        }
        for (ULONG i = 0; i < read; ++i) {
            const auto* at = buffer.data() + packets[i].Offset;
            out.push_back({packets[i].Status, Bytes(at, at + packets[i].Length)});
        }
    }
    return out;
}

// As the driver cuts the stream: a frame runs from a packet beginning FF D8 to the next such
// packet; a packet with error status adds nothing. The last frame is open and left out.
std::vector<Bytes> AssembleFrames(const std::vector<Packet>& packets) {
    std::vector<Bytes> frames;
    bool open = false;
    for (const Packet& p : packets) {
        if (p.status < 0) {
            continue;
        }
        if (p.data.size() >= 2 && p.data[0] == 0xFF && p.data[1] == 0xD8) {
            frames.emplace_back();
            open = true;
        }
        if (open) {
            frames.back().insert(frames.back().end(), p.data.begin(), p.data.end());
        }
    }
    if (open) {
        frames.pop_back();
    }
    return frames;
}

std::vector<Bytes> ReadFrames(sim::SimulatedCamera& usb, size_t count) {
    std::vector<Bytes> frames;
    for (int tries = 0; tries < 8 && frames.size() < count; ++tries) {
        auto more = AssembleFrames(ReadPackets(usb, 400));
        frames.insert(frames.end(), more.begin(), more.end());
    }
    return frames;
}

struct Planes {
    int width = 0, height = 0;
    int chromaWidth = 0, chromaHeight = 0;
    Bytes y, cb, cr;
};

// The camera's frame as the driver completes it, decoded to its planes by libjpeg-turbo.
std::optional<Planes> Decode(const Bytes& frame, ULONG row, int width, int height,
                             sim::ChromaForm chroma) {
    const auto raw = testing_support::DecodeRawPlanes(testing_support::CompleteFrame(frame, row));
    Planes p;
    p.width = width;
    p.height = height;
    p.chromaWidth = width / 2;
    p.chromaHeight = chroma == sim::ChromaForm::k420 ? height / 2 : height;
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chromaBytes = static_cast<size_t>(p.chromaWidth) * p.chromaHeight;
    if (!raw || raw->size() != luma + 2 * chromaBytes) {
        return std::nullopt;
    }
    p.y.assign(raw->begin(), raw->begin() + static_cast<long>(luma));
    p.cb.assign(raw->begin() + static_cast<long>(luma),
                raw->begin() + static_cast<long>(luma + chromaBytes));
    p.cr.assign(raw->begin() + static_cast<long>(luma + chromaBytes), raw->end());
    return p;
}

// The planes of a video-level YCbCr picture, chroma averaged over each sampled block.
Planes PlanesOf(const sim::Picture& ycc, sim::ChromaForm chroma) {
    Planes p;
    p.width = ycc.width;
    p.height = ycc.height;
    p.chromaWidth = ycc.width / 2;
    const int rowsPerSample = chroma == sim::ChromaForm::k420 ? 2 : 1;
    p.chromaHeight = ycc.height / rowsPerSample;
    for (int y = 0; y < ycc.height; ++y) {
        for (int x = 0; x < ycc.width; ++x) {
            p.y.push_back(ycc.Pixel(x, y)[0]);
        }
    }
    for (int cy = 0; cy < p.chromaHeight; ++cy) {
        for (int cx = 0; cx < p.chromaWidth; ++cx) {
            int cb = 0, cr = 0;
            for (int dy = 0; dy < rowsPerSample; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    cb += ycc.Pixel(2 * cx + dx, cy * rowsPerSample + dy)[1];
                    cr += ycc.Pixel(2 * cx + dx, cy * rowsPerSample + dy)[2];
                }
            }
            const int n = 2 * rowsPerSample;
            p.cb.push_back(static_cast<std::uint8_t>((cb + n / 2) / n));
            p.cr.push_back(static_cast<std::uint8_t>((cr + n / 2) / n));
        }
    }
    return p;
}

using testing_support::Psnr;

double Mean(const Bytes& v) {
    double sum = 0.0;
    for (auto s : v) {
        sum += s;
    }
    return v.empty() ? 0.0 : sum / v.size();
}

double MeanDistanceFrom128(const Bytes& v) {
    double sum = 0.0;
    for (auto s : v) {
        sum += std::abs(s - 128.0);
    }
    return v.empty() ? 0.0 : sum / v.size();
}

double Spread(const Bytes& v) {
    const double mean = Mean(v);
    double sum = 0.0;
    for (auto s : v) {
        sum += (s - mean) * (s - mean);
    }
    return v.empty() ? 0.0 : std::sqrt(sum / v.size());
}

// The frame a source sends of the moving scene's frame n at a driver frame size: the scene at
// the captured rows as the source sees it, at video levels, with 288-row frames stretched from
// 240 captured rows by the bridge's scaler (scale register 0x800D: 64 rows in, 77 out).
sim::Picture ExpectedFrame(ImageSource source, std::uint64_t n, int width, int height) {
    const bool field = source == ImageSource::kSaa7111 && height == 480;
    const int captured = height == 288 ? 240 : height;
    const sim::Picture seen = sim::SensorView(sim::MakeMovingScene(n, width, captured), source);
    sim::Picture ycc = sim::RgbToVideoYcbcr(seen);
    if (height != 288 || field) {
        return ycc;
    }
    sim::Picture stretched{width, height, Bytes(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        const int from = std::min(y * 64 / 77, captured - 1);
        std::copy_n(ycc.Pixel(0, from), width * 3, stretched.Pixel(0, y));
    }
    return stretched;
}

struct Streaming {
    Streaming(ImageSource source, int width, int height) : camera(source) {
        stream = camera.Open(0, MEDIASUBTYPE_I420, width, height);
        EXPECT_NE(stream, nullptr);
        if (stream != nullptr) {
            camera.Run(stream);
        }
    }
    sim::SimulatedCamera& Usb() { return camera.Usb(); }
    DeviceContext* Context() { return camera.Context(); }

    SimCamera camera;
    HW_STREAM_OBJECT* stream = nullptr;
};

class StreamedFrames : public ::testing::TestWithParam<ImageSource> {};

// Every size and chroma form: the frame's geometry follows the capture registers, it decodes
// with the driver's tables, and it shows the scene as the source sees it (upside down, mirrored
// or one field) at the driver's default picture controls. 30 dB: quality row 3 on a scene of
// hard edges and small digits.
TEST_P(StreamedFrames, DecodeToTheSceneAsTheSourceSeesIt) {
    constexpr int kSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
    for (const auto& size : kSizes) {
        const int width = size[0], height = size[1];
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Streaming s(GetParam(), width, height);
        const auto frames = ReadFrames(s.Usb(), 1);
        ASSERT_FALSE(frames.empty());
        const std::uint64_t n = 0;  // a new camera's first frame
        const bool field = GetParam() == ImageSource::kSaa7111 && height == 480;
        const int codedHeight = field ? 240 : height;
        const auto chroma = width == 160 ? sim::ChromaForm::k422 : sim::ChromaForm::k420;
        const auto decoded = Decode(frames[0], kDefaultQualityRow, width, codedHeight, chroma);
        ASSERT_TRUE(decoded.has_value());
        const Planes expected = PlanesOf(ExpectedFrame(GetParam(), n, width, height), chroma);
        EXPECT_GE(Psnr(decoded->y, expected.y), 30.0);
        EXPECT_GE(Psnr(decoded->cb, expected.cb), 30.0);
        EXPECT_GE(Psnr(decoded->cr, expected.cr), 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamedFrames,
                         ::testing::Values(ImageSource::kSaa7111, ImageSource::kOv7620,
                                           ImageSource::kSanyo, ImageSource::kHei),
                         [](const auto& info) { return std::string(SourceName(info.param)); });

TEST(CameraStream, FramesCarryVideoLevelsAndTheSceneMoves) {
    Streaming s(ImageSource::kOv7620, 320, 240);
    const auto frames = ReadFrames(s.Usb(), 2);
    ASSERT_GE(frames.size(), 2u);
    const auto first = Decode(frames[0], kDefaultQualityRow, 320, 240, sim::ChromaForm::k420);
    const auto second = Decode(frames[1], kDefaultQualityRow, 320, 240, sim::ChromaForm::k420);
    ASSERT_TRUE(first && second);
    // The scene spans black to white: coded at 16 to 235, never near 0 or 255.
    Bytes sorted = first->y;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 200], 16, 8);
    EXPECT_NEAR(sorted[sorted.size() - 1 - sorted.size() / 200], 235, 8);
    EXPECT_LT(Psnr(first->y, second->y), 35.0);  // the block moved, the counter changed
}

TEST(CameraStream, PacketsFollowTheSelectedSettingAndTheBusClock) {
    SimCamera camera(ImageSource::kOv7620);
    camera.Usb().GrantBandwidth(700);  // settings 8 to 16 fit: 639 bytes is the largest
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 640, 480);
    ASSERT_NE(stream, nullptr);
    camera.Run(stream);
    ASSERT_EQ(camera.Usb().AlternateSetting(), 8u);
    const std::uint64_t before = camera.Usb().BusTimeMs();
    const auto packets = ReadPackets(camera.Usb(), 320);
    EXPECT_EQ(camera.Usb().BusTimeMs() - before, packets.size());
    size_t largest = 0, starts = 0;
    for (const Packet& p : packets) {
        largest = std::max(largest, p.data.size());
        starts += p.data.size() >= 2 && p.data[0] == 0xFF && p.data[1] == 0xD8;
    }
    EXPECT_EQ(largest, sim::PacketSizeOfAlternateSetting(8));
    // About one frame per frame interval when the frames fit in it, never more.
    EXPECT_GE(starts, 2u);
    EXPECT_LE(starts, packets.size() / sim::kFrameIntervalMs + 1);
    EXPECT_EQ(AssembleFrames(packets).size() + 1, starts);  // the last one is still open
}

TEST(CameraStream, CaptureOffSendsEmptyPacketsAndEndsTheFrameInProgress) {
    Streaming s(ImageSource::kOv7620, 640, 480);
    const auto started = ReadPackets(s.Usb(), 3);
    ASSERT_EQ(started[0].data.size(), 1023u);
    ASSERT_EQ(started[0].data[1], 0xD8);
    ASSERT_EQ(s.camera.SetState(s.stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (const Packet& p : ReadPackets(s.Usb(), 200)) {
        ASSERT_EQ(p.status, 0);
        ASSERT_TRUE(p.data.empty());
    }
    // Capture back on: a whole new frame, not the rest of the old one.
    ASSERT_EQ(s.camera.SetState(s.stream, KSSTATE_RUN), STATUS_SUCCESS);
    const auto after = ReadPackets(s.Usb(), 1);
    ASSERT_EQ(after[0].data.size(), 1023u);
    EXPECT_EQ(after[0].data[1], 0xD8);
    // Stopped, the streaming interface is back at setting 0 and reads fail.
    s.camera.StopFromRun(s.stream);
    UCHAR buffer[1023];
    USBD_ISO_PACKET_DESCRIPTOR packet;
    ULONG read = 7;
    EXPECT_LT(s.Usb().ReadIsochronousPackets(buffer, sizeof(buffer), &packet, 1, &read), 0);
    EXPECT_EQ(read, 0u);
}

TEST(CameraStream, QualityChangeShowsInTheNextFrame) {
    Streaming s(ImageSource::kOv7620, 320, 240);
    const auto before = ReadFrames(s.Usb(), 1);
    ASSERT_FALSE(before.empty());
    s.Context()->settings->compressionQuality = 10000;  // row 4: the finest tables
    ApplyCompressionQuality(s.Context());
    const std::uint64_t n = s.Usb().FramesStarted();  // the frame in progress was cut off
    const auto after = ReadFrames(s.Usb(), 1);
    ASSERT_FALSE(after.empty());
    const Planes expected =
        PlanesOf(ExpectedFrame(ImageSource::kOv7620, n, 320, 240), sim::ChromaForm::k420);
    const auto right = Decode(after[0], 4, 320, 240, sim::ChromaForm::k420);
    const auto stale = Decode(after[0], kDefaultQualityRow, 320, 240, sim::ChromaForm::k420);
    ASSERT_TRUE(right && stale);
    EXPECT_GE(Psnr(right->y, expected.y), 32.0);
    EXPECT_LT(Psnr(stale->y, expected.y), Psnr(right->y, expected.y) - 6.0);
    EXPECT_GT(after[0].size(), before[0].size());
}

TEST(CameraStream, FaultsOnDemand) {
    struct Case {
        const char* name;
        std::function<void(sim::SimulatedCamera&)> inject;
        unsigned errorPackets;
        bool firstFrameDecodes;
    } cases[] = {
        {"failed packets", [](auto& usb) { usb.FailPackets(2); }, 2, false},
        {"dropped packets", [](auto& usb) { usb.DropPackets(2); }, 0, false},
        {"corrupted packets", [](auto& usb) { usb.CorruptPackets(3); }, 0, false},
        {"stall", [](auto& usb) { usb.StallStream(100); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Streaming s(ImageSource::kOv7620, 320, 240);
        auto packets = ReadPackets(s.Usb(), 1);  // the first frame has started
        c.inject(s.Usb());
        const auto rest = ReadPackets(s.Usb(), 400);
        packets.insert(packets.end(), rest.begin(), rest.end());
        unsigned errors = 0;
        for (const Packet& p : packets) {
            errors += p.status == sim::kUsbdStatusCrcError && p.data.empty();
        }
        EXPECT_EQ(errors, c.errorPackets);
        const auto frames = AssembleFrames(packets);
        ASSERT_GE(frames.size(), 2u);
        const auto decoded = [&](const Bytes& f) {
            const auto p = Decode(f, kDefaultQualityRow, 320, 240, sim::ChromaForm::k420);
            return p.has_value() &&
                   Psnr(p->y, PlanesOf(ExpectedFrame(ImageSource::kOv7620, 0, 320, 240),
                                       sim::ChromaForm::k420)
                                  .y) >= 30.0;
        };
        EXPECT_EQ(decoded(frames[0]), c.firstFrameDecodes);
        const auto next = Decode(frames[1], kDefaultQualityRow, 320, 240, sim::ChromaForm::k420);
        EXPECT_TRUE(next.has_value());  // the fault is over
    }
    {
        SCOPED_TRACE("stall without packets");
        Streaming s(ImageSource::kOv7620, 320, 240);
        s.Usb().StallStream(48, sim::StallKind::kNoPackets);
        const std::uint64_t start = s.Usb().BusTimeMs();
        Bytes buffer(16 * 1023);
        USBD_ISO_PACKET_DESCRIPTOR packets[16];
        ULONG read = 99;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.Usb().ReadIsochronousPackets(buffer.data(), 16 * 1023, packets, 16, &read),
                      STATUS_SUCCESS);
            EXPECT_EQ(read, 0u);
        }
        EXPECT_EQ(s.Usb().BusTimeMs() - start, 48u);
        EXPECT_EQ(ReadPackets(s.Usb(), 1)[0].data[1], 0xD8);
    }
    {
        SCOPED_TRACE("unplugged");
        Streaming s(ImageSource::kOv7620, 320, 240);
        s.Usb().Unplug();
        Bytes buffer(1023);
        USBD_ISO_PACKET_DESCRIPTOR packet;
        ULONG read = 99;
        EXPECT_EQ(s.Usb().ReadIsochronousPackets(buffer.data(), 1023, &packet, 1, &read),
                  STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(read, 0u);
        USHORT word = 0;
        ULONG length = 2;
        EXPECT_EQ(s.Usb().ControlTransfer(true, 1, 0, 22, &word, &length),
                  STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(length, 0u);
        USHORT packetSize = 0;
        EXPECT_LT(s.Usb().SelectAlternateSetting(0, 2, &packetSize), 0);
    }
}

// Each source's controls, set as the property path sets them, move the streamed picture the way
// the control says. The HEI colour matrix at saturation 0 is the identity, which leaves the
// sensor's own (weaker) colour rather than grey.
TEST(CameraStream, PictureControlsMoveThePicture) {
    struct Case {
        ImageSource source;
        LONG brightest;
        LONG defaultBrightness;
        double flatRatio;  // luma spread left at contrast 0, relative to the default
        double greyRatio;  // chroma left at saturation 0, relative to the default
    } cases[] = {
        {ImageSource::kSaa7111, 255, 128, 0.1, 0.05},
        {ImageSource::kOv7620, 255, 102, 0.6, 0.05},
        {ImageSource::kSanyo, 127, 18, 0.6, 0.05},
        {ImageSource::kHei, 192, 128, 0.85, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SourceName(c.source));
        Streaming s(c.source, 320, 240);
        auto frame = [&s]() {
            const auto frames = ReadFrames(s.Usb(), 1);
            EXPECT_FALSE(frames.empty());
            auto planes = frames.empty() ? std::nullopt
                                         : Decode(frames[0], kDefaultQualityRow, 320, 240,
                                                  sim::ChromaForm::k420);
            EXPECT_TRUE(planes.has_value());
            return planes.value_or(Planes{});
        };
        const Planes neutral = frame();
        ApplyPictureControl(s.Context(), PictureControlBrightness, c.brightest, 0);
        const Planes bright = frame();
        EXPECT_GT(Mean(bright.y), Mean(neutral.y) + 10.0);
        ApplyPictureControl(s.Context(), PictureControlBrightness, c.defaultBrightness, 0);
        ApplyPictureControl(s.Context(), PictureControlContrast, 0, 0);
        EXPECT_LT(Spread(frame().y), Spread(neutral.y) * c.flatRatio);
        ApplyPictureControl(s.Context(), PictureControlSaturation, 0, 0);
        const Planes grey = frame();
        EXPECT_LT(
            MeanDistanceFrom128(grey.cb) + MeanDistanceFrom128(grey.cr),
            (MeanDistanceFrom128(neutral.cb) + MeanDistanceFrom128(neutral.cr)) * c.greyRatio);
    }
}

TEST(CameraStream, StreamsTheUsersPicture) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("pccam-sim-scene-" + std::to_string(::getpid()) + ".png");
    const std::uint8_t colour[3] = {200, 60, 30};
    Bytes rgb;
    for (int i = 0; i < 40 * 30; ++i) {
        rgb.insert(rgb.end(), colour, colour + 3);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 40;
    image.height = 30;
    image.format = PNG_FORMAT_RGB;
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr), 0);
    Streaming s(ImageSource::kSanyo, 176, 144);
    std::string error;
    ASSERT_TRUE(s.Usb().SetSource(path.string(), &error)) << error;
    std::filesystem::remove(path);
    const auto frames = ReadFrames(s.Usb(), 1);
    ASSERT_FALSE(frames.empty());
    const auto planes = Decode(frames[0], kDefaultQualityRow, 176, 144, sim::ChromaForm::k420);
    ASSERT_TRUE(planes.has_value());
    const sim::Picture expected = sim::RgbToVideoYcbcr({1, 1, Bytes(colour, colour + 3)});
    EXPECT_NEAR(Mean(planes->y), expected.rgb[0], 2.0);
    EXPECT_NEAR(Mean(planes->cb), expected.rgb[1], 2.0);
    EXPECT_NEAR(Mean(planes->cr), expected.rgb[2], 2.0);
    EXPECT_FALSE(s.Usb().SetSource(path.string(), &error));  // gone now
    EXPECT_NE(error.find(path.string()), std::string::npos);
}

// Property requests make control transfers while the pipeline thread reads packets.
TEST(CameraStream, ControlsChangeWhileTheStreamIsRead) {
    Streaming s(ImageSource::kOv7620, 320, 240);
    std::thread pipeline([&s]() {
        const auto frames = AssembleFrames(ReadPackets(s.Usb(), 600));
        EXPECT_GE(frames.size(), 10u);
    });
    for (LONG value = 0; value < 256; value += 16) {
        ApplyPictureControl(s.Context(), PictureControlBrightness, value, 0);
        ApplyPictureControl(s.Context(), PictureControlSaturation, 255 - value, 0);
    }
    pipeline.join();
}

}  // namespace

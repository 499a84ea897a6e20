// The simulated bridge's frame source on its own: the quantization registers as the driver fills
// them, what the bridge does with registers that describe no picture, and the scenes it films.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/scene_source.h"
#include "sim/simulated_camera.h"
#include "support/jpeg_decoding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ImageSource;

TEST(BridgeQuantizationRegisters, HoldTheDriversRowForEveryQualityIndex) {
    for (ULONG row = 0; row < kQualityRowCount; ++row) {
        SCOPED_TRACE(row);
        sim::SimulatedCamera usb(ImageSource::kOv7620);
        testing_support::DecoderDevice device(row, &usb);
        const sim::EncoderTables read = usb.QuantizationTables();
        const sim::EncoderTables expected = sim::TablesFromDqtRow(QualityDqtBlocks[row]);
        EXPECT_EQ(0, std::memcmp(read.luminance, expected.luminance, 64));
        EXPECT_EQ(0, std::memcmp(read.chrominance, expected.chrominance, 64));
    }
}

// Capture on with registers no stream start writes: nothing to send, nothing out of bounds.
TEST(BridgeStream, RegistersThatDescribeNoPictureGiveEmptyPackets) {
    struct Case {
        const char* name;
        std::uint16_t width, rows, codedWidth, codedHeight;
    } cases[] = {
        {"zero width", 0, 240, 320, 240},
        {"too wide", 1024, 240, 1024, 240},
        {"too many rows", 320, 4000, 320, 240},
        {"zero height", 320, 240, 320, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedCamera usb(ImageSource::kOv7620);
        usb.SetRegister(20, c.width);
        usb.SetRegister(21, c.rows);
        usb.SetRegister(48, c.codedWidth);
        usb.SetRegister(49, c.codedHeight);
        usb.SetRegister(22, 0x8003);
        USHORT size = 0;
        ASSERT_EQ(usb.SelectAlternateSetting(0, 2, &size), STATUS_SUCCESS);
        Bytes buffer(8 * size);
        USBD_ISO_PACKET_DESCRIPTOR packets[8];
        ULONG read = 0;
        ASSERT_EQ(usb.ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                             packets, 8, &read),
                  STATUS_SUCCESS);
        ASSERT_EQ(read, 8u);
        for (const auto& p : packets) {
            EXPECT_EQ(p.Length, 0u);
        }
        // A buffer too small for the packets asked for is refused.
        EXPECT_LT(usb.ReadIsochronousPackets(buffer.data(), size, packets, 8, &read), 0);
        EXPECT_EQ(read, 0u);
    }
}

// Paced by the wall clock, reads still deliver every packet and the bus clock counts them.
TEST(BridgeStream, RealTimeReadsKeepTheBusClock) {
    sim::SimulatedCamera usb(ImageSource::kSaa7111);
    USHORT size = 0;
    ASSERT_EQ(usb.SelectAlternateSetting(0, 16, &size), STATUS_SUCCESS);
    usb.SetRealtime(true);
    Bytes buffer(4 * size);
    USBD_ISO_PACKET_DESCRIPTOR packets[4];
    ULONG read = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(usb.ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                             packets, 4, &read),
                  STATUS_SUCCESS);
        EXPECT_EQ(read, 4u);
    }
    EXPECT_EQ(usb.BusTimeMs(), 8u);
}

// Time in which nobody read is not caught up in a burst: after an idle spell the packets still
// come one a millisecond (a burst would run reads back to back and keep control requests off the
// camera's lock until it had caught up).
TEST(BridgeStream, RealTimeReadsAfterAnIdleSpellStayPaced) {
    sim::SimulatedCamera usb(ImageSource::kOv7620);
    USHORT size = 0;
    ASSERT_EQ(usb.SelectAlternateSetting(0, 16, &size), STATUS_SUCCESS);
    usb.SetRealtime(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Bytes buffer(10 * size);
    USBD_ISO_PACKET_DESCRIPTOR packets[10];
    ULONG read = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(usb.ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                             packets, 10, &read),
                  STATUS_SUCCESS);
    }
    // A lower bound only: the 50 packets cannot have come sooner than 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(usb.BusTimeMs(), 50u);
}

// The next whole frame the bridge sends (its packets from one FF D8 start to the empty packet
// after it), capture being on.
Bytes NextFrame(sim::SimulatedCamera& usb, USHORT size) {
    Bytes frame;
    Bytes buffer(size);
    USBD_ISO_PACKET_DESCRIPTOR packet{};
    for (int n = 0; n < 2000; ++n) {
        ULONG read = 0;
        packet = {};
        EXPECT_EQ(usb.ReadIsochronousPackets(buffer.data(), size, &packet, 1, &read),
                  STATUS_SUCCESS);
        const bool start = packet.Length >= 2 && buffer[0] == 0xFF && buffer[1] == 0xD8;
        if (start) {
            frame.clear();
        }
        if (packet.Length == 0 && !frame.empty()) {
            return frame;
        }
        if (start || !frame.empty()) {
            frame.insert(frame.end(), buffer.begin(), buffer.begin() + packet.Length);
        }
    }
    ADD_FAILURE() << "no whole frame in 2000 packets";
    return frame;
}

// A frozen scene sends the same frame for as long as what it is made from stays, and a new one
// as soon as a picture control changes; the moving scene differs from frame to frame.
TEST(BridgeStream, FrozenSceneRepeatsItsFrameUntilAControlChanges) {
    sim::SimulatedCamera usb(ImageSource::kOv7620);
    usb.SetRegister(20, 320);
    usb.SetRegister(21, 240);
    usb.SetRegister(48, 320);
    usb.SetRegister(49, 240);
    usb.SetRegister(22, 0x8003);
    USHORT size = 0;
    ASSERT_EQ(usb.SelectAlternateSetting(0, 2, &size), STATUS_SUCCESS);
    const Bytes moving1 = NextFrame(usb, size);
    const Bytes moving2 = NextFrame(usb, size);
    ASSERT_FALSE(moving1.empty());
    EXPECT_NE(moving1, moving2);

    usb.FreezeScene();
    const Bytes still1 = NextFrame(usb, size);
    EXPECT_EQ(NextFrame(usb, size), still1);
    EXPECT_EQ(NextFrame(usb, size), still1);
    sim::BusChip* sensor = usb.Chip(sim::kOv7620Address);
    ASSERT_NE(sensor, nullptr);
    sensor->SetRegister(0x64, static_cast<std::uint8_t>(sensor->Register(0x64) + 40));
    const Bytes brighter = NextFrame(usb, size);
    EXPECT_NE(brighter, still1);
    EXPECT_EQ(NextFrame(usb, size), brighter);
}

// The transfer log, on by default, is left alone while it is off.
TEST(BridgeStream, TransferLogCanBeTurnedOff) {
    sim::SimulatedCamera usb(ImageSource::kOv7620);
    std::uint8_t value[2] = {};
    ULONG length = 2;
    usb.ControlTransfer(true, 1, 0, 1, value, &length);
    EXPECT_EQ(usb.Transfers().size(), 1u);
    usb.LogTransfers(false);
    length = 2;
    EXPECT_EQ(usb.ControlTransfer(true, 1, 0, 1, value, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(usb.Transfers().size(), 1u);
}

TEST(MovingScene, MovesAndCountsFrames) {
    const sim::Picture a = sim::MakeMovingScene(3, 320, 240);
    const sim::Picture b = sim::MakeMovingScene(4, 320, 240);
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    // The block's left edge, on its middle row.
    auto blockStart = [](const sim::Picture& p) {
        for (int x = 0; x < p.width; ++x) {
            const auto* px = p.Pixel(x, p.height / 2);
            if (px[0] == 250 && px[1] == 200 && px[2] == 40) {
                return x;
            }
        }
        return -1;
    };
    EXPECT_GT(blockStart(b), blockStart(a));
    // The counter's corner differs between frames 3 and 4.
    bool counterChanged = false;
    for (int y = 0; y < 28; ++y) {
        for (int x = 0; x < 20; ++x) {
            counterChanged |= std::memcmp(a.Pixel(x, y), b.Pixel(x, y), 3) != 0;
        }
    }
    EXPECT_TRUE(counterChanged);
}

class SceneFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-scenes-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

sim::Picture Solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    sim::Picture p{width, height, {}};
    for (int i = 0; i < width * height; ++i) {
        p.rgb.insert(p.rgb.end(), {r, g, b});
    }
    return p;
}

// Two 4:2:0 frames at video levels: red, then blue.
std::string TwoFrameY4m(bool truncated) {
    std::string y4m = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\n";
    const std::uint8_t frames[2][3] = {{81, 90, 240}, {41, 240, 110}};
    for (const auto& f : frames) {
        y4m += "FRAME\n";
        y4m += std::string(8, static_cast<char>(f[0]));
        y4m += std::string(2, static_cast<char>(f[1]));
        y4m += std::string(2, static_cast<char>(f[2]));
    }
    if (truncated) {
        y4m.resize(y4m.size() - 1);
    }
    return y4m;
}

TEST_F(SceneFiles, PicturesAndVideosScaledToTheSensor) {
    const std::string png = (dir_ / "still.png").string();
    const sim::Picture green = Solid(30, 20, 20, 180, 40);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 30;
    image.height = 20;
    image.format = PNG_FORMAT_RGB;
    ASSERT_NE(png_image_write_to_file(&image, png.c_str(), 0, green.rgb.data(), 0, nullptr), 0);
    sim::EncodeOptions complete;
    complete.keepTables = true;
    const Bytes jpeg = sim::EncodeCameraFrame(Solid(48, 32, 200, 40, 60),
                                              sim::TablesFromDqtRow(QualityDqtBlocks[4]), complete);
    const std::string jpegPath = Write("still.jpg", std::string(jpeg.begin(), jpeg.end()));
    const std::string video = Write("clip.y4m", TwoFrameY4m(false));

    struct Case {
        std::string path;
        size_t frameCount;
        std::vector<std::array<int, 3>> colours;  // of frames 0, 1, 2, ...
    } cases[] = {
        {png, 1, {{20, 180, 40}, {20, 180, 40}}},
        {jpegPath, 1, {{200, 40, 60}}},
        {video, 2, {{255, 0, 0}, {0, 0, 255}, {255, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sim::SceneSource scene;
        std::string error;
        ASSERT_TRUE(scene.Open(c.path, &error)) << error;
        EXPECT_EQ(scene.FrameCount(), c.frameCount);
        for (size_t n = 0; n < c.colours.size(); ++n) {
            const sim::Picture frame = scene.Frame(n, 64, 48);
            ASSERT_EQ(frame.width, 64);
            ASSERT_EQ(frame.height, 48);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(frame.Pixel(33, 21)[k], c.colours[n][k], 6) << "frame " << n;
            }
        }
    }
}

// A picture of another shape than the sensor's is cropped from its centre, as a camera's view is:
// a circle in a wide or a tall picture stays a circle, at the centre, as tall as the view allows.
TEST_F(SceneFiles, PicturesOfAnotherShapeAreCroppedFromTheCentreNotStretched) {
    struct Case {
        int width, height, radius;
    } cases[] = {{1000, 300, 120}, {300, 1000, 80}, {400, 300, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        sim::Picture picture = Solid(c.width, c.height, 255, 255, 255);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const int dx = x - c.width / 2, dy = y - c.height / 2;
                if (dx * dx + dy * dy <= c.radius * c.radius) {
                    std::fill_n(picture.Pixel(x, y), 3, 0);
                }
            }
        }
        const std::string png = (dir_ / "circle.png").string();
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(c.width);
        image.height = static_cast<png_uint_32>(c.height);
        image.format = PNG_FORMAT_RGB;
        ASSERT_NE(png_image_write_to_file(&image, png.c_str(), 0, picture.rgb.data(), 0, nullptr),
                  0);
        sim::SceneSource scene;
        std::string error;
        ASSERT_TRUE(scene.Open(png, &error)) << error;
        const sim::Picture frame = scene.Frame(0, 320, 240);
        ASSERT_EQ(frame.width, 320);
        ASSERT_EQ(frame.height, 240);
        int left = frame.width, right = -1, top = frame.height, bottom = -1;
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                if (frame.Pixel(x, y)[0] < 128) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        ASSERT_GE(right, 0) << "no circle";
        // The crop keeps the whole of the limiting side: 240 rows show 300 (or 1000 * 3/4).
        const double shown = std::min(c.height, c.width * 3 / 4);
        const double diameter = 2.0 * c.radius * 240 / shown;
        EXPECT_NEAR(right - left + 1, diameter, 3);
        EXPECT_NEAR(bottom - top + 1, diameter, 3);
        EXPECT_NEAR((left + right) / 2.0, 159.5, 2);
        EXPECT_NEAR((top + bottom) / 2.0, 119.5, 2);
    }
}

TEST_F(SceneFiles, FilesItCannotUseAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string path;
        const char* says;
    } cases[] = {
        {"missing", (dir_ / "none.png").string(), "cannot open"},
        {"text", Write("notes.txt", "hello, camera"), "not a PNG, JPEG or YUV4MPEG2"},
        {"broken png", Write("bad.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage"), "PNG"},
        {"broken jpeg", Write("bad.jpg", "\xFF\xD8\xFF\xE0 and nothing"), "does not decode"},
        {"y4m without a whole frame", Write("cut.y4m", "YUV4MPEG2 W4 H2 C420\nFRAME\nabc"),
         "no complete frame"},
        {"y4m without a size", Write("nosize.y4m", "YUV4MPEG2 C420\n"), "frame size"},
        {"y4m of 10-bit samples", Write("deep.y4m", "YUV4MPEG2 W4 H2 C420p10\n"), "not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedCamera usb(ImageSource::kOv7620);
        std::string error;
        EXPECT_FALSE(usb.SetSource(c.path, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
    // A cut-off last frame of a video is left out, the whole ones are shown.
    sim::SceneSource scene;
    std::string error;
    ASSERT_TRUE(scene.Open(Write("short.y4m", TwoFrameY4m(true)), &error)) << error;
    EXPECT_EQ(scene.FrameCount(), 1u);
}

}  // namespace

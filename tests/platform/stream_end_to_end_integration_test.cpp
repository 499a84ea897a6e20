// A client's view of the whole stack: simulated cameras brought up through the stream class,
// pins opened with their own formats, frames read through read requests, controls through
// property requests, and every frame compared with the scene the camera was shown.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/camera/camera_session.h"
#include "frames/jpeg_table_data.h"
#include "platform/kernel/cpu_features.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/property_handlers.h"
#include "support/sim_camera.h"
#include "support/stream_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using frame_files::Format;
using sim::ImageSource;
using testing_support::SimCamera;
using testing_support::SourceName;
using testing_support::StreamFrame;

// How close a frame must come to its scene frame (the worst of its three planes). Measured at
// quality row 3 (the default) on the moving scene, every source, size and SIMD setting: 35.9 dB
// or more for TJPG, I420, YUY2 and RGB24, 32.0 dB for RGB555, whose five bits a sample cost
// about 4 dB. The bounds leave about 3 dB for encoder and rounding changes. The first stays above
// the neighbouring scene frame (about 31 dB: the block moves a few pixels, the counter changes),
// so a frame with the wrong number fails it; a wrong orientation, field or table set fails both.
constexpr double kSceneDb = 33.0;
constexpr double kRgb555SceneDb = 29.0;
double SceneBound(frame_files::Format format) {
    return format == frame_files::Format::kRgb555 ? kRgb555SceneDb : kSceneDb;
}

constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};

struct PinFormat {
    Format format;
    LONG width;
    LONG height;
};

std::string Describe(const PinFormat& f) {
    return std::string(frame_files::FormatName(f.format)) + " " + std::to_string(f.width) + "x" +
           std::to_string(f.height);
}

// Every format and size the pin offers, each once.
std::vector<PinFormat> OfferedFormats(StreamClassDevice& device, ULONG pin) {
    std::vector<PinFormat> formats;
    std::set<std::tuple<int, LONG, LONG>> seen;
    const HW_STREAM_INFORMATION* info = device.StreamInfo(pin);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        for (Format format : kFormats) {
            const LONG w = range->VideoInfoHeader.bmiHeader.biWidth;
            const LONG h = range->VideoInfoHeader.bmiHeader.biHeight;
            if (range->DataRange.SubFormat == SubtypeOf(format) &&
                seen.emplace(static_cast<int>(format), w, h).second) {
                formats.push_back({format, w, h});
            }
        }
    }
    return formats;
}

// A pin opened with one of its formats and run; closed when it goes. Frames are numbered from
// the camera's frame counter at the start: the frame with picture number p shows scene frame
// first + p - 1 (in virtual time no frame is lost).
class RunningPin {
  public:
    RunningPin(SimCamera& camera, ULONG pin, const PinFormat& format)
        : camera_(camera), format_(format) {
        firstScene_ = camera.Usb().FramesStarted();
        stream_ = camera.Open(pin, SubtypeOf(format.format), format.width, format.height);
        EXPECT_NE(stream_, nullptr) << Describe(format);
        if (stream_ != nullptr) {
            camera.Run(stream_);
        }
    }
    ~RunningPin() {
        if (stream_ != nullptr) {
            camera_.StopFromRun(stream_);
            EXPECT_EQ(camera_.Device().CloseStream(stream_), STATUS_SUCCESS);
        }
    }
    bool Ok() const { return stream_ != nullptr && !::testing::Test::HasFatalFailure(); }
    HW_STREAM_OBJECT* Stream() const { return stream_; }

    StreamFrame Read() {
        return testing_support::ReadStreamFrame(
            camera_.Device(), stream_,
            testing_support::FrameBufferBytes(format_.format, format_.width, format_.height));
    }
    std::uint64_t SceneOf(const StreamFrame& frame) const {
        return firstScene_ + static_cast<std::uint64_t>(frame.pictureNumber) - 1;
    }

  private:
    SimCamera& camera_;
    PinFormat format_;
    HW_STREAM_OBJECT* stream_ = nullptr;
    std::uint64_t firstScene_ = 0;
};

// How close a frame is to scene frame n: the worst plane's PSNR; 0 when it does not decode.
double SceneDb(ImageSource source, const PinFormat& f, const Bytes& frame, std::uint64_t n) {
    const auto planes = testing_support::PlanesOfFrame(f.format, f.width, f.height, frame);
    if (!planes) {
        return 0.0;
    }
    const sim::Picture expected = f.format == Format::kTjpg
                                      ? testing_support::CodedScene(source, n, f.width, f.height)
                                      : testing_support::UprightScene(source, n, f.width, f.height);
    return testing_support::WorstPsnr(*planes, testing_support::PlanesOfYcbcr(expected));
}

// The best match among scene frames n to n + 8: a fault that swallows a frame's start leaves the
// camera's frame counter ahead of the picture numbers (40 failed packets swallow about six).
double NearestSceneDb(ImageSource source, const PinFormat& f, const Bytes& frame, std::uint64_t n) {
    double best = 0.0;
    for (std::uint64_t k = n; k <= n + 8; ++k) {
        best = std::max(best, SceneDb(source, f, frame, k));
    }
    return best;
}

using testing_support::SetControl;

const PublishedControl* FindControl(const std::vector<PublishedControl>& controls, const GUID& set,
                                    ULONG id) {
    for (const PublishedControl& c : controls) {
        if (c.set == set && c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

class SimdSwitch {
  public:
    explicit SimdSwitch(bool on) { cpu::ForceMmx(on); }
    ~SimdSwitch() { cpu::ClearForcedMmx(); }
};

class EveryFormat : public ::testing::TestWithParam<std::tuple<ImageSource, bool>> {};

// Each format and size the capture pin offers, with the processor's SIMD path on and off (the
// driver takes its answer when the device starts): two frames each, upright (TJPG: as coded)
// and close to the scene frame they carry.
TEST_P(EveryFormat, FramesShowTheSceneUpright) {
    const auto [source, simd] = GetParam();
    SimdSwitch simdSwitch(simd);
    SimCamera camera(source);
    const auto formats = OfferedFormats(camera.Device(), 0);
    ASSERT_FALSE(formats.empty());
    for (const PinFormat& f : formats) {
        SCOPED_TRACE(Describe(f));
        RunningPin pin(camera, 0, f);
        ASSERT_TRUE(pin.Ok());
        for (int i = 0; i < 2; ++i) {
            const StreamFrame frame = pin.Read();
            ASSERT_EQ(frame.status, STATUS_SUCCESS);
            if (f.format != Format::kTjpg) {
                EXPECT_EQ(frame.data.size(), frame_files::FrameBytes(f.format, f.width, f.height));
            }
            EXPECT_GE(SceneDb(source, f, frame.data, pin.SceneOf(frame)), SceneBound(f.format))
                << "picture " << frame.pictureNumber;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EveryFormat,
    ::testing::Combine(::testing::Values(ImageSource::kSaa7111, ImageSource::kOv7620,
                                         ImageSource::kSanyo, ImageSource::kHei),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(SourceName(std::get<0>(info.param))) +
               (std::get<1>(info.param) ? "_simd" : "_plain");
    });

// The still pin carries the capture pin's frames: a still read alone takes the next frame, and
// a still and a capture read pending together get the same one, each made from the same raw
// frame (the video decoder's field is line-doubled for both).
TEST(StillPin, TakesFramesWhileTheCapturePinRuns) {
    struct Case {
        ImageSource source;
        PinFormat format;
    } cases[] = {
        {ImageSource::kOv7620, {Format::kI420, 320, 240}},
        {ImageSource::kSaa7111, {Format::kRgb24, 640, 480}},
        {ImageSource::kHei, {Format::kYuy2, 352, 288}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(SourceName(c.source)) + " " + Describe(c.format));
        SimCamera camera(c.source);
        RunningPin capture(camera, 0, c.format);
        ASSERT_TRUE(capture.Ok());
        RunningPin still(camera, 1, c.format);
        ASSERT_TRUE(still.Ok());
        const StreamFrame first = capture.Read();
        const StreamFrame alone = still.Read();
        ASSERT_EQ(alone.status, STATUS_SUCCESS);
        EXPECT_EQ(alone.pictureNumber, first.pictureNumber + 1);
        EXPECT_GE(SceneDb(c.source, c.format, alone.data, capture.SceneOf(alone)), kSceneDb);

        const size_t bytes =
            testing_support::FrameBufferBytes(c.format.format, c.format.width, c.format.height);
        // The pipeline may finish a frame for the still read before the capture read is
        // submitted (this thread can be descheduled between the two), and then each read rightly
        // takes its own frame: such a pair is tried again. A pair that was pending together shares
        // one frame, byte for byte.
        bool shared = false;
        for (int attempt = 0; attempt < 10 && !shared; ++attempt) {
            Bytes a(bytes), b(bytes);
            FrameRead stillRead(a.data(), static_cast<ULONG>(bytes));
            FrameRead captureRead(b.data(), static_cast<ULONG>(bytes));
            camera.Device().SubmitRead(still.Stream(), stillRead);
            camera.Device().SubmitRead(capture.Stream(), captureRead);
            ASSERT_EQ(stillRead.Wait(), STATUS_SUCCESS);
            ASSERT_EQ(captureRead.Wait(), STATUS_SUCCESS);
            if (stillRead.PictureNumber() != captureRead.PictureNumber()) {
                EXPECT_EQ(stillRead.PictureNumber() + 1, captureRead.PictureNumber());
                continue;
            }
            shared = true;
            EXPECT_EQ(stillRead.BytesUsed(), captureRead.BytesUsed());
            EXPECT_TRUE(a == b);
            StreamFrame both;
            both.pictureNumber = captureRead.PictureNumber();
            EXPECT_GE(SceneDb(c.source, c.format, b, capture.SceneOf(both)), kSceneDb);
        }
        EXPECT_TRUE(shared) << "no still read pending with a capture read shared its frame";
    }
}

// A quality change through the custom control while frames stream: no frame in between comes
// out garbled (a frame may come out empty), and the frames after it carry and decode with the
// new row's tables.
TEST(StreamingQualityChange, FramesAfterItUseTheNewTables) {
    struct Case {
        PinFormat format;
        LONG quality;
        ULONG row;
    } cases[] = {
        {{Format::kTjpg, 320, 240}, 10000, 4},
        {{Format::kTjpg, 640, 480}, 0, 0},
        {{Format::kI420, 352, 288}, 10000, 4},
        {{Format::kRgb24, 176, 144}, 2000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.format) + " to quality " + std::to_string(c.quality));
        SimCamera camera(ImageSource::kOv7620);
        RunningPin pin(camera, 0, c.format);
        ASSERT_TRUE(pin.Ok());
        const StreamFrame before = pin.Read();
        ASSERT_EQ(before.status, STATUS_SUCCESS);
        ASSERT_EQ(SetControl(camera.Device(), PROPSETID_CUSTOM_CONTROL, kCustomQuality, c.quality),
                  STATUS_SUCCESS);
        const std::uint64_t changedAt = camera.Usb().FramesStarted();
        unsigned withNewTables = 0;
        for (int i = 0; i < 4; ++i) {
            const StreamFrame frame = pin.Read();
            ASSERT_EQ(frame.status, STATUS_SUCCESS);
            if (frame.data.empty()) {
                continue;
            }
            SCOPED_TRACE("picture " + std::to_string(frame.pictureNumber));
            const double db =
                SceneDb(ImageSource::kOv7620, c.format, frame.data, pin.SceneOf(frame));
            EXPECT_GE(db, kSceneDb);
            if (c.format.format == Format::kTjpg) {
                ASSERT_GT(frame.data.size(), 2 + kQualityRowBytes);
                withNewTables += std::memcmp(frame.data.data() + 2, QualityDqtBlocks[c.row],
                                             kQualityRowBytes) == 0;
            } else {
                withNewTables += pin.SceneOf(frame) >= changedAt;
            }
        }
        EXPECT_GE(withNewTables, 3u);  // at most the frame in flight at the change is lost
        EXPECT_EQ(camera.Usb().QuantizationTables().luminance[0], QualityDqtBlocks[c.row][5]);
    }
}

// Brightness up and saturation down through the proc amp property set while the capture pin
// runs: the picture gets brighter, then greyer, on every source.
TEST(StreamingPictureControls, BrightnessAndSaturationMoveThePicture) {
    for (ImageSource source :
         {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo, ImageSource::kHei}) {
        SCOPED_TRACE(SourceName(source));
        SimCamera camera(source);
        const auto controls = camera.Device().ListPublishedControls();
        const PublishedControl* brightness = FindControl(controls, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                                         KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
        const PublishedControl* saturation = FindControl(controls, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                                         KSPROPERTY_VIDEOPROCAMP_SATURATION);
        ASSERT_TRUE(brightness != nullptr && brightness->hasRange);
        ASSERT_TRUE(saturation != nullptr && saturation->hasRange);
        const PinFormat f{Format::kYuy2, 320, 240};
        RunningPin pin(camera, 0, f);
        ASSERT_TRUE(pin.Ok());
        // A setting reaches the frames the camera starts after it; the one in flight is read past.
        auto settled = [&]() {
            std::optional<testing_support::VideoPlanes> planes;
            for (int i = 0; i < 3; ++i) {
                const StreamFrame frame = pin.Read();
                EXPECT_EQ(frame.status, STATUS_SUCCESS);
                planes = testing_support::PlanesOfFrame(f.format, f.width, f.height, frame.data);
            }
            EXPECT_TRUE(planes.has_value());
            return planes.value_or(testing_support::VideoPlanes{});
        };
        auto colourfulness = [](const testing_support::VideoPlanes& p) {
            double sum = 0.0;
            for (size_t i = 0; i < p.cb.size(); ++i) {
                sum += std::abs(p.cb[i] - 128.0) + std::abs(p.cr[i] - 128.0);
            }
            return p.cb.empty() ? 0.0 : sum / p.cb.size();
        };
        const auto neutral = settled();
        ASSERT_EQ(SetControl(camera.Device(), PROPSETID_VIDCAP_VIDEOPROCAMP,
                             KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, brightness->maximum),
                  STATUS_SUCCESS);
        const auto bright = settled();
        EXPECT_GT(testing_support::Mean(bright.y), testing_support::Mean(neutral.y) + 10.0);
        ASSERT_EQ(SetControl(camera.Device(), PROPSETID_VIDCAP_VIDEOPROCAMP,
                             KSPROPERTY_VIDEOPROCAMP_SATURATION, saturation->minimum),
                  STATUS_SUCCESS);
        const auto grey = settled();
        EXPECT_LT(colourfulness(grey), colourfulness(bright) * 0.9);
    }
}

// Damaged packets on the bus, as the camera's faults make them. Lost and failed packets leave a
// frame short, which comes out empty rather than garbled; corrupted bytes cannot be told from
// good ones and may show. Either way the stream goes on and the frames after show the scene.
TEST(StreamingFaults, DamagedPacketsNeverStopTheStream) {
    struct Case {
        const char* name;
        void (*inject)(sim::SimulatedCamera&);
        PinFormat format;
        bool shortFramesOnly;  // every frame is either whole or empty
    } cases[] = {
        {"failed packets",
         [](sim::SimulatedCamera& usb) { usb.FailPackets(40); },
         {Format::kI420, 320, 240},
         true},
        {"dropped packets",
         [](sim::SimulatedCamera& usb) { usb.DropPackets(7); },
         {Format::kRgb24, 640, 480},
         true},
        {"stall",
         [](sim::SimulatedCamera& usb) { usb.StallStream(200); },
         {Format::kRgb555, 176, 144},
         true},
        {"corrupted packets",
         [](sim::SimulatedCamera& usb) { usb.CorruptPackets(25); },
         {Format::kYuy2, 352, 288},
         false},
        {"corrupted TJPG",
         [](sim::SimulatedCamera& usb) { usb.CorruptPackets(3); },
         {Format::kTjpg, 320, 240},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCamera camera(ImageSource::kSanyo);
        RunningPin pin(camera, 0, c.format);
        ASSERT_TRUE(pin.Ok());
        ASSERT_EQ(pin.Read().status, STATUS_SUCCESS);
        c.inject(camera.Usb());
        unsigned good = 0;
        for (int i = 0; i < 6; ++i) {
            const StreamFrame frame = pin.Read();
            ASSERT_EQ(frame.status, STATUS_SUCCESS);
            if (frame.data.empty()) {
                continue;
            }
            const double db =
                NearestSceneDb(ImageSource::kSanyo, c.format, frame.data, pin.SceneOf(frame));
            if (c.shortFramesOnly) {
                EXPECT_GE(db, SceneBound(c.format.format)) << "picture " << frame.pictureNumber;
            }
            good += db >= SceneBound(c.format.format);
        }
        EXPECT_GE(good, 3u);
    }
}

}  // namespace

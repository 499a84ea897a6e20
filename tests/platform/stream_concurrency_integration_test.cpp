// Streams that share the process with other work: two cameras streaming at once, and controls
// set from another thread while frames are read. Built under ThreadSanitizer in CI.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/camera/camera_session.h"
#include "driver/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/property_handlers.h"
#include "sim/simulated_camera.h"
#include "support/stream_frames.h"

namespace {

using frame_files::Format;
using sim::ImageSource;
using testing_support::StreamFrame;

constexpr double kSceneDb = 30.0;  // as the single-camera stream tests (quality row 3)

// A camera of its own instance number (its own settings key) on its own simulated bridge.
struct Camera {
    Camera(ImageSource source, unsigned instance) : usb(source) {
        device = StreamClassDevice::Create(&usb, instance);
        EXPECT_NE(device, nullptr);
        if (device != nullptr) {
            EXPECT_EQ(device->Initialize(), STATUS_SUCCESS);
        }
    }
    sim::SimulatedCamera usb;
    std::unique_ptr<StreamClassDevice> device;
};

class ConcurrentStreams : public ::testing::Test {
  protected:
    ConcurrentStreams() {
        registry::UseMemoryOnly();
        EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
    }
    kclock::ScopedVirtualClock clock_;
};

using testing_support::SetControl;

LONG GetControl(StreamClassDevice& device, const GUID& set, ULONG id) {
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property = {set, id, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    EXPECT_EQ(
        device.GetDeviceProperty(&request, sizeof(request), &request, sizeof(request), &returned),
        STATUS_SUCCESS);
    return request.Value;
}

// Two cameras of different sources, formats and sizes, each read by its own thread: each
// shows its own scene the right way up, and a control set on one leaves the other alone.
TEST_F(ConcurrentStreams, TwoCamerasStreamAtOnceEachWithItsOwnState) {
    struct Side {
        ImageSource source;
        Format format;
        LONG width, height;
    } sides[2] = {{ImageSource::kOv7620, Format::kI420, 320, 240},
                  {ImageSource::kSanyo, Format::kRgb24, 176, 144}};
    Camera a(sides[0].source, 0), b(sides[1].source, 1);
    Camera* cameras[2] = {&a, &b};
    HW_STREAM_OBJECT* streams[2] = {};
    for (int k = 0; k < 2; ++k) {
        ASSERT_NE(cameras[k]->device, nullptr);
        streams[k] = testing_support::OpenRunningPin(
            *cameras[k]->device, 0, SubtypeOf(sides[k].format), sides[k].width, sides[k].height);
        ASSERT_NE(streams[k], nullptr) << k;
    }
    const LONG bBrightness =
        GetControl(*b.device, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
    double worst[2] = {99.0, 99.0};
    auto reader = [&](int k) {
        const Side& s = sides[k];
        for (int i = 0; i < 5; ++i) {
            const StreamFrame frame = testing_support::ReadStreamFrame(
                *cameras[k]->device, streams[k],
                testing_support::FrameBufferBytes(s.format, s.width, s.height));
            ASSERT_EQ(frame.status, STATUS_SUCCESS);
            const auto planes =
                testing_support::PlanesOfFrame(s.format, s.width, s.height, frame.data);
            ASSERT_TRUE(planes.has_value());
            // A fresh camera's frame p is its scene frame p - 1.
            const auto expected = testing_support::PlanesOfYcbcr(testing_support::UprightScene(
                s.source, static_cast<std::uint64_t>(frame.pictureNumber - 1), s.width, s.height));
            worst[k] = std::min(worst[k], testing_support::WorstPsnr(*planes, expected));
        }
    };
    std::thread second(reader, 1);
    reader(0);
    ASSERT_EQ(SetControl(*a.device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                         KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 200),
              STATUS_SUCCESS);
    second.join();
    EXPECT_GE(worst[0], kSceneDb);
    EXPECT_GE(worst[1], kSceneDb);
    EXPECT_EQ(
        GetControl(*a.device, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS),
        200);
    EXPECT_EQ(
        GetControl(*b.device, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS),
        bBrightness);
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(testing_support::StopAndClose(*cameras[k]->device, streams[k]));
    }
}

// Property requests from a control thread while the client reads frames: brightness,
// saturation, contrast and the compression quality, set and read back. Every read completes
// (a frame coded across a quality change comes out empty), and once the controls rest the frames
// are whole again.
TEST_F(ConcurrentStreams, ControlsSetFromAnotherThreadWhileFramesAreRead) {
    for (Format format : {Format::kTjpg, Format::kI420}) {
        SCOPED_TRACE(frame_files::FormatName(format));
        Camera camera(ImageSource::kOv7620, 0);
        ASSERT_NE(camera.device, nullptr);
        StreamClassDevice& device = *camera.device;
        HW_STREAM_OBJECT* stream =
            testing_support::OpenRunningPin(device, 0, SubtypeOf(format), 320, 240);
        ASSERT_NE(stream, nullptr);
        std::atomic<bool> done{false};
        std::thread controls([&]() {
            for (LONG round = 0; !done; ++round) {
                const LONG value = (round * 37) % 256;
                EXPECT_EQ(SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                     KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value),
                          STATUS_SUCCESS);
                EXPECT_EQ(SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                     KSPROPERTY_VIDEOPROCAMP_SATURATION, 255 - value),
                          STATUS_SUCCESS);
                SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST,
                           value);
                EXPECT_EQ(SetControl(device, PROPSETID_CUSTOM_CONTROL, kCustomQuality,
                                     (round % 6) * 2000),
                          STATUS_SUCCESS);
                GetControl(device, PROPSETID_CUSTOM_CONTROL, kCustomQuality);
            }
        });
        const size_t bytes = testing_support::FrameBufferBytes(format, 320, 240);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(testing_support::ReadStreamFrame(device, stream, bytes).status,
                      STATUS_SUCCESS);
        }
        done = true;
        controls.join();
        // At rest: the frames the camera starts from now on are whole and decode.
        for (int i = 0; i < 3; ++i) {
            testing_support::ReadStreamFrame(device, stream, bytes);
        }
        const StreamFrame last = testing_support::ReadStreamFrame(device, stream, bytes);
        ASSERT_EQ(last.status, STATUS_SUCCESS);
        EXPECT_TRUE(testing_support::PlanesOfFrame(format, 320, 240, last.data).has_value());
        EXPECT_TRUE(testing_support::StopAndClose(device, stream));
    }
}

}  // namespace

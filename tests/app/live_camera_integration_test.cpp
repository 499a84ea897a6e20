// The camera behind `pccam serve`, without any HTTP: frames reach the hub turned upright, size
// changes happen on the capture thread (or, given up on, never), and controls can be set the
// moment it has started.
#include "app/live_view/live_camera.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/camera/driver_session.h"
#include "app/files/frame_header.h"

namespace {

using namespace std::chrono_literals;

class LiveCameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_ = std::filesystem::temp_directory_path() /
                    ("pccam-live-camera-" + std::to_string(::getpid()) + ".reg");
        ::setenv("PCCAM_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove(registry_); }

    // The size of the next frame the hub gets after `after`; 0x0 when none comes.
    static FrameHeaderInfo NextFrame(const FrameHub& hub, std::uint64_t* after) {
        const FrameHub::Frame frame = hub.WaitNewer(*after, 5000, after);
        return frame ? ReadFrameHeader(frame->bytes.data(), frame->bytes.size())
                     : FrameHeaderInfo{};
    }

    std::filesystem::path registry_;
};

TEST_F(LiveCameraTest, ResizesOnItsThreadAndNeverAfterGivingUp) {
    FrameHub hub(4);
    LiveCamera camera(*FindSensor("hei"), &hub, false);
    std::string error;
    ASSERT_TRUE(camera.Start("", 320, 240, &error)) << error;
    std::uint64_t seen = 0;
    EXPECT_EQ(NextFrame(hub, &seen).width, 320);

    ASSERT_TRUE(camera.Resize(176, 144, &error)) << error;
    hub.Latest(&seen);  // frames from before the change may still be in the hub
    const FrameHeaderInfo resized = NextFrame(hub, &seen);
    EXPECT_EQ(resized.width, 176);
    EXPECT_EQ(resized.height, 144);
    EXPECT_EQ(camera.Current().width, 176);

    // No patience: the request is withdrawn before the capture thread takes it, and the size it
    // asked for never comes later.
    if (!camera.Resize(320, 240, &error, 0ms)) {
        EXPECT_NE(error.find("stays 176x144"), std::string::npos) << error;
        std::this_thread::sleep_for(500ms);
        hub.Latest(&seen);
        EXPECT_EQ(NextFrame(hub, &seen).width, 176);
        EXPECT_EQ(camera.Current().width, 176);
    }
    EXPECT_TRUE(camera.Stop(&error)) << error;
}

TEST_F(LiveCameraTest, ControlsAnswerRightAfterStart) {
    FrameHub hub(4);
    LiveCamera camera(*FindSensor("ov7620"), &hub, false);
    std::string error;
    ASSERT_TRUE(camera.Start("", 320, 240, &error)) << error;
    const std::vector<controls::Control> list = camera.Controls();
    const auto brightness = std::find_if(list.begin(), list.end(), [](const controls::Control& c) {
        return std::string(c.entry->name) == "brightness";
    });
    ASSERT_NE(brightness, list.end());
    ASSERT_TRUE(camera.Set({{&*brightness, brightness->maximum}}, &error)) << error;
    for (const controls::Control& c : camera.Controls()) {
        if (std::string(c.entry->name) == "brightness") {
            EXPECT_EQ(c.value, brightness->maximum);
        }
    }
    EXPECT_TRUE(camera.Stop(&error)) << error;
}

// What the controls offer as settable is what the driver takes, on every kind of camera: it
// publishes the camera controls (pan, tilt, zoom, exposure) but refuses every request of that set.
// A value the driver reads outside the range is no value (never set).
TEST_F(LiveCameraTest, SettableControlsAreThoseTheDriverTakes) {
    for (const char* sensor : {"saa7111", "ov7620", "sanyo", "hei"}) {
        SCOPED_TRACE(sensor);
        FrameHub hub(4);
        LiveCamera camera(*FindSensor(sensor), &hub, false);
        std::string error;
        ASSERT_TRUE(camera.Start("", 320, 240, &error)) << error;
        int settable = 0;
        for (const controls::Control& c : camera.Controls()) {
            SCOPED_TRACE(c.entry->name);
            if (c.value) {
                EXPECT_GE(*c.value, c.minimum);
                EXPECT_LE(*c.value, c.maximum);
                EXPECT_EQ(c.value, c.reading);
            }
            if (!c.published.setSupported) {
                EXPECT_FALSE(c.settable);
                continue;
            }
            const LONG value = c.value.value_or(c.defaultValue.value_or(c.minimum));
            const bool taken = camera.Set({{&c, value}}, &error);
            EXPECT_EQ(taken, c.settable) << error;
            settable += c.settable ? 1 : 0;
        }
        EXPECT_GE(settable, 4);
        EXPECT_TRUE(camera.Stop(&error)) << error;
    }
}

}  // namespace

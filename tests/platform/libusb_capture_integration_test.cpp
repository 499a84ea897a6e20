// A camera on the bus recorded and replayed: the emulated camera on usbfs streamed through real
// libusb with the recorder in between, then the capture replayed through the driver gives the
// same frames, and the capture names the device where it sits on the bus.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/camera/pin_format.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/usb/libusb_camera_device.h"
#include "platform/usb/usb_capture_recorder.h"
#include "platform/usb/usb_capture_replay.h"
#include "sim/usbfs/emulated_camera_program.h"
#include "sim/usbfs/emulated_usb_camera.h"
#include "support/driver_harness.h"
#include "support/stream_frames.h"

namespace {

// The program runs itself again under umockdev's preload before anything else happens.
const bool kUnderPreload = [] {
    sim::EnsureUnderPreload();
    return sim::EmulatedUsbCamera::UnderPreload();
}();

using Frames = std::map<LONGLONG, std::vector<std::uint8_t>>;

// Three frames of I420 at 320x240 by picture number.
Frames Stream(UsbCameraDevice* usb) {
    // Both sides of the comparison use this one format and size, so a frame is 320 * 240 * 3 / 2 =
    // 115200 bytes.
    constexpr frame_files::Format kFormat = frame_files::Format::kI420;
    Frames frames;
    // The harness needs only the UsbCameraDevice interface, so the same code drives the recorder
    // and later the replay. Being local, it is torn down on return, while the caller's device is
    // still alive.
    testing_support::DriverHarness harness(usb);
    HW_STREAM_OBJECT* stream = testing_support::OpenRunningPin(
        harness.Device(), 0, pin_format::SubtypeOf(kFormat), 320, 240);
    if (stream == nullptr) {
        ADD_FAILURE() << "the pin did not run";
        // The empty map fails the caller's size check, which ends the test there.
        return frames;
    }
    for (int i = 0; i < 3; ++i) {
        testing_support::StreamFrame frame = testing_support::ReadStreamFrame(
            harness.Device(), stream, testing_support::FrameBufferBytes(kFormat, 320, 240));
        EXPECT_EQ(frame.status, STATUS_SUCCESS);
        // A picture number delivered twice would overwrite its entry and leave fewer than three,
        // which the caller's size check catches.
        frames[frame.pictureNumber] = std::move(frame.data);
    }
    EXPECT_TRUE(testing_support::StopAndClose(harness.Device(), stream));
    return frames;
}

TEST(UsbCapture, ACameraOnTheBusRecordedReplaysItsFrames) {
    ASSERT_TRUE(kUnderPreload);
    kclock::ScopedVirtualClock clock;
    // The process id keeps runs at the same time from writing to one file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pccam-libusb-capture-" + std::to_string(::getpid()) + ".pcap"))
                                 .string();
    // Declared outside the block because the frames must outlive the emulated camera. At the
    // closing brace the recorder goes first, then the libusb device it wraps, then the emulation,
    // leaving the replay only the file.
    Frames recorded;
    {
        registry::UseMemoryOnly();
        sim::EmulatedUsbCamera emulated(sim::ImageSource::kSanyo, false);
        std::string error;
        ASSERT_TRUE(emulated.Start(&error)) << error;
        UsbDeviceSelector selector;
        selector.vendor = sim::kEmulatedVendor;
        selector.product = sim::kEmulatedProduct;
        std::unique_ptr<LibusbCameraDevice> usb = LibusbCameraDevice::Open(selector, &error);
        ASSERT_NE(usb, nullptr) << error;
        UsbCaptureRecorder::Place place;
        place.bus = sim::kEmulatedBus;
        place.address = sim::kEmulatedAddress;
        std::unique_ptr<UsbCaptureRecorder> recorder =
            UsbCaptureRecorder::Open(usb.get(), path, place, &error);
        ASSERT_NE(recorder, nullptr) << error;
        recorded = Stream(recorder.get());
        // Stream has already stopped and closed the pin, so that traffic passed through the
        // recorder before the capture is finished.
        ASSERT_TRUE(recorder->Finish(&error)) << error;
    }
    ASSERT_EQ(recorded.size(), 3u);

    registry::UseMemoryOnly();
    std::string error;
    // The suffix picks the device inside the capture by the place given to the recorder: bus 3,
    // address 17 would give "#3-17".
    const std::string named = path + "#" + std::to_string(sim::kEmulatedBus) + "-" +
                              std::to_string(sim::kEmulatedAddress);
    std::unique_ptr<UsbCaptureReplay> replay = UsbCaptureReplay::Open(named, false, &error);
    ASSERT_NE(replay, nullptr) << error;
    EXPECT_TRUE(replay->Device().LooksLikeCamera());
    const Frames replayed = Stream(replay.get());
    EXPECT_EQ(replay->Failure(), "");
    // Equal sizes, plus each recorded number being found below, mean that both runs delivered
    // exactly the same picture numbers.
    ASSERT_EQ(replayed.size(), recorded.size());
    for (const auto& [number, frame] : recorded) {
        ASSERT_EQ(replayed.count(number), 1u) << number;
        // Two empty frames would compare equal, so emptiness is ruled out separately.
        EXPECT_FALSE(frame.empty());
        EXPECT_TRUE(replayed.at(number) == frame) << "frame " << number << " differs";
    }
    std::filesystem::remove(path);
}

}  // namespace

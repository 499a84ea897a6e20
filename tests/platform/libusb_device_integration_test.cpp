// The libusb device through real libusb on usbfs, against the simulated camera emulated there by
// umockdev (the program runs under umockdev's preload): the same frames and bridge writes as the
// in-process camera, and the faults a real bus has.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/ks/frame_read.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "platform/usb/libusb_camera_device.h"
#include "sim/iso_packetizer.h"
#include "sim/usbfs/emulated_camera_program.h"
#include "sim/usbfs/emulated_usb_camera.h"
#include "support/driver_harness.h"
#include "support/sim_camera.h"
#include "support/stream_frames.h"

namespace {

// The program runs itself again under umockdev's preload before anything else happens.
const bool kUnderPreload = [] {
    sim::EnsureUnderPreload();
    return sim::EmulatedUsbCamera::UnderPreload();
}();

using frame_files::Format;
using sim::ImageSource;
using testing_support::BridgeWrite;

// Every wait here is bounded: a frame comes within a few hundred milliseconds of bus time.
constexpr unsigned kFrameWaitMs = 5000;

struct Read {
    NTSTATUS status = STATUS_PENDING;
    std::vector<std::uint8_t> data;
    LONGLONG pictureNumber = 0;
    bool timedOut = false;
};

Read ReadFrame(StreamClassDevice& device, HW_STREAM_OBJECT* stream, size_t bytes) {
    Read result;
    result.data.resize(bytes);
    FrameRead read(result.data.data(), static_cast<ULONG>(bytes));
    device.SubmitRead(stream, read);
    if (!read.WaitFor(kFrameWaitMs)) {
        result.timedOut = true;
        device.SetStreamState(stream, KSSTATE_PAUSE);  // cancels the read
        read.Wait();
    }
    result.status = read.Status();
    result.data.resize(NT_SUCCESS(result.status) ? read.BytesUsed() : 0);
    result.pictureNumber = read.PictureNumber();
    return result;
}

std::vector<BridgeWrite> WritesOf(const sim::SimulatedCamera& camera) {
    std::vector<BridgeWrite> writes;
    for (const sim::ControlTransferRecord& transfer : camera.Transfers()) {
        if (!transfer.deviceToHost && transfer.request == 0 && NT_SUCCESS(transfer.status)) {
            writes.emplace_back(transfer.index, transfer.value);
        }
    }
    return writes;
}

// The camera emulated on usbfs, opened through libusb by the emulation's vendor:product, and the
// driver brought up on it as on the in-process camera (empty registry, virtual delays).
class EmulatedCamera {
  public:
    explicit EmulatedCamera(ImageSource source, const LibusbCameraDevice::Options& options =
                                                    LibusbCameraDevice::Options{})
        : emulated_(source, source == ImageSource::kSaa7111) {
        registry::UseMemoryOnly();
        std::string error;
        if (!emulated_.Start(&error)) {
            ADD_FAILURE() << error;
            return;
        }
        UsbDeviceSelector selector;
        selector.vendor = sim::kEmulatedVendor;
        selector.product = sim::kEmulatedProduct;
        usb_ = LibusbCameraDevice::Open(selector, options, &error);
        if (usb_ == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        harness_ = std::make_unique<testing_support::DriverHarness>(usb_.get());
    }
    ~EmulatedCamera() {
        harness_.reset();
        usb_.reset();
    }

    bool Ready() const { return harness_ != nullptr; }
    sim::EmulatedUsbCamera& Emulated() { return emulated_; }
    sim::SimulatedCamera& Camera() { return emulated_.Camera(); }
    LibusbCameraDevice& Usb() { return *usb_; }
    StreamClassDevice& Device() { return harness_->Device(); }

  private:
    kclock::ScopedVirtualClock clock_;
    sim::EmulatedUsbCamera emulated_;
    std::unique_ptr<LibusbCameraDevice> usb_;
    std::unique_ptr<testing_support::DriverHarness> harness_;
};

struct FramesCase {
    ImageSource source;
    Format format;
    int width;
    int height;
};

std::string CaseName(const testing::TestParamInfo<FramesCase>& info) {
    return std::string(testing_support::SourceName(info.param.source)) + "_" +
           frame_files::FormatName(info.param.format) + "_" + std::to_string(info.param.width) +
           "x" + std::to_string(info.param.height);
}

class UsbFrames : public testing::TestWithParam<FramesCase> {};

// Frames read through libusb and the emulated bus equal, byte for byte, the in-process camera's
// frames of the same numbers, and the stream start wrote the same bridge registers in order.
TEST_P(UsbFrames, EqualTheInProcessCamerasFramesAndStartWrites) {
    const FramesCase c = GetParam();
    const size_t bytes = testing_support::FrameBufferBytes(c.format, c.width, c.height);
    constexpr int kFrames = 3;

    std::map<LONGLONG, std::vector<std::uint8_t>> overUsb;
    std::vector<BridgeWrite> usbWrites;
    {
        EmulatedCamera camera(c.source);
        ASSERT_TRUE(camera.Ready());
        camera.Camera().ClearTransfers();
        HW_STREAM_OBJECT* stream = testing_support::OpenRunningPin(
            camera.Device(), 0, SubtypeOf(c.format), c.width, c.height);
        ASSERT_NE(stream, nullptr);
        usbWrites = WritesOf(camera.Camera());
        for (int i = 0; i < kFrames; ++i) {
            Read frame = ReadFrame(camera.Device(), stream, bytes);
            ASSERT_FALSE(frame.timedOut);
            ASSERT_EQ(frame.status, STATUS_SUCCESS);
            overUsb[frame.pictureNumber] = std::move(frame.data);
        }
        EXPECT_TRUE(testing_support::StopAndClose(camera.Device(), stream));
        EXPECT_EQ(camera.Emulated().Stats().inFlight, 0u);
    }

    testing_support::SimCamera local(c.source, c.source == ImageSource::kSaa7111);
    local.Usb().ClearTransfers();
    HW_STREAM_OBJECT* stream =
        testing_support::OpenRunningPin(local.Device(), 0, SubtypeOf(c.format), c.width, c.height);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(local.BridgeWrites(), usbWrites);
    const LONGLONG last = overUsb.rbegin()->first;
    size_t compared = 0;
    for (LONGLONG n = 0; n < last;) {
        testing_support::StreamFrame frame =
            testing_support::ReadStreamFrame(local.Device(), stream, bytes);
        ASSERT_EQ(frame.status, STATUS_SUCCESS);
        n = frame.pictureNumber;
        if (auto it = overUsb.find(n); it != overUsb.end()) {
            EXPECT_TRUE(frame.data == it->second) << "frame " << n << " differs";
            EXPECT_FALSE(frame.data.empty());
            ++compared;
        }
    }
    EXPECT_EQ(compared, overUsb.size());
    EXPECT_TRUE(testing_support::StopAndClose(local.Device(), stream));
}

std::vector<FramesCase> AllCases() {
    std::vector<FramesCase> cases;
    for (ImageSource source :
         {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo, ImageSource::kHei}) {
        for (Format format :
             {Format::kI420, Format::kYuy2, Format::kRgb555, Format::kRgb24, Format::kTjpg}) {
            cases.push_back({source, format, 320, 240});
        }
    }
    cases.push_back({ImageSource::kOv7620, Format::kI420, 640, 480});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndFormat, UsbFrames, testing::ValuesIn(AllCases()), CaseName);

// The device as the camera class sees it: the emulation is found as a camera, each alternate
// setting reports its own endpoint's packet size, vendor requests reach the bridge both ways.
TEST(UsbDevice, FindsTheCameraAndReportsEachSettingsPacketSize) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    std::string error;
    const std::vector<UsbDeviceInfo> devices = ListUsbDevices(&error);
    UsbDeviceSelector place;
    place.byAddress = true;
    place.bus = sim::kEmulatedBus;
    place.address = sim::kEmulatedAddress;
    UsbDeviceInfo found;
    ASSERT_TRUE(FindUsbDevice(devices, place, &found)) << error;
    EXPECT_TRUE(found.looksLikeCamera);
    EXPECT_EQ(found.vendor, sim::kEmulatedVendor);
    EXPECT_EQ(found.alternateSettings, 17u);

    for (UCHAR setting = 2; setting <= 16; ++setting) {
        USHORT size = 0;
        ASSERT_EQ(camera.Usb().SelectAlternateSetting(0, setting, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, sim::PacketSizeOfAlternateSetting(setting)) << "setting " << int(setting);
        EXPECT_EQ(camera.Camera().AlternateSetting(), setting);
    }
    ASSERT_EQ(camera.Usb().SelectAlternateSetting(0, 0, nullptr), STATUS_SUCCESS);

    ASSERT_EQ(camera.Usb().ControlTransfer(false, 0, 0x3412, 0x20, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(camera.Camera().Register(0x20), 0x3412);
    // The waveform port takes a six-byte data stage.
    UCHAR sixBytes[6] = {};
    ULONG length = sizeof(sixBytes);
    ASSERT_EQ(camera.Usb().ControlTransfer(false, 0, 0x0001, 6, sixBytes, &length), STATUS_SUCCESS);
    ASSERT_FALSE(camera.Camera().Transfers().empty());
    EXPECT_EQ(camera.Camera().Transfers().back().data.size(), 6u);
    UCHAR two[2] = {};
    length = sizeof(two);
    ASSERT_EQ(camera.Usb().ControlTransfer(true, 1, 0, 0x20, two, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(two[0] | (two[1] << 8), 0x3412);
}

TEST(UsbDevice, ANameThatMatchesNothingSaysHowToFindOne) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    std::string error;
    UsbDeviceSelector selector;
    ASSERT_TRUE(ParseUsbDeviceSelector("1209:0001#1", &selector, &error));
    EXPECT_EQ(LibusbCameraDevice::Open(selector, &error), nullptr);
    EXPECT_NE(error.find("no USB device 1209:0001#1"), std::string::npos) << error;
    EXPECT_NE(error.find("pccam list"), std::string::npos) << error;
    for (const char* bad : {"1209", "12345:1", "1-", "usb:1-2", "1209:0001#x"}) {
        EXPECT_FALSE(ParseUsbDeviceSelector(bad, &selector, &error)) << bad;
    }
    ASSERT_TRUE(ParseUsbDeviceSelector("3-17", &selector, &error));
    EXPECT_TRUE(selector.byAddress);
    EXPECT_EQ(UsbDeviceSelectorText(selector), "3-17");
}

// A vendor request the camera stalls fails with the status the driver handles; the next works.
TEST(UsbFaults, AStalledControlTransferFailsAndTheNextWorks) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    camera.Camera().FailNthTransfer(1);
    UCHAR two[2] = {};
    ULONG length = sizeof(two);
    EXPECT_EQ(camera.Usb().ControlTransfer(true, 1, 0, 0x20, two, &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length, 0u);
    length = sizeof(two);
    EXPECT_EQ(camera.Usb().ControlTransfer(true, 1, 0, 0x20, two, &length), STATUS_SUCCESS);

    // A stall in the middle of a stream start ends as it does on the in-process camera; after
    // it the next start streams.
    testing_support::SimCamera local(ImageSource::kOv7620);
    for (unsigned nth : {5u, 40u}) {
        camera.Camera().FailNthTransfer(nth);
        local.Usb().FailNthTransfer(nth);
        HW_STREAM_OBJECT* overUsb =
            testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 320, 240);
        HW_STREAM_OBJECT* inProcess =
            testing_support::OpenRunningPin(local.Device(), 0, MEDIASUBTYPE_I420, 320, 240);
        EXPECT_EQ(overUsb != nullptr, inProcess != nullptr) << "transfer " << nth;
        if (overUsb != nullptr) {
            testing_support::StopAndClose(camera.Device(), overUsb);
        }
        if (inProcess != nullptr) {
            testing_support::StopAndClose(local.Device(), inProcess);
        }
    }
    HW_STREAM_OBJECT* stream =
        testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    const Read frame = ReadFrame(camera.Device(), stream, 320 * 240 * 3 / 2);
    EXPECT_EQ(frame.status, STATUS_SUCCESS);
    EXPECT_TRUE(testing_support::StopAndClose(camera.Device(), stream));
}

// Damaged packets arrive with an error status, a refused URB submission is tried again, and the
// stream goes on delivering whole frames after both.
TEST(UsbFaults, ErrorPacketsAndRefusedSubmitsLeaveTheStreamRunning) {
    EmulatedCamera camera(ImageSource::kHei);
    ASSERT_TRUE(camera.Ready());
    camera.Emulated().RefuseSubmits(2);
    HW_STREAM_OBJECT* stream =
        testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    const size_t bytes = 320 * 240 * 3 / 2;
    EXPECT_EQ(ReadFrame(camera.Device(), stream, bytes).status, STATUS_SUCCESS);
    camera.Camera().FailPackets(3);
    unsigned whole = 0;
    for (int i = 0; i < 4; ++i) {
        const Read frame = ReadFrame(camera.Device(), stream, bytes);
        ASSERT_FALSE(frame.timedOut);
        ASSERT_EQ(frame.status, STATUS_SUCCESS);
        whole += frame.data.size() == bytes ? 1 : 0;
    }
    EXPECT_GE(whole, 2u);
    const auto* device = camera.Device().Camera();
    EXPECT_GE(device->Counters().errorPackets, 3u);
    EXPECT_EQ(camera.Usb().Stats().refusedSubmits, 2u);
    EXPECT_EQ(camera.Usb().Stats().droppedPackets, 0u);
    EXPECT_TRUE(testing_support::StopAndClose(camera.Device(), stream));
    EXPECT_EQ(camera.Emulated().Stats().inFlight, 0u);
}

// A host short of bandwidth refuses settings: the stream takes the largest one granted, and with
// none granted it cannot start, with the same status as on the in-process camera.
TEST(UsbFaults, RefusedAlternateSettingsDownToNone) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    camera.Camera().GrantAlternateSettings(1u << 16);
    HW_STREAM_OBJECT* stream =
        testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 176, 144);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(camera.Camera().AlternateSetting(), 16u);
    EXPECT_EQ(ReadFrame(camera.Device(), stream, 176 * 144 * 3 / 2).status, STATUS_SUCCESS);
    EXPECT_TRUE(testing_support::StopAndClose(camera.Device(), stream));

    camera.Camera().GrantAlternateSettings(0);
    HW_STREAM_OBJECT* refused = nullptr;
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    NTSTATUS usbStatus = STATUS_SUCCESS;
    {
        const HW_STREAM_INFORMATION* info = camera.Device().StreamInfo(0);
        ASSERT_NE(info, nullptr);
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[0]);
        ULONG returned = 0;
        ASSERT_EQ(camera.Device().IntersectDataRange(0, range, sizeof(*range), &format,
                                                     sizeof(format), &returned),
                  STATUS_SUCCESS);
        ASSERT_EQ(camera.Device().OpenStream(0, &format, sizeof(format), &refused), STATUS_SUCCESS);
        usbStatus = camera.Device().SetStreamState(refused, KSSTATE_ACQUIRE);
        camera.Device().CloseStream(refused);
    }
    EXPECT_FALSE(NT_SUCCESS(usbStatus));
    testing_support::SimCamera local(ImageSource::kOv7620);
    local.Usb().GrantAlternateSettings(0);
    HW_STREAM_OBJECT* localStream = nullptr;
    ASSERT_EQ(local.Device().OpenStream(0, &format, sizeof(format), &localStream), STATUS_SUCCESS);
    EXPECT_EQ(local.Device().SetStreamState(localStream, KSSTATE_ACQUIRE), usbStatus);
    local.Device().CloseStream(localStream);
}

// The camera pulled out while reads wait: they complete with the device-gone status, later reads
// too, at once; stopping and closing still work and leave nothing behind.
TEST(UsbFaults, UnplugWhileStreamingCompletesPendingReadsAsGone) {
    const pool::Stats before = pool::GetStats();
    {
        EmulatedCamera camera(ImageSource::kSanyo);
        ASSERT_TRUE(camera.Ready());
        HW_STREAM_OBJECT* stream =
            testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 320, 240);
        ASSERT_NE(stream, nullptr);
        const size_t bytes = 320 * 240 * 3 / 2;
        ASSERT_EQ(ReadFrame(camera.Device(), stream, bytes).status, STATUS_SUCCESS);
        std::vector<std::uint8_t> a(bytes), b(bytes);
        FrameRead first(a.data(), static_cast<ULONG>(bytes));
        FrameRead second(b.data(), static_cast<ULONG>(bytes));
        camera.Device().SubmitRead(stream, first);
        camera.Device().SubmitRead(stream, second);
        camera.Emulated().Unplug();
        ASSERT_TRUE(first.WaitFor(kFrameWaitMs));
        ASSERT_TRUE(second.WaitFor(kFrameWaitMs));
        // A frame whose packets had all arrived before the camera went may still be delivered.
        for (const FrameRead* read : {&first, &second}) {
            EXPECT_TRUE(read->Status() == STATUS_DEVICE_NOT_CONNECTED ||
                        read->Status() == STATUS_SUCCESS)
                << std::hex << read->Status();
        }
        EXPECT_EQ(second.Status(),
                  first.Status() == STATUS_SUCCESS ? second.Status() : STATUS_DEVICE_NOT_CONNECTED);
        Read later;
        for (int i = 0; i < 5 && later.status != STATUS_DEVICE_NOT_CONNECTED; ++i) {
            later = ReadFrame(camera.Device(), stream, bytes);
            ASSERT_FALSE(later.timedOut);
        }
        EXPECT_EQ(later.status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(camera.Usb().Gone());
        // Once gone, a read completes at once.
        EXPECT_EQ(ReadFrame(camera.Device(), stream, bytes).status, STATUS_DEVICE_NOT_CONNECTED);
        camera.Device().SetStreamState(stream, KSSTATE_PAUSE);
        camera.Device().SetStreamState(stream, KSSTATE_STOP);
        camera.Device().CloseStream(stream);
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, before.liveBlocks) << "pool blocks leaked";
}

// Packets the full queue cannot take leave a gap, which an error packet marks where it is: the
// frame around it is dropped, not joined across it.
TEST(UsbFaults, AFullQueueMarksItsGapWithAnErrorPacket) {
    LibusbCameraDevice::Options options;
    options.queuePackets = 64;
    EmulatedCamera camera(ImageSource::kOv7620, options);
    ASSERT_TRUE(camera.Ready());
    USHORT size = 0;
    ASSERT_EQ(camera.Usb().SelectAlternateSetting(0, 2, &size), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(32 * size);
    USBD_ISO_PACKET_DESCRIPTOR packets[32];
    ULONG read = 0;
    ASSERT_EQ(camera.Usb().ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                                  packets, 0, &read),
              STATUS_SUCCESS);  // the bus starts
    // A reader away for 300 ms of packets: the queue fills after 64.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<LONG> statuses;
    for (int i = 0; i < 100 && statuses.size() < 70; ++i) {
        ASSERT_EQ(camera.Usb().ReadIsochronousPackets(
                      buffer.data(), static_cast<ULONG>(buffer.size()), packets, 32, &read),
                  STATUS_SUCCESS);
        for (ULONG p = 0; p < read; ++p) {
            statuses.push_back(packets[p].Status);
        }
        if (read == 0) {
            camera.Usb().WaitForPackets(100, nullptr);
        }
    }
    EXPECT_GT(camera.Usb().Stats().droppedPackets, 0u);
    ASSERT_GE(statuses.size(), 65u);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(statuses[i], 0) << i;
    }
    EXPECT_EQ(statuses[64], kUsbdStatusBufferOverrun);
    ASSERT_EQ(camera.Usb().SelectAlternateSetting(0, 0, &size), STATUS_SUCCESS);
}

// A reader waiting for packets returns when woken or told to stop, not after its timeout; reads
// themselves never wait.
TEST(UsbFaults, AWaitForPacketsEndsAtAWakeOrAStop) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop flag" : "WakeWaiters");
        stop = false;
        const Clock::time_point start = Clock::now();
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (byStop) {
                stop = true;
            }
            camera.Usb().WakeWaiters();
        });
        camera.Usb().WaitForPackets(10000, &stop);
        waker.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
}

// A stop whose cancelled transfers the host never gives back: after the stop's wait the device
// counts as failed (every call fails as if unplugged), frees nothing the host still holds, and
// closes cleanly once the host lets them go.
TEST(UsbFaults, AStopTheHostNeverAnswersFailsTheDevice) {
    LibusbCameraDevice::Options options;
    options.cancelWaitMs = 300;
    EmulatedCamera camera(ImageSource::kOv7620, options);
    ASSERT_TRUE(camera.Ready());
    USHORT size = 0;
    ASSERT_EQ(camera.Usb().SelectAlternateSetting(0, 2, &size), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(32 * size);
    USBD_ISO_PACKET_DESCRIPTOR packets[32];
    ULONG read = 0;
    ASSERT_EQ(camera.Usb().ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                                  packets, 32, &read),
              STATUS_SUCCESS);
    camera.Emulated().HoldDiscards(true);
    EXPECT_EQ(camera.Usb().SelectAlternateSetting(0, 0, &size), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(camera.Usb().Failed());
    EXPECT_EQ(camera.Usb().ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                                  packets, 32, &read),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(camera.Usb().ControlTransfer(false, 0, 0, 0x20, nullptr, nullptr),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(camera.Usb().SelectAlternateSetting(0, 2, &size), STATUS_DEVICE_NOT_CONNECTED);
    // The host lets them go at last: they come back, and closing frees them.
    camera.Emulated().HoldDiscards(false);
    for (int i = 0; i < 500 && camera.Emulated().Stats().inFlight > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(camera.Emulated().Stats().inFlight, 0u);
}

// Starts and stops in a row: each start streams, each stop returns every URB.
TEST(UsbStreaming, HundredStartStopCycles) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    for (int cycle = 0; cycle < 100; ++cycle) {
        HW_STREAM_OBJECT* stream =
            testing_support::OpenRunningPin(camera.Device(), 0, MEDIASUBTYPE_I420, 160, 120);
        ASSERT_NE(stream, nullptr) << "cycle " << cycle;
        if (cycle % 10 == 0) {
            const Read frame = ReadFrame(camera.Device(), stream, 160 * 120 * 3 / 2);
            ASSERT_EQ(frame.status, STATUS_SUCCESS) << "cycle " << cycle;
        }
        ASSERT_TRUE(testing_support::StopAndClose(camera.Device(), stream)) << "cycle " << cycle;
        ASSERT_EQ(camera.Emulated().Stats().inFlight, 0u) << "cycle " << cycle;
    }
}

// The libusb event thread, the pipeline's thread and a control thread at once: property sets
// that write bridge and sensor registers over the default pipe while isochronous transfers
// complete and frames are read. Every read completes and frames after the last change are whole.
// Built under ThreadSanitizer in CI.
TEST(UsbStreaming, ControlsSetFromAnotherThreadWhileFramesAreRead) {
    EmulatedCamera camera(ImageSource::kOv7620);
    ASSERT_TRUE(camera.Ready());
    StreamClassDevice& device = camera.Device();
    HW_STREAM_OBJECT* stream =
        testing_support::OpenRunningPin(device, 0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    std::atomic<bool> done{false};
    std::thread controls([&]() {
        for (LONG round = 0; !done; ++round) {
            EXPECT_EQ(
                testing_support::SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                            KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, (round * 37) % 256),
                STATUS_SUCCESS);
            EXPECT_EQ(testing_support::SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                                  KSPROPERTY_VIDEOPROCAMP_SATURATION,
                                                  255 - (round * 37) % 256),
                      STATUS_SUCCESS);
        }
    });
    constexpr size_t kBytes = 320 * 240 * 3 / 2;
    for (int i = 0; i < 8; ++i) {
        const Read frame = ReadFrame(device, stream, kBytes);
        EXPECT_FALSE(frame.timedOut) << "frame " << i;
        EXPECT_EQ(frame.status, STATUS_SUCCESS) << "frame " << i;
    }
    done = true;
    controls.join();
    const Read last = ReadFrame(device, stream, kBytes);
    EXPECT_EQ(last.status, STATUS_SUCCESS);
    EXPECT_EQ(last.data.size(), kBytes);
    EXPECT_TRUE(testing_support::StopAndClose(device, stream));
    EXPECT_EQ(camera.Emulated().Stats().inFlight, 0u);
}

}  // namespace

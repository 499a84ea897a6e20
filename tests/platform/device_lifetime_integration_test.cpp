// Whole device lifetimes on the simulated camera, every sensor kind, with one fault injected at
// every point where one can strike: the Nth pool allocation, the Nth control transfer, or the
// camera vanishing at its Nth transfer. Load, initialize, open the capture pin by intersection,
// run, read frames through the pipeline in a decoded format and in "TJPG", set a control while
// the stream runs, stop, close and remove the device. Each run must end without a crash, a hang or
// a leak, and every refusal must be a failure status; a device that came up despite the fault
// must stream again once the fault is gone.
//
// Frames are 176x144 (the smallest size both formats offer), two a format, to keep the sweeps
// short under the sanitizers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "platform/ks/ks_video.h"
#include "platform/ks/stream_class_device.h"
#include "sim/simulated_camera.h"
#include "support/stream_frames.h"

namespace {

using sim::ImageSource;

constexpr ImageSource kKinds[] = {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo,
                                  ImageSource::kHei};
constexpr LONG kWidth = 176;
constexpr LONG kHeight = 144;
constexpr int kFramesPerFormat = 2;
constexpr unsigned kReadTimeoutMs = 5000;

// The simulated camera, which can also vanish at its Nth control transfer: that transfer and
// everything after it fails, as when the cable is pulled.
class VanishingCamera : public sim::SimulatedCamera {
  public:
    explicit VanishingCamera(ImageSource kind) : SimulatedCamera(kind) {}

    void UnplugAtTransfer(size_t n) { unplugAt_ = n; }
    size_t TransferCount() const { return transfers_; }

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override {
        if (++transfers_ == unplugAt_) {
            Unplug();
        }
        return SimulatedCamera::ControlTransfer(deviceToHost, request, value, index, data, length);
    }

  private:
    size_t transfers_ = 0;
    size_t unplugAt_ = 0;
};

struct Fault {
    size_t allocation = 0;  // the Nth pool allocation fails
    unsigned transfer = 0;  // the Nth control transfer fails
    size_t unplugAt = 0;    // the camera is gone from its Nth control transfer on
    bool Any() const { return allocation != 0 || transfer != 0 || unplugAt != 0; }
};

struct Counts {
    size_t allocations = 0;
    size_t transfers = 0;
};

// Opens the capture pin with its own range of that subtype at 176x144, through intersection.
NTSTATUS OpenPin(StreamClassDevice& device, const GUID& subtype, HW_STREAM_OBJECT** stream) {
    *stream = nullptr;
    const HW_STREAM_INFORMATION* info = device.StreamInfo(0);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (!(range->DataRange.SubFormat == subtype) ||
            range->VideoInfoHeader.bmiHeader.biWidth != kWidth ||
            range->VideoInfoHeader.bmiHeader.biHeight != kHeight) {
            continue;
        }
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        ULONG returned = 0;
        NTSTATUS status =
            device.IntersectDataRange(0, range, sizeof(*range), &format, sizeof(format), &returned);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return device.OpenStream(0, &format, sizeof(format), stream);
    }
    ADD_FAILURE() << "the capture pin offers no such range";
    return STATUS_NOT_FOUND;
}

NTSTATUS SetBrightness(StreamClassDevice& device, LONG value) {
    return testing_support::SetControl(device, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                       KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value);
}

// One stream of a format: open, run, read, set a control, stop, close. With `healthy` every step
// must succeed and every frame be whole; otherwise any step may be refused, but a refusal is a
// failure status and a read of a running stream always completes.
void StreamOnce(StreamClassDevice& device, const GUID& subtype, bool healthy) {
    HW_STREAM_OBJECT* stream = nullptr;
    NTSTATUS status = OpenPin(device, subtype, &stream);
    if (healthy) {
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    if (!NT_SUCCESS(status)) {
        EXPECT_EQ(stream, nullptr);
        return;
    }
    ASSERT_NE(stream, nullptr) << "an open that succeeded without a stream";
    KSSTATE reached = KSSTATE_STOP;
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        status = device.SetStreamState(stream, state);
        if (healthy) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "to state " << state;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        reached = state;
    }
    if (reached == KSSTATE_RUN) {
        std::vector<std::uint8_t> buffer(kWidth * kHeight * 4);
        for (int i = 0; i < kFramesPerFormat; ++i) {
            FrameRead read(buffer.data(), static_cast<ULONG>(buffer.size()));
            device.SubmitRead(stream, read);
            if (!read.WaitFor(kReadTimeoutMs)) {
                ADD_FAILURE() << "a read of a running stream never completed";
                break;  // the stop below cancels it
            }
            if (healthy) {
                EXPECT_EQ(read.Status(), STATUS_SUCCESS);
                if (subtype == MEDIASUBTYPE_TJPG) {
                    EXPECT_GT(read.BytesUsed(), 570u);
                } else {
                    EXPECT_EQ(read.BytesUsed(), ULONG(kWidth * kHeight * 3 / 2));
                }
            }
            EXPECT_LE(read.BytesUsed(), buffer.size());
            if (i == 0) {
                status = SetBrightness(device, 90 + i);
                if (healthy) {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                }
            }
        }
    }
    // Back down through every state reached; a refusal on the way down still moves on.
    if (reached == KSSTATE_RUN) {
        status = device.SetStreamState(stream, KSSTATE_PAUSE);
        if (healthy) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
    }
    if (reached != KSSTATE_STOP) {
        status = device.SetStreamState(stream, KSSTATE_STOP);
        if (healthy) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
    }
    status = device.CloseStream(stream);
    if (healthy) {
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
}

// One lifetime with `fault`; returns what a lifetime used (meaningful for a healthy one).
Counts RunLifetime(ImageSource kind, const Fault& fault) {
    Counts counts;
    registry::UseMemoryOnly();
    kclock::ScopedVirtualClock clock;
    const pool::Stats before = pool::GetStats();
    const bool healthy = !fault.Any();
    {
        VanishingCamera usb(kind);
        usb.UnplugAtTransfer(fault.unplugAt);
        usb.FailNthTransfer(fault.transfer);
        pool::FailNthAllocation(fault.allocation);

        EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
        std::unique_ptr<StreamClassDevice> device = StreamClassDevice::Create(&usb);
        NTSTATUS status = device != nullptr ? device->Initialize() : STATUS_INSUFFICIENT_RESOURCES;
        if (healthy) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        if (NT_SUCCESS(status)) {
            for (const GUID* subtype : {&MEDIASUBTYPE_I420, &MEDIASUBTYPE_TJPG}) {
                StreamOnce(*device, *subtype, healthy);
            }
            counts.allocations = pool::GetStats().totalAllocations - before.totalAllocations;
            counts.transfers = usb.TransferCount();
            // A device that came up through a passing fault streams again once it has gone.
            pool::FailNthAllocation(0);
            usb.ClearFaults();
            if (!healthy && fault.unplugAt == 0) {
                SCOPED_TRACE("after the fault");
                StreamOnce(*device, MEDIASUBTYPE_I420, true);
            }
        }
        device.reset();  // removal: streams closed, the device uninitialized
        pool::FailNthAllocation(0);
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, before.liveBlocks) << "pool blocks leaked";
    EXPECT_EQ(registry::OpenHandleCount(), 0u) << "registry handles left open";
    return counts;
}

// Every transfer point up to a bound; beyond it an even spread over the lifetime.
size_t TransferStride(const Counts& healthy) {
    constexpr size_t kMaxPoints = 250;
    return healthy.transfers / kMaxPoints + 1;
}

class DeviceLifetime : public ::testing::TestWithParam<ImageSource> {};

std::string KindName(const ::testing::TestParamInfo<ImageSource>& info) {
    static const char* const kNames[] = {"none", "saa7111", "ov7620", "sanyo", "hei"};
    return kNames[static_cast<int>(info.param)];
}

TEST_P(DeviceLifetime, SurvivesTheFailureOfEveryAllocation) {
    const Counts healthy = RunLifetime(GetParam(), {});
    ASSERT_GT(healthy.allocations, 0u);
    if (HasFailure()) {
        return;
    }
    for (size_t n = 1; n <= healthy.allocations + 1 && !HasFailure(); ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << healthy.allocations);
        Fault fault;
        fault.allocation = n;
        RunLifetime(GetParam(), fault);
    }
}

TEST_P(DeviceLifetime, SurvivesTheFailureOfEachControlTransfer) {
    const Counts healthy = RunLifetime(GetParam(), {});
    ASSERT_GT(healthy.transfers, 0u);
    for (size_t n = 1; n <= healthy.transfers + 1 && !HasFailure(); n += TransferStride(healthy)) {
        SCOPED_TRACE(::testing::Message() << "transfer " << n << " of " << healthy.transfers);
        Fault fault;
        fault.transfer = static_cast<unsigned>(n);
        RunLifetime(GetParam(), fault);
    }
}

TEST_P(DeviceLifetime, SurvivesTheCameraVanishingAtEachControlTransfer) {
    const Counts healthy = RunLifetime(GetParam(), {});
    ASSERT_GT(healthy.transfers, 0u);
    for (size_t n = 1; n <= healthy.transfers + 1 && !HasFailure(); n += TransferStride(healthy)) {
        SCOPED_TRACE(::testing::Message()
                     << "unplugged at transfer " << n << " of " << healthy.transfers);
        Fault fault;
        fault.unplugAt = n;
        RunLifetime(GetParam(), fault);
    }
}

// The camera vanishes with reads pending: they complete, reads after them fail, the stream can be
// stopped (or the device removed while it still runs), and nothing is left behind.
TEST_P(DeviceLifetime, AnUnplugWhileStreamingCompletesReadsAndRemovesTheDeviceCleanly) {
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped, then removed" : "removed while running");
        registry::UseMemoryOnly();
        kclock::ScopedVirtualClock clock;
        const pool::Stats before = pool::GetStats();
        {
            VanishingCamera usb(GetParam());
            ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
            std::unique_ptr<StreamClassDevice> device = StreamClassDevice::Create(&usb);
            ASSERT_NE(device, nullptr);
            ASSERT_EQ(device->Initialize(), STATUS_SUCCESS);
            HW_STREAM_OBJECT* stream = nullptr;
            ASSERT_EQ(OpenPin(*device, MEDIASUBTYPE_I420, &stream), STATUS_SUCCESS);
            for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
                ASSERT_EQ(device->SetStreamState(stream, state), STATUS_SUCCESS);
            }
            const ULONG frameBytes = kWidth * kHeight * 3 / 2;
            std::vector<std::uint8_t> a(frameBytes), b(frameBytes);
            FrameRead first(a.data(), frameBytes), second(b.data(), frameBytes);
            device->SubmitRead(stream, first);
            device->SubmitRead(stream, second);
            usb.Unplug();
            ASSERT_TRUE(first.WaitFor(kReadTimeoutMs));
            ASSERT_TRUE(second.WaitFor(kReadTimeoutMs));
            NTSTATUS status = second.Status();
            for (int i = 0; i < 8 && NT_SUCCESS(status); ++i) {
                FrameRead read(a.data(), frameBytes);
                device->SubmitRead(stream, read);
                ASSERT_TRUE(read.WaitFor(kReadTimeoutMs)) << "a read after the unplug hangs";
                status = read.Status();
            }
            EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
            if (stopFirst) {
                device->SetStreamState(stream, KSSTATE_PAUSE);
                device->SetStreamState(stream, KSSTATE_STOP);
                const usbcamd::StreamRecord* record = device->Camera()->FindStream(stream);
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(record->state, KSSTATE_STOP) << "the stream did not stop";
                FrameRead late(a.data(), frameBytes);
                EXPECT_FALSE(NT_SUCCESS(device->SubmitRead(stream, late)));
                EXPECT_TRUE(late.Done());
            }
            device.reset();
        }
        EXPECT_EQ(pool::GetStats().liveBlocks, before.liveBlocks) << "pool blocks leaked";
        EXPECT_EQ(registry::OpenHandleCount(), 0u) << "registry handles left open";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DeviceLifetime, ::testing::ValuesIn(kKinds), KindName);

}  // namespace

// A 640x480 stream over the USB path (the libusb device, through real libusb, on the camera
// emulated on usbfs) against the same stream from the in-process simulated camera, in the same
// run: the processor time per frame of the camera class and the driver, on the USB path with the
// libusb event thread and the device's reads added (goal: at most 1.2 times the in-process
// figure), and the time from a frame's last packet being reaped to its read completing (goal:
// median under 0.7 ms). The camera's own work (its encoder, and on the USB path the emulation's
// handler) is the device's and is left out of both.
//
// The program puts itself under umockdev's preload when it is not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/files/frame_files.h"
#include "driver/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/ks/frame_read.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/stream_class_device.h"
#include "platform/usb/libusb_camera_device.h"
#include "sim/picture.h"
#include "sim/usbfs/emulated_camera_program.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr ULONG kBufferBytes = kWidth * kHeight * 2 + 4096;  // I420, or any "TJPG" frame

std::unique_ptr<sim::EmulatedUsbCamera> gEmulated;

const std::string& ScenePath() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() /
                          ("pccam-usb-bench-" + std::to_string(::getpid()) + ".png");
        const sim::Picture scene = sim::MakeNaturalScene(kWidth, kHeight);
        frame_files::WritePng(file.string(), kWidth, kHeight, scene.rgb);
        return file.string();
    }();
    return path;
}

std::uint64_t SteadyNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The capture pin opened in I420 at 640x480 and run, as a capture application does.
HW_STREAM_OBJECT* RunPin(StreamClassDevice& device, const GUID& subtype) {
    const KS_DATARANGE_VIDEO* range = device.FindVideoRange(0, subtype, kWidth, kHeight);
    if (range == nullptr) {
        return nullptr;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    ULONG returned = 0;
    HW_STREAM_OBJECT* stream = nullptr;
    if (!NT_SUCCESS(device.IntersectDataRange(0, range, sizeof(*range), &format, sizeof(format),
                                              &returned)) ||
        !NT_SUCCESS(device.OpenStream(0, &format, sizeof(format), &stream))) {
        return nullptr;
    }
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        if (!NT_SUCCESS(device.SetStreamState(stream, state))) {
            return nullptr;
        }
    }
    return stream;
}

void StopPin(StreamClassDevice& device, HW_STREAM_OBJECT* stream) {
    device.SetStreamState(stream, KSSTATE_PAUSE);
    device.SetStreamState(stream, KSSTATE_ACQUIRE);
    device.SetStreamState(stream, KSSTATE_STOP);
    device.CloseStream(stream);
}

struct Figures {
    double cpuUsPerFrame = 0;
    double pipelineUs = 0, eventUs = 0, readUs = 0;  // of the run that set cpuUsPerFrame
    double callbackUs = 0;                           // the device's callbacks, within eventUs
    // The driver's raw-frame callback (decoding, conversion), within pipelineUs.
    double rawFrameUs = 0;
    std::vector<double> latencyUs;
};
Figures gInProcess;
Figures gUsb;
Figures gUsbTjpg;  // the driver passes "TJPG" frames through: latency without a frame's decoding

void Stream(benchmark::State& state, bool overUsb, bool tjpg = false) {
    registry::UseMemoryOnly();
    kclock::SetVirtual(!overUsb);  // the bus over USB runs in wall time
    std::string error;
    std::unique_ptr<sim::SimulatedCamera> local;
    std::unique_ptr<LibusbCameraDevice> usb;
    UsbCameraDevice* device = nullptr;
    if (overUsb) {
        UsbDeviceSelector selector;
        selector.vendor = sim::kEmulatedVendor;
        selector.product = sim::kEmulatedProduct;
        if (!gEmulated->Camera().SetSource(ScenePath(), &error) ||
            (usb = LibusbCameraDevice::Open(selector, &error)) == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
        device = usb.get();
    } else {
        local = std::make_unique<sim::SimulatedCamera>(sim::ImageSource::kOv7620);
        if (!local->SetSource(ScenePath(), &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        device = local.get();
    }
    std::unique_ptr<StreamClassDevice> stack = StreamClassDevice::Create(device);
    HW_STREAM_OBJECT* stream = nullptr;
    if (stack == nullptr || !NT_SUCCESS(stack->Initialize()) ||
        (stream = RunPin(*stack, tjpg ? MEDIASUBTYPE_TJPG : MEDIASUBTYPE_I420)) == nullptr) {
        state.SkipWithError("the camera did not start");
        return;
    }
    std::vector<std::uint8_t> buffer(kBufferBytes);
    auto read = [&](std::vector<double>* latency) {
        FrameRead frame(buffer.data(), kBufferBytes);
        stack->SubmitRead(stream, frame);
        if (!frame.WaitFor(5000)) {
            stack->SetStreamState(stream, KSSTATE_PAUSE);
            frame.Wait();
            return false;
        }
        if (latency != nullptr && usb != nullptr) {
            const std::uint64_t now = SteadyNs();
            const std::uint64_t reaped = usb->LastReadReapedNs();
            if (reaped != 0 && now >= reaped) {
                latency->push_back((now - reaped) / 1000.0);
            }
        }
        return NT_SUCCESS(frame.Status()) && frame.BytesUsed() > 0;
    };
    if (!read(nullptr)) {  // the pipeline is under way
        state.SkipWithError("no first frame");
    }
    const auto before = stack->Camera()->Counters();
    const std::uint64_t eventBefore = usb ? usb->EventThreadCpuNs() : 0;
    const std::uint64_t readBefore = usb ? usb->Stats().readCpuNs : 0;
    const std::uint64_t callbackBefore = usb ? usb->Stats().callbackCpuNs : 0;
    std::uint64_t frames = 0;
    Figures& figures = tjpg ? gUsbTjpg : overUsb ? gUsb : gInProcess;
    for (auto _ : state) {
        if (!read(&figures.latencyUs)) {
            state.SkipWithError("a frame was not delivered");
            break;
        }
        ++frames;
    }
    const auto after = stack->Camera()->Counters();
    const double pipelineNs = static_cast<double>(after.cpuNanoseconds - before.cpuNanoseconds);
    double eventNs = 0;
    double readNs = 0;
    double callbackNs = 0;
    if (usb != nullptr) {
        callbackNs = static_cast<double>(usb->Stats().callbackCpuNs - callbackBefore);
        eventNs = static_cast<double>(usb->EventThreadCpuNs() - eventBefore);
        readNs = static_cast<double>(usb->Stats().readCpuNs - readBefore);
        state.counters["dropped_packets"] = static_cast<double>(usb->Stats().droppedPackets);
    }
    StopPin(*stack, stream);
    stack.reset();
    if (frames == 0) {
        return;
    }
    const double perFrame = 1000.0 * static_cast<double>(frames);
    const double cpuUs = (pipelineNs + eventNs + readNs) / perFrame;
    state.counters["cpu_us_per_frame"] = cpuUs;
    if (figures.cpuUsPerFrame == 0 || cpuUs < figures.cpuUsPerFrame) {
        const ULONGLONG calls = after.rawFrameCalls - before.rawFrameCalls;
        figures.rawFrameUs = calls != 0 ? static_cast<double>(after.rawFrameCpuNanoseconds -
                                                              before.rawFrameCpuNanoseconds) /
                                              1000.0 / static_cast<double>(calls)
                                        : 0;
        figures.cpuUsPerFrame = cpuUs;
        figures.pipelineUs = pipelineNs / perFrame;
        figures.eventUs = eventNs / perFrame;
        figures.readUs = readNs / perFrame;
        figures.callbackUs = callbackNs / perFrame;
    }
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(
        values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (const int code = sim::StartEmulatedCameraProgram(argv, &gEmulated); code >= 0) {
        return code;
    }
    DriverEntry(nullptr, nullptr);
    benchmark::RegisterBenchmark("stream/InProcess/I420/640x480",
                                 [](benchmark::State& state) { Stream(state, false); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(90);
    benchmark::RegisterBenchmark("stream/Usb/I420/640x480",
                                 [](benchmark::State& state) { Stream(state, true); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(90);
    benchmark::RegisterBenchmark("stream/Usb/TJPG/640x480",
                                 [](benchmark::State& state) { Stream(state, true, true); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(90);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nCamera class and driver processor time per 640x480 I420 frame (same run):\n");
    std::printf("  in-process camera        %8.1f us\n", gInProcess.cpuUsPerFrame);
    std::printf(
        "  USB (libusb, usbfs)      %8.1f us  (pipeline %.1f, event thread %.1f of which the "
        "device's transfer callbacks %.1f, device reads %.1f)\n",
        gUsb.cpuUsPerFrame, gUsb.pipelineUs, gUsb.eventUs, gUsb.callbackUs, gUsb.readUs);
    // The same decoding costs more in a live stream than alone: its tables and buffers are out of
    // the cache when the frame arrives, and the other threads of the stream run on the same
    // processors meanwhile.
    std::printf(
        "  of which the driver's raw-frame callback (decoding, conversion): in-process %.1f us, "
        "USB %.1f us\n",
        gInProcess.rawFrameUs, gUsb.rawFrameUs);
    if (gInProcess.cpuUsPerFrame > 0) {
        std::printf("  ratio USB / in-process   %8.2f  (goal: at most 1.2)\n",
                    gUsb.cpuUsPerFrame / gInProcess.cpuUsPerFrame);
    }
    std::printf(
        "I420 frames, last packet reaped to read completed (decoding and conversion "
        "included), over %zu frames: median %.0f us, "
        "99th percentile %.0f us (goal: median under 700 us)\n",
        gUsb.latencyUs.size(), Percentile(gUsb.latencyUs, 0.5), Percentile(gUsb.latencyUs, 0.99));
    std::printf(
        "  the same for \"TJPG\" (passed through, no decoding): median %.0f us, 99th "
        "percentile %.0f us\n",
        Percentile(gUsbTjpg.latencyUs, 0.5), Percentile(gUsbTjpg.latencyUs, 0.99));
    std::filesystem::remove(ScenePath());
    benchmark::Shutdown();
    gEmulated.reset();
    return 0;
}

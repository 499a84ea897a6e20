// A running stream whose device delivers no packets, as a real bus does between transfers: the
// processor time the camera class's pipeline spends per second of wall time while it waits. Ours
// waits on the device; the peer is the same device answering at once with nothing, so that the
// pipeline asks again and again, as it did before it waited. After the runs a table quotes the
// peer's time as a multiple of ours (above 1: ours uses less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <cstdio>
#include "driver/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/stream_class_device.h"
#include "sim/simulated_camera.h"

namespace {

double gOurs = 0;  // processor milliseconds per second of wall time
double gPeer = 0;

// The simulated bridge whose isochronous pipe carries nothing once a stream runs.
class SilentCamera : public sim::SimulatedCamera {
  public:
    SilentCamera(bool waits) : SimulatedCamera(sim::ImageSource::kOv7620), waits_(waits) {}

    NTSTATUS ReadIsochronousPackets(UCHAR*, ULONG, USBD_ISO_PACKET_DESCRIPTOR*, ULONG,
                                    ULONG* packetsRead) override {
        *packetsRead = 0;
        return STATUS_SUCCESS;
    }
    void WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) override {
        if (!waits_) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                       [stop] { return stop->load(); });
    }
    void WakeWaiters() override {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

  private:
    bool waits_;
    std::mutex mutex_;
    std::condition_variable wake_;
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void IdleStream(benchmark::State& state, bool waits) {
    registry::UseMemoryOnly();
    kclock::SetVirtual(false);
    SilentCamera camera(waits);
    DriverEntry(nullptr, nullptr);
    std::unique_ptr<StreamClassDevice> device = StreamClassDevice::Create(&camera);
    if (device == nullptr || !NT_SUCCESS(device->Initialize())) {
        state.SkipWithError("the device did not start");
        return;
    }
    const KS_DATARANGE_VIDEO* range = device->FindVideoRange(0, MEDIASUBTYPE_I420, 320, 240);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    ULONG returned = 0;
    HW_STREAM_OBJECT* stream = nullptr;
    if (range == nullptr ||
        !NT_SUCCESS(device->IntersectDataRange(0, range, sizeof(*range), &format, sizeof(format),
                                               &returned)) ||
        !NT_SUCCESS(device->OpenStream(0, &format, sizeof(format), &stream))) {
        state.SkipWithError("the pin did not open");
        return;
    }
    for (KSSTATE next : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        device->SetStreamState(stream, next);
    }
    // Each iteration is 100 ms of wall time with the stream running and nothing on the bus.
    double cpu = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cpu += ProcessCpuSeconds() - start;
    }
    for (KSSTATE next : {KSSTATE_PAUSE, KSSTATE_STOP}) {
        device->SetStreamState(stream, next);
    }
    device->CloseStream(stream);
    const double wall = 0.1 * static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / wall;
    (waits ? gOurs : gPeer) = 1000.0 * cpu / wall;
}

BENCHMARK_CAPTURE(IdleStream, WaitsOnTheDevice, true)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(IdleStream, AsksAgainAtOnce, false)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gOurs > 0 || gPeer > 0) {
        std::printf(
            "\nidle stream: ours %.3f ms of processor time a second, peer %.3f ms; "
            "peer / ours = %.0f\n",
            gOurs, gPeer, gOurs > 0 ? gPeer / gOurs : 0.0);
    }
    return 0;
}

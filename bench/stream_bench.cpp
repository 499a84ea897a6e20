// A whole 640x480 stream through the stack, as a capture application runs it: the simulated
// camera behind the stream class, the camera class's pipeline and the driver, frames read through
// read requests. The camera's own encoding runs in the USB device's reads and is left out: the
// figure is the pipeline's processor time (camera class and driver) per frame, quoted as a share
// of the bus time the frame took in the same run (goal: at most 2%), and as the frames a second
// that time would allow.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/camera/driver_session.h"
#include "app/files/frame_files.h"
#include "platform/kernel/cpu_features.h"
#include "sim/picture.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Case {
    const char* name;
    frame_files::Format format;
    bool simd;
};
constexpr Case kCases[] = {
    {"TJPG", frame_files::Format::kTjpg, true},
    {"I420", frame_files::Format::kI420, true},
    {"YUY2", frame_files::Format::kYuy2, true},
    {"RGB555", frame_files::Format::kRgb555, true},
    {"RGB24", frame_files::Format::kRgb24, true},
    {"RGB24Plain", frame_files::Format::kRgb24, false},
};

// The camera looks at a natural scene (a PNG the scene source reads), so that frames carry about
// as much coded data as a real room's.
const std::string& ScenePath() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() /
                          ("pccam-stream-bench-" + std::to_string(::getpid()) + ".png");
        const sim::Picture scene = sim::MakeNaturalScene(kWidth, kHeight);
        frame_files::WritePng(file.string(), kWidth, kHeight, scene.rgb);
        return file.string();
    }();
    return path;
}

struct Figures {
    double cpuMicrosecondsPerFrame;
    double busMillisecondsPerFrame;
};
std::map<std::string, Figures> gFigures;

void RunStream(benchmark::State& state, const Case& c) {
    if (c.simd) {
        cpu::ClearForcedMmx();
    } else {
        cpu::ForceMmx(false);
    }
    std::string error;
    CameraSession session;
    CameraSession::Settings settings;
    settings.persistent = false;
    if (!session.Open(*FindSensor("ov7620"), settings, &error) ||
        !session.Camera()->SetSource(ScenePath(), &error) ||
        !session.OpenPin(0, c.format, kWidth, kHeight, &error) ||
        !session.SetState(KSSTATE_RUN, &error)) {
        state.SkipWithError(error.c_str());
        cpu::ClearForcedMmx();
        return;
    }
    std::vector<std::uint8_t> frame;
    CameraSession::FrameInfo info{};
    if (session.ReadFrame(&frame, &info) != STATUS_SUCCESS) {  // the pipeline is under way
        state.SkipWithError("no first frame");
    }
    const auto before = session.Device()->Camera()->Counters();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        if (session.ReadFrame(&frame, &info) != STATUS_SUCCESS || frame.empty()) {
            state.SkipWithError("a frame was not delivered");
            break;
        }
        ++frames;
    }
    const auto after = session.Device()->Camera()->Counters();
    session.ClosePin();
    cpu::ClearForcedMmx();
    if (frames == 0) {
        return;
    }
    const double cpuUs = (after.cpuNanoseconds - before.cpuNanoseconds) / 1000.0 / frames;
    const double busMs =
        static_cast<double>(after.busMilliseconds - before.busMilliseconds) / frames;
    state.counters["cpu_us_per_frame"] = cpuUs;
    state.counters["bus_ms_per_frame"] = busMs;
    state.counters["cpu_share_of_bus_pct"] = busMs > 0 ? 100.0 * cpuUs / (busMs * 1000.0) : 0.0;
    state.counters["cpu_fps"] = cpuUs > 0 ? 1e6 / cpuUs : 0.0;
    // With repetitions the least disturbed run counts.
    const auto known = gFigures.find(c.name);
    if (known == gFigures.end() || cpuUs < known->second.cpuMicrosecondsPerFrame) {
        gFigures[c.name] = {cpuUs, busMs};
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(("stream/" + std::string(c.name) + "/640x480").c_str(),
                                     [&c](benchmark::State& state) { RunStream(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nPipeline processor time per 640x480 frame against the frame's bus time "
        "(same run; goal: at most 2%%):\n");
    for (const Case& c : kCases) {
        const auto f = gFigures.find(c.name);
        if (f == gFigures.end()) {
            continue;
        }
        const double share = 100.0 * f->second.cpuMicrosecondsPerFrame /
                             (f->second.busMillisecondsPerFrame * 1000.0);
        std::printf("  %-11s %8.1f us of %5.1f ms bus  = %5.2f%%  (%6.0f frames/s of CPU)\n",
                    c.name, f->second.cpuMicrosecondsPerFrame, f->second.busMillisecondsPerFrame,
                    share, 1e6 / f->second.cpuMicrosecondsPerFrame);
    }
    std::filesystem::remove(ScenePath());
    benchmark::Shutdown();
    return 0;
}

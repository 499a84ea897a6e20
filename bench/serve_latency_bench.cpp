// How old a frame is when `pccam serve` has written it to a viewer's socket (from the camera's
// read completing), with one viewer and with sixteen reading /stream.mjpg at once: the server's
// own routes and camera on a loopback port, each viewer an HTTP client on a thread of its own.
// Reported as the median and 99th percentile of every frame sent during the run, and the ratio of
// sixteen viewers' figures to one viewer's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/camera/driver_session.h"
#include "app/live_view/frame_ages.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/live_camera.h"
#include "app/live_view/serve_routes.h"

namespace {

using namespace std::chrono_literals;

// Long enough for some 90 frames at the camera's 30 a second.
constexpr auto kRunTime = 3s;

std::map<int, FrameAges::Figures> gFigures;

void ServeToViewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const auto registry = std::filesystem::temp_directory_path() /
                          ("pccam-serve-bench-" + std::to_string(::getpid()) + ".reg");
    ::setenv("PCCAM_REGISTRY", registry.c_str(), 1);
    for (auto _ : state) {
        FrameHub hub(static_cast<unsigned>(viewers));
        FrameAges ages(100000);  // every send of the run
        LiveCamera camera(*FindSensor("ov7620"), &hub, false);
        http_guard::Policy policy;
        policy.bindAddress = "127.0.0.1";
        httplib::Server server;
        server.new_task_queue = [viewers] { return new httplib::ThreadPool(viewers + 4); };
        serve_routes::Route(server, camera, hub, ages, policy);
        policy.port = server.bind_to_any_port("127.0.0.1");
        std::string error;
        if (policy.port <= 0 || !camera.Start("", 320, 240, &error)) {
            state.SkipWithError(("cannot serve: " + error).c_str());
            break;
        }
        std::thread listener([&server] { server.listen_after_bind(); });
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < viewers; ++i) {
            readers.emplace_back([&] {
                httplib::Client client("127.0.0.1", policy.port);
                client.Get("/stream.mjpg", [&](const char*, size_t) { return !stop.load(); });
            });
        }
        std::this_thread::sleep_for(kRunTime);
        stop = true;
        hub.Close();
        for (std::thread& reader : readers) {
            reader.join();
        }
        server.stop();
        listener.join();
        camera.Stop(&error);
        const FrameAges::Figures figures = ages.Current();
        gFigures[viewers] = figures;
        state.counters["median_ms"] = figures.medianMs;
        state.counters["p99_ms"] = figures.p99Ms;
        state.counters["sends"] = static_cast<double>(figures.samples);
    }
    std::filesystem::remove(registry);
}

}  // namespace

BENCHMARK(ServeToViewers)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gFigures.count(1) != 0 && gFigures.count(16) != 0 && gFigures[1].medianMs > 0 &&
        gFigures[1].p99Ms > 0) {
        std::printf(
            "frame age, 16 viewers against 1: median %.2f ms / %.2f ms = %.2fx, "
            "p99 %.2f ms / %.2f ms = %.2fx\n",
            gFigures[16].medianMs, gFigures[1].medianMs,
            gFigures[16].medianMs / gFigures[1].medianMs, gFigures[16].p99Ms, gFigures[1].p99Ms,
            gFigures[16].p99Ms / gFigures[1].p99Ms);
    }
    return 0;
}

// How long a request to `pccam serve` takes while other connections sit idle: 0, 100 and 1,000 of
// them held open on loopback, a third with a request cut short after its first header line, the
// rest having sent nothing. The server's own routes and camera, behind its front (a thread a
// connection, a header time limit), against the peer: the same routes on cpp-httplib's thread pool
// as serve ran them before (24 threads: 16 viewers and 8 more, keep-alive 2 s, reads 5 s). Each
// iteration opens the idle connections, times one GET /api/status on a new connection, and closes
// them. Reported per case with the ratio of the peer's time to ours.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/camera/driver_session.h"
#include "app/live_view/frame_ages.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/gated_server.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/live_camera.h"
#include "app/live_view/serve_routes.h"
#include "ratio_reporter.h"

namespace {

// The camera and both servers, up for the whole run.
struct Servers {
    FrameHub hub{16};
    FrameAges ages;
    std::unique_ptr<LiveCamera> camera;
    http_guard::Policy ourPolicy, peerPolicy;
    httplib::Server handler;
    std::unique_ptr<gated_server::GatedServer> ours;
    httplib::Server peer;
    std::thread ourListener, peerListener;

    bool Start() {
        camera = std::make_unique<LiveCamera>(*FindSensor("ov7620"), &hub, false);
        std::string error;
        if (!camera->Start("", 320, 240, &error)) {
            std::fprintf(stderr, "cannot start the camera: %s\n", error.c_str());
            return false;
        }
        ourPolicy.bindAddress = peerPolicy.bindAddress = "127.0.0.1";
        handler.set_read_timeout(5);
        handler.set_write_timeout(3);
        serve_routes::Route(handler, *camera, hub, ages, ourPolicy);
        gated_server::Limits limits;
        limits.connections = 1024 + 16;
        ours = std::make_unique<gated_server::GatedServer>(handler, limits);
        ourPolicy.port = ours->Bind("127.0.0.1", 0);

        peer.new_task_queue = [] { return new httplib::ThreadPool(16 + 8); };
        peer.set_keep_alive_timeout(2);
        peer.set_read_timeout(5);
        peer.set_write_timeout(3);
        serve_routes::Route(peer, *camera, hub, ages, peerPolicy);
        peerPolicy.port = peer.bind_to_any_port("127.0.0.1");
        if (ourPolicy.port <= 0 || peerPolicy.port <= 0) {
            return false;
        }
        ourListener = std::thread([this] { ours->listen_after_bind(); });
        peerListener = std::thread([this] { peer.listen_after_bind(); });
        while (!ours->is_running() || !peer.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ~Servers() {
        hub.Close();
        if (ours != nullptr) {
            ours->Stop();
        }
        peer.stop();
        if (ourListener.joinable()) {
            ourListener.join();
        }
        if (peerListener.joinable()) {
            peerListener.join();
        }
        std::string error;
        if (camera != nullptr) {
            camera->Stop(&error);
        }
    }
};

Servers* gServers = nullptr;

int Connect(int port, const std::string& partial) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    if (!partial.empty()) {
        send(sock, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    return sock;
}

void RequestBesideIdle(benchmark::State& state, bool ours) {
    if (gServers == nullptr) {
        state.SkipWithError("no servers");
        return;
    }
    const int port = ours ? gServers->ourPolicy.port : gServers->peerPolicy.port;
    const int idle = static_cast<int>(state.range(0));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string partial = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n";
    for (auto _ : state) {
        std::vector<int> sockets;
        for (int i = 0; i < idle; ++i) {
            const int sock = Connect(port, i % 3 == 0 ? partial : "");
            if (sock >= 0) {
                sockets.push_back(sock);
            }
        }
        // Let the server take them in (accept, and start waiting on each).
        std::this_thread::sleep_for(std::chrono::milliseconds(idle > 0 ? 50 : 0));
        const auto start = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30);
        const auto res = client.Get("/api/status");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!res || res->status != 200) {
            state.SkipWithError("the request failed");
        }
        for (const int sock : sockets) {
            close(sock);
        }
        // The peer's threads let the closed ones go before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(idle > 0 ? 100 : 0));
    }
    state.counters["idle"] = idle;
}

void Ours(benchmark::State& state) {
    RequestBesideIdle(state, true);
}
void Peer(benchmark::State& state) {
    RequestBesideIdle(state, false);
}

}  // namespace

BENCHMARK(Ours)->Arg(0)->Arg(100)->Arg(1000)->Iterations(10)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(Peer)->Arg(0)->Arg(100)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

int main(int argc, char** argv) {
    const auto registry = std::filesystem::temp_directory_path() /
                          ("pccam-serve-idle-bench-" + std::to_string(::getpid()) + ".reg");
    ::setenv("PCCAM_REGISTRY", registry.c_str(), 1);
    // Both ends of every idle connection are in this process.
    gated_server::RaiseOpenFileLimit(8192);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    {
        Servers servers;
        if (servers.Start()) {
            gServers = &servers;
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
        gServers = nullptr;
    }
    benchmark::Shutdown();
    std::filesystem::remove(registry);
    for (const int idle : {0, 100, 1000}) {
        const std::string suffix = "/" + std::to_string(idle) + "/iterations:";
        double ours = 0, peer = 0;
        for (const auto& [name, time] : reporter.times) {
            if (name.rfind("Ours" + suffix, 0) == 0) {
                ours = time;
            } else if (name.rfind("Peer" + suffix, 0) == 0) {
                peer = time;
            }
        }
        if (ours > 0 && peer > 0) {
            std::printf(
                "a request beside %d idle connections: %.3f ms, peer %.3f ms: %.1fx faster\n", idle,
                ours, peer, peer / ours);
        }
    }
    return 0;
}

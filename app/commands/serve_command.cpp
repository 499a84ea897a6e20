#include "app/commands/serve_command.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <httplib.h>
#include <CLI/CLI.hpp>

#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "app/live_view/frame_ages.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/gated_server.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/live_camera.h"
#include "app/live_view/serve_routes.h"
#include "platform/kernel/registry.h"

namespace {

constexpr const char* kCommand = "serve";
// Connections held at once besides the viewers' (each has a thread while it is open).
constexpr unsigned kMaxConnections = 1024;

using Clock = std::chrono::steady_clock;

std::string MakeToken() {
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token += kHex[random() & 15];
    }
    return token;
}

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The addresses a viewer can open: the bound one, or for an any-address (0.0.0.0, ::) every
// address of this host it covers, those other machines can reach first, loopback last. IPv6
// link-local addresses are left out: a URL of one needs the viewer's own interface name.
std::vector<std::string> ViewerAddresses(const std::string& bind) {
    const bool any4 = bind == "0.0.0.0";
    const bool any6 = bind == "::" || bind == "[::]";
    if (!any4 && !any6) {
        return {bind};
    }
    std::vector<std::string> outside;
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            const int family = i->ifa_addr->sa_family;
            if (family == AF_INET) {
                // An IPv6 any-address takes IPv4 connections too (unless the system says
                // otherwise, which the listing cannot tell).
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                          text, sizeof(text));
            } else if (family == AF_INET6 && any6) {
                const in6_addr& address =
                    reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(&address)) {
                    continue;
                }
                inet_ntop(AF_INET6, &address, text, sizeof(text));
            } else {
                continue;
            }
            std::vector<std::string>& into =
                (i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : outside;
            if (std::find(into.begin(), into.end(), text) == into.end()) {
                into.push_back(text);
            }
        }
        freeifaddrs(list);
    }
    outside.insert(outside.end(), loopback.begin(), loopback.end());
    if (outside.empty()) {
        outside.push_back(any4 ? "127.0.0.1" : "::1");
    }
    return outside;
}

// cpp-httplib's default also sets SO_REUSEPORT, which lets a second server take the same port
// and share its connections at random; reusing an address in TIME_WAIT is all a restart needs.
void ListenOptions(int socket) {
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Why the address and port cannot be bound, asked of the system with a socket of our own (the
// server's attempt keeps its reason to itself).
std::string BindFailure(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return "no such address";
    }
    std::string reason = "cannot bind";
    const int probe = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (probe >= 0) {
        ListenOptions(probe);
        if (bind(probe, found->ai_addr, found->ai_addrlen) != 0 || listen(probe, 1) != 0) {
            reason = errno == EADDRINUSE ? "address in use" : std::strerror(errno);
        }
        close(probe);
    }
    freeaddrinfo(found);
    return reason;
}

}  // namespace

CLI::App* AddServeCommand(CLI::App* program, ServeOptions* options) {
    CLI::App* command = program->add_subcommand(
        kCommand,
        "Serve a camera's live picture over HTTP: its capture pin runs in \"TJPG\" in "
        "real time, through the stream class. /stream.mjpg is the motion-JPEG stream "
        "(multipart/x-mixed-replace), /snapshot.jpg the latest frame, /api/controls the controls "
        "(GET lists them, POST {\"NAME\": VALUE, ...} sets them), /api/status the figures, and / "
        "a page with the picture and a slider for each control. The frames are turned upright "
        "without loss and keep the camera's video levels and, at the video decoder's 640x480, "
        "the 640x240 fields it sends (the page shows them at 4:3 and full range). Only this "
        "server's own pages may use it; Ctrl-C stops the stream, which saves the settings.");
    cli::AddDevice(command, &options->device, &options->sensor);
    cli::AddRecordUsb(command, &options->recordUsb);
    cli::AddSize(command, &options->size)
        ->description(
            "Frame size: 176x144, 320x240, 352x288 or 640x480 (\"TJPG\" is not "
            "offered at 160x120)");
    command->add_option("--port", options->port, "TCP port (default 8080; 0 picks a free one)")
        ->check(cli::WholeNumber(0, 65535));
    command->add_option("--bind", options->bind,
                        "Address to listen on (default 127.0.0.1; 0.0.0.0 or :: for every address "
                        "of this host, which are printed); any other than a loopback address needs "
                        "the access token for changes");
    cli::AddSource(command, &options->source);
    command->add_option("--token", options->token,
                        "Access token that changes need (X-Pccam-Token header or ?token=); made "
                        "up and printed when --bind is not a loopback address");
    command
        ->add_option("--max-viewers", options->maxViewers,
                     "Viewers of /stream.mjpg at once (default 16)")
        ->check(cli::WholeNumber(1, 256));
    command->add_flag("--as-sent", options->asSent,
                      "Serve the camera's frames the way up it sends them (by default they are "
                      "turned upright without loss, as the other formats are)");
    command
        ->add_option("--exit-after", options->exitAfter,
                     "Stop by itself after this many seconds, as Ctrl-C does (default: never)")
        ->check(cli::WholeNumber(0, 86400));
    return command;
}

int RunServe(const ServeOptions& options) {
    cli::CameraFormat choice;
    std::string error;
    if (!cli::ResolveCameraFormat(options.device, options.sensor, "TJPG", options.size, &choice,
                                  &error) ||
        !cli::CheckSourceFitsDevice(options.source, choice, &error)) {
        return cli::UsageError(kCommand, error);
    }
    const SensorChoice* sensor = choice.sensor;
    const int width = choice.width;
    const int height = choice.height;
    http_guard::Policy policy;
    policy.bindAddress = options.bind;
    policy.token = options.token;
    if (policy.token.empty() && !http_guard::IsLoopback(options.bind)) {
        policy.token = MakeToken();
    }

    // Ctrl-C and SIGTERM are taken by this thread alone, to stop in order; every thread made from
    // here on inherits the mask. A viewer gone away must not end the program either.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FrameHub hub(options.maxViewers);
    FrameAges ages;
    LiveCamera camera(*sensor, &hub, options.asSent);
    camera.UseUsbDevice(choice.usb);
    camera.UseReplay(choice.replay);
    camera.RecordUsb(options.recordUsb);
    // The handler routes requests; the front accepts connections and passes on each request
    // that arrives whole in time, so idle connections keep no one waiting.
    httplib::Server handler;
    handler.set_payload_max_length(serve_routes::kMaxBodyBytes);
    handler.set_read_timeout(5);
    // A viewer that takes nothing for this long is let go; until then it holds one frame.
    handler.set_write_timeout(3);
    serve_routes::Route(handler, camera, hub, ages, policy);
    gated_server::Limits limits;
    limits.connections = kMaxConnections + options.maxViewers;
    gated_server::RaiseOpenFileLimit(limits.connections + 64);
    gated_server::GatedServer server(handler, limits);

    const int port = server.Bind(options.bind, options.port);
    if (port <= 0) {
        return cli::Failure(kCommand, "cannot listen on " + options.bind + " port " +
                                          std::to_string(options.port) + ": " +
                                          BindFailure(options.bind, options.port));
    }
    policy.port = port;
    // The port is ours before the camera starts: a refusal costs no stream start.
    if (!camera.Start(options.source, width, height, &error)) {
        return cli::Failure(kCommand, error);
    }
    std::thread listener([&server] { server.listen_after_bind(); });

    // An any-address is no address to open: the host's own are listed instead.
    std::string bases;
    std::string base;
    for (const std::string& address : ViewerAddresses(options.bind)) {
        const std::string url = "http://" + UrlHost(address) + ":" + std::to_string(port) + "/";
        bases += (bases.empty() ? "" : ", ") + url;
        base = base.empty() ? url : base;
    }
    std::printf("pccam serve: %s (%s \"TJPG\" %dx%d%s; Ctrl-C stops)\n", bases.c_str(),
                camera.SensorName(), width, height,
                options.asSent ? ", as the camera sends it" : "");
    if (!policy.token.empty()) {
        std::printf("access token: %s (open %s?token=%s)\n", policy.token.c_str(), base.c_str(),
                    policy.token.c_str());
    }
    std::fflush(stdout);

    const auto deadline = Clock::now() + std::chrono::seconds(options.exitAfter);
    const timespec tick{0, 200 * 1000 * 1000};
    while (options.exitAfter == 0 || Clock::now() < deadline) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            break;
        }
    }

    hub.Close();
    server.Stop();
    listener.join();
    const bool stopped = camera.Stop(&error);
    // The stop saved the settings; a save that failed left them pending, and this retries it.
    std::string saveError;
    const bool flushed = stopped && registry::Flush(&saveError);
    // A replay's settings live in memory only: nothing is saved then.
    const bool saved = flushed && registry::HasFile();
    const LiveCamera::Figures figures = camera.Current();
    std::printf("pccam serve: stopped after %llu frames (%llu dropped)%s\n",
                static_cast<unsigned long long>(figures.frames),
                static_cast<unsigned long long>(figures.dropped), saved ? "; settings saved" : "");
    std::fflush(stdout);
    if (!stopped) {
        return cli::Failure(kCommand, error);
    }
    return flushed ? 0 : cli::Failure(kCommand, "settings not saved: " + saveError);
}

#include "app/commands/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <httplib.h>
#include <CLI/CLI.hpp>

#include "app/camera/camera_session.h"
#include "app/camera/control_catalog.h"
#include "app/camera/driver_session.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/serve_page.h"
#include "platform/ks/ks_guids.h"

namespace {

constexpr const char* kCommand = "serve";
constexpr const char* kBoundary = "pccamframe";
constexpr const char* kTokenHeader = "X-Pccam-Token";
// Control requests are a few names and numbers; anything much larger is not one.
constexpr size_t kMaxBodyBytes = 16 * 1024;
// Threads besides the viewers': page, snapshots, control and status requests.
constexpr unsigned kSpareThreads = 8;
// The window over which the live frame rates are taken.
constexpr std::uint64_t kRateWindowMs = 2000;

using Clock = std::chrono::steady_clock;
using Json = json_output::Json;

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

Json Optional(const std::optional<LONG>& value) {
    return value ? Json(*value) : Json(nullptr);
}

void Reply(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void ReplyJson(httplib::Response& res, const Json& document) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_output::Text(document), "application/json");
}

// The camera, its capture pin and the figures of the running stream. The capture thread owns the
// pin; requests reach the driver through property requests, one at a time.
class LiveCamera {
  public:
    struct Figures {
        int width = 0, height = 0;
        std::uint64_t frames = 0, empty = 0, dropped = 0, frameBytes = 0;
        double busFps = 0, wallFps = 0;
        std::string lastError;
    };

    LiveCamera(const SensorChoice& sensor, FrameHub* hub) : sensor_(sensor), hub_(hub) {}

    bool Start(const std::string& source, int width, int height, std::string* error) {
        CameraSession::Settings settings;
        settings.realtime = true;  // viewers watch in wall time
        if (!session_.Open(sensor_, settings, error)) {
            return false;
        }
        if (session_.Camera() != nullptr) {
            session_.Camera()->SetRealtime(true);
        }
        if (!source.empty() &&
            (session_.Camera() == nullptr || !session_.Camera()->SetSource(source, error))) {
            if (session_.Camera() == nullptr) {
                *error = "--source feeds the simulated camera, not a USB device";
            }
            return false;
        }
        sizes_ = OfferedSizes();
        if (!OpenAt(width, height, error)) {
            return false;
        }
        thread_ = std::thread([this] { Capture(); });
        return true;
    }

    // Stops capturing; the stream stop has the driver save its settings.
    bool Stop(std::string* error) {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(cameraMutex_);
        return session_.SetState(KSSTATE_STOP, error);
    }

    const std::vector<std::string>& Sizes() const { return sizes_; }
    const char* SensorName() const { return sensor_.name; }

    Figures Current() const {
        std::lock_guard lock(figuresMutex_);
        return figures_;
    }

    std::vector<controls::Control> Controls() {
        std::lock_guard lock(cameraMutex_);
        return controls::List(*session_.Device());
    }

    std::optional<LONG> Quality() {
        std::lock_guard lock(cameraMutex_);
        for (const char* name : {"quality", "stream_quality"}) {
            const controls::Entry* entry = controls::Find(name);
            LONG value = 0;
            if (entry != nullptr && NT_SUCCESS(controls::Get(*session_.Device(), *entry, &value))) {
                return value;
            }
        }
        return std::nullopt;
    }

    // Sets every assignment, checked beforehand; false with a message when the driver refuses.
    bool Set(const std::vector<http_guard::Assignment>& assignments, std::string* error) {
        std::lock_guard lock(cameraMutex_);
        for (const http_guard::Assignment& a : assignments) {
            const NTSTATUS status = controls::Set(*session_.Device(), *a.control->entry, a.value);
            if (!NT_SUCCESS(status)) {
                *error = std::string("the driver refused ") + a.control->entry->name + "=" +
                         std::to_string(a.value) + ": " + StatusText(status);
                return false;
            }
        }
        return true;
    }

    // Has the capture thread reopen the pin at another size; waits for it to be done.
    bool Resize(int width, int height, std::string* error) {
        std::unique_lock lock(resizeMutex_);
        const std::uint64_t ticket = ++resizeAsked_;
        resizeWidth_ = width;
        resizeHeight_ = height;
        if (!resized_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return resizeDone_ >= ticket || stopping_; }) ||
            resizeDone_ < ticket) {
            *error = "the stream did not change size in time";
            return false;
        }
        if (!resizeError_.empty()) {
            *error = resizeError_;
            return false;
        }
        return true;
    }

  private:
    std::vector<std::string> OfferedSizes() const {
        std::vector<std::string> sizes;
        const HW_STREAM_INFORMATION* info = session_.Device()->StreamInfo(0);
        for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
            const auto* range =
                reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
            if (range->DataRange.SubFormat == MEDIASUBTYPE_TJPG) {
                sizes.push_back(cli::SizeText(range->VideoInfoHeader.bmiHeader.biWidth,
                                              range->VideoInfoHeader.bmiHeader.biHeight));
            }
        }
        return sizes;
    }

    bool OpenAt(int width, int height, std::string* error) {
        std::lock_guard lock(cameraMutex_);
        if (!session_.OpenPin(0, frame_files::Format::kTjpg, width, height, error) ||
            !session_.SetState(KSSTATE_RUN, error)) {
            return false;
        }
        std::lock_guard figures(figuresMutex_);
        figures_.width = width;
        figures_.height = height;
        busSamples_.clear();
        wallSamples_.clear();
        return true;
    }

    void ResizeIfAsked() {
        std::unique_lock lock(resizeMutex_);
        if (resizeDone_ == resizeAsked_) {
            return;
        }
        const std::uint64_t ticket = resizeAsked_;
        const int width = resizeWidth_;
        const int height = resizeHeight_;
        lock.unlock();
        const Figures before = Current();
        std::string error;
        if (!OpenAt(width, height, &error)) {
            std::string ignored;
            OpenAt(before.width, before.height, &ignored);
        }
        lock.lock();
        resizeError_ = error;
        resizeDone_ = ticket;
        resized_.notify_all();
    }

    void Capture() {
        std::vector<std::uint8_t> buffer;
        while (!stopping_) {
            ResizeIfAsked();
            CameraSession::FrameInfo info{};
            const NTSTATUS status = session_.ReadFrame(&buffer, &info);
            if (!NT_SUCCESS(status)) {
                if (stopping_) {
                    break;
                }
                // A stalled camera leaves the stream paused: note it and run it again.
                {
                    std::lock_guard figures(figuresMutex_);
                    figures_.lastError = StatusText(status);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::string ignored;
                std::lock_guard lock(cameraMutex_);
                session_.SetState(KSSTATE_RUN, &ignored);
                continue;
            }
            Count(buffer.size());
            if (!buffer.empty()) {
                // Each viewer holds a copy of exactly the frame's bytes, not of the read buffer.
                hub_->Publish(std::vector<std::uint8_t>(buffer.begin(), buffer.end()));
            }
        }
        std::lock_guard lock(resizeMutex_);
        resized_.notify_all();
    }

    void Count(size_t bytes) {
        const usbcamd::CameraDevice::PipelineCounters counters =
            session_.Device()->Camera()->Counters();
        const auto now = Clock::now();
        std::lock_guard lock(figuresMutex_);
        if (bytes == 0) {
            ++figures_.empty;
        } else {
            ++figures_.frames;
            figures_.frameBytes = bytes;
            wallSamples_.push_back(now);
        }
        figures_.dropped = counters.dropped;
        busSamples_.push_back({counters.busMilliseconds, counters.frames});
        while (busSamples_.size() > 2 &&
               busSamples_.back().first - busSamples_.front().first > kRateWindowMs) {
            busSamples_.pop_front();
        }
        while (wallSamples_.size() > 2 &&
               now - wallSamples_.front() > std::chrono::milliseconds(kRateWindowMs)) {
            wallSamples_.pop_front();
        }
        const auto& first = busSamples_.front();
        const auto& last = busSamples_.back();
        figures_.busFps = last.first > first.first
                              ? 1000.0 * static_cast<double>(last.second - first.second) /
                                    static_cast<double>(last.first - first.first)
                              : 0;
        const double span =
            std::chrono::duration<double>(wallSamples_.back() - wallSamples_.front()).count();
        figures_.wallFps = wallSamples_.size() > 1 && span > 0
                               ? static_cast<double>(wallSamples_.size() - 1) / span
                               : 0;
    }

    const SensorChoice& sensor_;
    FrameHub* hub_;
    CameraSession session_;
    std::vector<std::string> sizes_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex cameraMutex_;  // property requests and pin changes, one at a time

    mutable std::mutex figuresMutex_;
    Figures figures_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> busSamples_;  // bus ms, bus frames
    std::deque<Clock::time_point> wallSamples_;

    std::mutex resizeMutex_;
    std::condition_variable resized_;
    std::uint64_t resizeAsked_ = 0, resizeDone_ = 0;
    int resizeWidth_ = 0, resizeHeight_ = 0;
    std::string resizeError_;
};

Json ControlsJson(const std::vector<controls::Control>& list) {
    Json document = Json::array();
    for (const controls::Control& c : list) {
        document.push_back({{"name", c.entry->name},
                            {"set", c.entry->setName},
                            {"min", c.minimum},
                            {"max", c.maximum},
                            {"step", c.step},
                            {"default", Optional(c.defaultValue)},
                            {"value", Optional(c.value)},
                            {"settable", c.published.setSupported}});
    }
    return document;
}

Json StatusJson(LiveCamera& camera, const FrameHub& hub) {
    const LiveCamera::Figures f = camera.Current();
    return {{"sensor", camera.SensorName()},
            {"format", "TJPG"},
            {"width", f.width},
            {"height", f.height},
            {"sizes", camera.Sizes()},
            {"frames", f.frames},
            {"empty", f.empty},
            {"dropped", f.dropped},
            {"busFps", json_output::Rounded(f.busFps, 2)},
            {"wallFps", json_output::Rounded(f.wallFps, 2)},
            {"frameBytes", f.frameBytes},
            {"quality", Optional(camera.Quality())},
            {"viewers", hub.Viewers()},
            {"maxViewers", hub.MaxViewers()},
            {"lastError", f.lastError.empty() ? Json(nullptr) : Json(f.lastError)}};
}

// A control request's body: JSON, within the size cap (the server refuses larger ones itself).
bool JsonBody(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        Reply(res, 415, "send the body as application/json");
        return false;
    }
    return true;
}

bool TokenAccepted(const http_guard::Policy& policy, const httplib::Request& req,
                   httplib::Response& res) {
    const std::string given = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader)
                                                           : req.get_param_value("token");
    const http_guard::Verdict verdict = http_guard::CheckToken(policy, given);
    if (verdict.status != 0) {
        Reply(res, verdict.status, verdict.message);
        return false;
    }
    return true;
}

void Route(httplib::Server& server, LiveCamera& camera, FrameHub& hub,
           const http_guard::Policy& policy) {
    server.set_pre_routing_handler([&policy](const httplib::Request& req, httplib::Response& res) {
        const http_guard::Verdict verdict = http_guard::CheckOrigin(
            policy, req.get_header_value("Host"), req.get_header_value("Origin"),
            req.get_header_value("Sec-Fetch-Site"));
        if (verdict.status != 0) {
            Reply(res, verdict.status, verdict.message);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing here may be framed by another page or have its type guessed.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                     httplib::Response& res) {
        if (!res.body.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (res.status == 404) {
            Reply(res, 404, "no such page: " + req.path);
        } else if (res.status == 413) {
            Reply(res, 413, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        } else {
            Reply(res, res.status, "bad request");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; img-src 'self'; connect-src 'self'; "
                       "script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "frame-ancestors 'none'");
        res.set_content(serve_page::Html(), "text/html; charset=utf-8");
    });

    server.Get("/snapshot.jpg", [&hub](const httplib::Request&, httplib::Response& res) {
        const FrameHub::Frame frame = hub.Latest();
        if (frame == nullptr) {
            Reply(res, 503, "no frame yet");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(reinterpret_cast<const char*>(frame->data()), frame->size(), "image/jpeg");
    });

    server.Get("/stream.mjpg", [&hub](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<FrameHub::Slot> slot = hub.Join();
        if (slot == nullptr) {
            Reply(res, 503,
                  "already " + std::to_string(hub.MaxViewers()) + " viewers, the most allowed");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("Pragma", "no-cache");
        // Each call sends the newest frame this viewer has not had; a viewer that falls behind
        // gets fewer frames, never older ones. The slot goes with the provider.
        auto last = std::make_shared<std::uint64_t>(0);
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [&hub, slot, last](size_t, httplib::DataSink& sink) {
                std::uint64_t number = 0;
                FrameHub::Frame frame;
                while (frame == nullptr) {
                    if (hub.Closed() || !sink.is_writable()) {
                        sink.done();
                        return false;
                    }
                    frame = hub.WaitNewer(*last, 500, &number);
                }
                *last = number;
                const std::string head = std::string("--") + kBoundary +
                                         "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(frame->size()) + "\r\n\r\n";
                return sink.write(head.data(), head.size()) &&
                       sink.write(reinterpret_cast<const char*>(frame->data()), frame->size()) &&
                       sink.write("\r\n", 2);
            });
    });

    server.Get("/api/status", [&camera, &hub](const httplib::Request&, httplib::Response& res) {
        ReplyJson(res, StatusJson(camera, hub));
    });

    server.Get("/api/controls", [&camera](const httplib::Request&, httplib::Response& res) {
        ReplyJson(res, ControlsJson(camera.Controls()));
    });

    server.Post("/api/controls",
                [&camera, &policy](const httplib::Request& req, httplib::Response& res) {
                    if (!TokenAccepted(policy, req, res) || !JsonBody(req, res)) {
                        return;
                    }
                    const std::vector<controls::Control> list = camera.Controls();
                    std::vector<http_guard::Assignment> assignments;
                    std::string message;
                    if (!http_guard::ParseAssignments(req.body, list, &assignments, &message)) {
                        Reply(res, 400, message);
                        return;
                    }
                    if (!camera.Set(assignments, &message)) {
                        Reply(res, 502, message);
                        return;
                    }
                    ReplyJson(res, ControlsJson(camera.Controls()));
                });

    server.Post(
        "/api/size", [&camera, &hub, &policy](const httplib::Request& req, httplib::Response& res) {
            if (!TokenAccepted(policy, req, res) || !JsonBody(req, res)) {
                return;
            }
            const Json body = Json::parse(req.body, nullptr, false);
            const Json* size = body.is_object() && body.contains("size") ? &body["size"] : nullptr;
            int width = 0;
            int height = 0;
            const std::vector<std::string>& sizes = camera.Sizes();
            if (size == nullptr || !size->is_string() ||
                std::find(sizes.begin(), sizes.end(), size->get<std::string>()) == sizes.end() ||
                !cli::ParseSize(size->get<std::string>(), &width, &height)) {
                Reply(res, 400, "send {\"size\": \"WxH\"} with one of " + cli::ListWords(sizes));
                return;
            }
            std::string message;
            if (!camera.Resize(width, height, &message)) {
                Reply(res, 502, message);
                return;
            }
            ReplyJson(res, StatusJson(camera, hub));
        });
}

}  // namespace

CLI::App* AddServeCommand(CLI::App* program, ServeOptions* options) {
    CLI::App* command = program->add_subcommand(
        kCommand,
        "Serve a simulated camera's live picture over HTTP: its capture pin runs in \"TJPG\" in "
        "real time, through the stream class. /stream.mjpg is the motion-JPEG stream "
        "(multipart/x-mixed-replace), /snapshot.jpg the latest frame, /api/controls the controls "
        "(GET lists them, POST {\"NAME\": VALUE, ...} sets them), /api/status the figures, and / "
        "a page with the picture and a slider for each control. Only this server's own pages may "
        "use it; Ctrl-C stops the stream, which saves the settings.");
    cli::AddSensor(command, &options->sensor);
    command
        ->add_option("-s,--size", options->size, "Frame size: 176x144, 320x240, 352x288 or 640x480")
        ->type_name("WxH")
        ->transform(cli::CameraSize());
    command->add_option("--port", options->port, "TCP port (default 8080; 0 picks a free one)")
        ->check(cli::WholeNumber(0, 65535));
    command->add_option("--bind", options->bind,
                        "Address to listen on (default 127.0.0.1); any other than a loopback "
                        "address needs the access token for changes");
    command->add_option("--source", options->source,
                        "A PNG, JPEG or Y4M file the camera sees instead of its moving test scene");
    command->add_option("--token", options->token,
                        "Access token that changes need (X-Pccam-Token header or ?token=); made "
                        "up and printed when --bind is not a loopback address");
    command
        ->add_option("--max-viewers", options->maxViewers,
                     "Viewers of /stream.mjpg at once (default 16)")
        ->check(cli::WholeNumber(1, 256));
    command
        ->add_option("--exit-after", options->exitAfter,
                     "Stop by itself after this many seconds, as Ctrl-C does (default: never)")
        ->check(cli::WholeNumber(0, 86400));
    return command;
}

int RunServe(const ServeOptions& options) {
    const SensorChoice* sensor = FindSensor(options.sensor);
    int width = 0;
    int height = 0;
    if (sensor == nullptr || !cli::ParseSize(options.size, &width, &height)) {
        return cli::UsageError(kCommand, "unknown sensor or size");
    }
    if (width == 160 && height == 120) {
        return cli::UsageError(kCommand,
                               "\"TJPG\" is not offered at 160x120, where the camera codes its "
                               "frames 4:2:2");
    }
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
    LiveCamera camera(*sensor, &hub);
    std::string error;
    if (!camera.Start(options.source, width, height, &error)) {
        return cli::Failure(kCommand, error);
    }

    httplib::Server server;
    const unsigned threads = options.maxViewers + kSpareThreads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5);
    // A viewer that takes nothing for this long is let go; until then it holds one frame.
    server.set_write_timeout(3);
    Route(server, camera, hub, policy);

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.bind);
    } else if (!server.bind_to_port(options.bind, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::string ignored;
        hub.Close();
        camera.Stop(&ignored);
        return cli::Failure(
            kCommand, "cannot listen on " + options.bind + " port " + std::to_string(options.port));
    }
    policy.port = port;
    std::thread listener([&server] { server.listen_after_bind(); });

    const std::string base = "http://" + UrlHost(options.bind) + ":" + std::to_string(port) + "/";
    std::printf("pccam serve: %s (%s \"TJPG\" %dx%d; Ctrl-C stops)\n", base.c_str(), sensor->name,
                width, height);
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
    server.stop();
    listener.join();
    const bool stopped = camera.Stop(&error);
    const LiveCamera::Figures figures = camera.Current();
    std::printf("pccam serve: stopped after %llu frames (%llu dropped)%s\n",
                static_cast<unsigned long long>(figures.frames),
                static_cast<unsigned long long>(figures.dropped),
                stopped ? "; settings saved" : "");
    std::fflush(stdout);
    return stopped ? 0 : cli::Failure(kCommand, error);
}

/*
 * Connects the HTTP server's paths to the camera, the frame hub and the frame ages. A request
 * first passes the check of its origin; a POST must then carry an accepted token and a JSON body
 * before the camera is touched. Answers are JSON, plain text for errors, or frames written by
 * content providers, which also note how old a frame was once sent. The handlers keep references
 * to the objects given to Route, so those must outlive the server. The catch-all routes must be
 * registered after the real ones.
 */
#include "app/live_view/serve_routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "app/live_view/serve_page.h"

namespace serve_routes {
namespace {

// Used both in the stream's Content-Type and, after two dashes, before each part; the two must
// agree or a browser finds no pictures.
constexpr const char* kBoundary = "pccamframe";
constexpr const char* kTokenHeader = "X-Pccam-Token";
// Nothing but the server's own files: no inline script, no other origin.
constexpr const char* kPagePolicy =
    "default-src 'none'; img-src 'self'; connect-src 'self'; script-src 'self'; "
    "style-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

using Json = json_output::Json;

// An absent value becomes null, so the page can tell it from a real 0.
Json Optional(const std::optional<LONG>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The body is not empty even for an empty message, because of the line end; the error handler
// relies on that to leave these replies as they are.
void Reply(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Does not touch the status, so a caller can still set one afterwards, as the controls route does
// with 409.
void ReplyJson(httplib::Response& res, const Json& document) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_output::Text(document), "application/json");
}

// The step a control takes: the published stepping delta, except where it is longer than the
// range (the driver's tables give range + 1 where there is no stepping), which the driver takes
// every value of.
LONG StepTaken(const controls::Control& c) {
    // For a range of 0 to 255, a published step of 256 is more than 255 and gives 1, a step of 5
    // stays 5, and 0 gives 1.
    return c.step > 0 && c.step <= c.maximum - c.minimum ? c.step : 1;
}

Json ControlsJson(LiveCamera& camera, const std::vector<controls::Control>& list) {
    Json document = Json::array();
    for (const controls::Control& c : list) {
        Json control = {{"name", c.entry->name},
                        {"set", c.entry->setName},
                        {"min", c.minimum},
                        {"max", c.maximum},
                        {"step", StepTaken(c)},
                        {"publishedStep", c.step},
                        {"default", Optional(c.defaultValue)},
                        {"value", Optional(c.value)},
                        {"readable", c.reading.has_value()},
                        {"settable", c.settable}};
        // Asks the camera once per control, taking its lock anew each time, so the menus are not
        // read in one piece with the list. The "menu" key is left out where there are no names.
        const std::vector<controls::MenuItem> menu = camera.Menu(c);
        if (!menu.empty()) {
            Json items = Json::array();
            for (const controls::MenuItem& item : menu) {
                items.push_back({{"value", item.value}, {"name", item.name}});
            }
            control["menu"] = items;
        }
        document.push_back(control);
    }
    return document;
}

// The assignments whose control reads back another value than the one set: the driver took the
// request but the camera did not change (an input the camera does not have). Controls that cannot
// be read back are not judged.
std::string NotTaken(const std::vector<http_guard::Assignment>& assignments,
                     const std::vector<controls::Control>& after) {
    std::string text;
    for (const http_guard::Assignment& a : assignments) {
        for (const controls::Control& c : after) {
            // Both lists point into the same control catalog, so comparing entry pointers is
            // enough to match them. The test uses the reading, while the text shows the value.
            if (c.entry != a.control->entry || !c.reading || *c.reading == a.value) {
                continue;
            }
            // Several failures are joined with "; ". A control set to 5 that still holds 0 gives
            // "NAME=5 did not take: it reads 0" and the remark in brackets.
            text += std::string(text.empty() ? "" : "; ") + c.entry->name + "=" +
                    std::to_string(a.value) + " did not take: it reads " +
                    (c.value ? std::to_string(*c.value) : std::string("not set")) +
                    " (the driver accepted it, the camera did not change)";
        }
    }
    return text;
}

// The methods each path answers, for 405's Allow.
struct Methods {
    const char* path;
    const char* allow;
};
// Must be kept in step with the POST routes below, as the 405 answers are made from it. HEAD is
// listed with GET because httplib serves it through the GET handlers.
constexpr Methods kPostPaths[] = {{"/api/controls", "GET, HEAD, POST"}, {"/api/size", "POST"}};
constexpr const char* kGetOnly = "GET, HEAD";

// Uses the steady clock, the one frames are stamped with, so a change of the system time cannot
// bend an age.
double MillisecondsSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - then)
        .count();
}

Json StatusJson(LiveCamera& camera, const FrameHub& hub, const FrameAges& ages) {
    // Copied in one go under the camera's lock for figures, so size, counts and rates belong
    // together. The quality is a separate request to the driver and may wait while the pin is
    // reopened.
    const LiveCamera::Figures f = camera.Current();
    const FrameAges::Figures age = ages.Current();
    // A picture of 240 rows in a stream of 480 is a field, since 240 * 2 = 480. Before the first
    // frame the height is 0, which must not count as one.
    const bool field = f.pictureHeight > 0 && f.pictureHeight * 2 == f.height;
    // Until a frame has told its own height, the stream's height stands in for pictureHeight.
    return {{"sensor", camera.SensorName()},
            {"format", "TJPG"},
            {"width", f.width},
            {"height", f.height},
            {"pictureHeight", f.pictureHeight == 0 ? f.height : f.pictureHeight},
            {"fields", field},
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
            {"frameAgeMs",
             {{"samples", age.samples},
              {"last", json_output::Rounded(age.lastMs, 2)},
              {"median", json_output::Rounded(age.medianMs, 2)},
              {"p99", json_output::Rounded(age.p99Ms, 2)}}},
            {"lastError", f.lastError.empty() ? Json(nullptr) : Json(f.lastError)}};
}

// A control request's body: JSON, within the size cap (the server refuses larger ones itself).
bool JsonBody(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    // Tests the start of the text, so "application/json; charset=utf-8" passes too. An HTML form
    // cannot send this type, and a script on another site needs the browser's preflight for it.
    if (type.rfind("application/json", 0) != 0) {
        Reply(res, 415, "send the body as application/json");
        return false;
    }
    return true;
}

bool TokenAccepted(const http_guard::Policy& policy, const httplib::Request& req,
                   httplib::Response& res) {
    // The header wins whenever it is present, even when empty; the query is read just when there
    // is no header.
    const std::string given = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader)
                                                           : req.get_param_value("token");
    const http_guard::Verdict verdict = http_guard::CheckToken(policy, given);
    if (verdict.status != 0) {
        // The refusal is already written when this returns false, so the caller must return
        // without replying again.
        Reply(res, verdict.status, verdict.message);
        return false;
    }
    return true;
}

void ServeFile(httplib::Server& server, const std::string& path, const serve_page::File& file) {
    // Keeps a reference to the file, which must therefore stay in place as long as the server
    // runs.
    server.Get(path, [&file](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy", kPagePolicy);
        res.set_content(file.text, std::string(file.type) + "; charset=utf-8");
    });
}

}  // namespace

void Route(httplib::Server& server, LiveCamera& camera, FrameHub& hub, FrameAges& ages,
           const http_guard::Policy& policy) {
    // Runs before routing, so it covers the files, the streams and the catch-all routes alike. A
    // header not sent reads as an empty string, which is what CheckOrigin expects for it.
    server.set_pre_routing_handler([&policy](const httplib::Request& req, httplib::Response& res) {
        const http_guard::Verdict verdict = http_guard::CheckOrigin(
            policy, req.get_header_value("Host"), req.get_header_value("Origin"),
            req.get_header_value("Sec-Fetch-Site"));
        if (verdict.status != 0) {
            Reply(res, verdict.status, verdict.message);
            // Ends the request here; no route handler sees it.
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing here may be framed by another page or have its type guessed.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                     httplib::Response& res) {
        // A handler that explained its error has filled the body, and that text must not be
        // replaced. What remains are errors raised by the server itself, such as a body over the
        // size cap.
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

    // Loops by reference, because ServeFile keeps the address of the element; a copy in the loop
    // variable would be gone by the first request.
    for (const serve_page::File& file : serve_page::Files()) {
        ServeFile(server, file.path, file);
    }

    server.Get("/snapshot.jpg", [&hub, &ages](const httplib::Request&, httplib::Response& res) {
        // Holds a shared frame, so a newer one arriving during the sending does not change the
        // bytes or the length announced.
        const FrameHub::Frame frame = hub.Latest();
        if (frame == nullptr) {
            Reply(res, 503, "no frame yet");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // Sent through a provider so that the age is taken once the bytes are written.
        res.set_content_provider(
            frame->bytes.size(), "image/jpeg",
            [frame, &ages](size_t offset, size_t length, httplib::DataSink& sink) {
                if (!sink.write(reinterpret_cast<const char*>(frame->bytes.data()) + offset,
                                length)) {
                    return false;
                }
                // The server may ask for the bytes in several pieces. For 30000 bytes, a piece at
                // 16384 with length 13616 reaches the end and notes the age; earlier pieces and
                // failed writes do not.
                if (offset + length == frame->bytes.size()) {
                    ages.Note(MillisecondsSince(frame->completed));
                }
                return true;
            });
    });

    server.Get("/stream.mjpg", [&hub, &ages](const httplib::Request&, httplib::Response& res) {
        // A slot is a viewer's place. It is held by the provider below, so the place stays taken
        // for as long as the response lives.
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
        // No length is given, so the server calls the provider again and again until it returns
        // false. The number of the last frame sent is shared, to last from one call to the next.
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [&hub, &ages, slot, last](size_t, httplib::DataSink& sink) {
                std::uint64_t number = 0;
                FrameHub::Frame frame;
                // The wait can end without a frame; going round again lets a closed hub or a
                // viewer that has left be noticed even when the camera delivers nothing.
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
                                         std::to_string(frame->bytes.size()) + "\r\n\r\n";
                if (!sink.write(head.data(), head.size()) ||
                    !sink.write(reinterpret_cast<const char*>(frame->bytes.data()),
                                frame->bytes.size())) {
                    return false;
                }
                // Noted after the picture's bytes are written and before the line end, which
                // carries no part of it.
                ages.Note(MillisecondsSince(frame->completed));
                // Ends the part, so that the next boundary starts on a line of its own. A failed
                // write returns false and ends the stream.
                return sink.write("\r\n", 2);
            });
    });

    server.Get("/api/status",
               [&camera, &hub, &ages](const httplib::Request&, httplib::Response& res) {
                   ReplyJson(res, StatusJson(camera, hub, ages));
               });

    // Reading needs no token; TokenAccepted is called in the two POST routes.
    server.Get("/api/controls", [&camera](const httplib::Request&, httplib::Response& res) {
        ReplyJson(res, ControlsJson(camera, camera.Controls()));
    });

    server.Post("/api/controls",
                [&camera, &policy](const httplib::Request& req, httplib::Response& res) {
                    // The token comes first, so a request without a valid one is refused before
                    // its body is considered. Whichever check fails has already replied.
                    if (!TokenAccepted(policy, req, res) || !JsonBody(req, res)) {
                        return;
                    }
                    // An assignment holds a pointer to its control, not a copy, so this list must
                    // stay unchanged until NotTaken has run.
                    const std::vector<controls::Control> list = camera.Controls();
                    std::vector<http_guard::Assignment> assignments;
                    std::string message;
                    // Fails before anything is set, so a 400 means the camera is as it was. After
                    // the 502 below, values set before the refused one may hold.
                    if (!http_guard::ParseAssignments(req.body, list, &assignments, &message)) {
                        Reply(res, 400, message);
                        return;
                    }
                    if (!camera.Set(assignments, &message)) {
                        Reply(res, 502, message);
                        return;
                    }
                    // Read afresh after the setting, since the comparison needs what the camera
                    // now reports, not what was asked.
                    const std::vector<controls::Control> after = camera.Controls();
                    ReplyJson(res, ControlsJson(camera, after));
                    // Still the list, so that the page shows what holds; the header says what
                    // did not change.
                    const std::string notTaken = NotTaken(assignments, after);
                    if (!notTaken.empty()) {
                        // Set after the body is in place; as that is not empty, the error handler
                        // leaves the list alone.
                        res.status = 409;
                        res.set_header("X-Pccam-Not-Taken", notTaken);
                    }
                });

    server.Post("/api/size", [&camera, &hub, &ages, &policy](const httplib::Request& req,
                                                             httplib::Response& res) {
        if (!TokenAccepted(policy, req, res) || !JsonBody(req, res)) {
            return;
        }
        // Parsing without exceptions: malformed text gives a value that is not an object, which
        // ends in the 400 below.
        const Json body = Json::parse(req.body, nullptr, false);
        // The key is looked for first, because reading a missing key of a constant JSON object is
        // undefined.
        const Json* size = body.is_object() && body.contains("size") ? &body["size"] : nullptr;
        int width = 0;
        int height = 0;
        const std::vector<std::string>& sizes = camera.Sizes();
        // The tests run in this order on purpose: the pointer, then the type, then the text. The
        // size must match an offered one letter for letter, so "640X480" is refused even where
        // "640x480" is offered.
        if (size == nullptr || !size->is_string() ||
            std::find(sizes.begin(), sizes.end(), size->get<std::string>()) == sizes.end() ||
            !cli::ParseSize(size->get<std::string>(), &width, &height)) {
            Reply(res, 400, "send {\"size\": \"WxH\"} with one of " + cli::ListWords(sizes));
            return;
        }
        std::string message;
        // Blocks this request until the capture thread has reopened the pin or the patience for it
        // to begin has run out.
        if (!camera.Resize(width, height, &message)) {
            Reply(res, 502, message);
            return;
        }
        ReplyJson(res, StatusJson(camera, hub, ages));
    });

    // A path that exists asked with a method it does not answer: 405 with the methods it does.
    const auto wrongMethod = [](const httplib::Request& req, httplib::Response& res) {
        // Stays null for an unknown path, which gives 404. A PUT to /api/size finds "POST" and
        // gives 405 with that in Allow.
        const char* allow = nullptr;
        for (const Methods& methods : kPostPaths) {
            allow = req.path == methods.path ? methods.allow : allow;
        }
        // A new GET route must be added here as well, or a wrong method on it would be answered
        // with 404.
        for (const char* path : {"/snapshot.jpg", "/stream.mjpg", "/api/status"}) {
            allow = req.path == path ? kGetOnly : allow;
        }
        for (const serve_page::File& file : serve_page::Files()) {
            allow = req.path == file.path ? kGetOnly : allow;
        }
        if (allow == nullptr) {
            Reply(res, 404, "no such page: " + req.path);
            return;
        }
        res.set_header("Allow", allow);
        Reply(res, 405, req.method + " is not answered at " + req.path + "; it answers " + allow);
    };
    // httplib takes the first route that matches, in the order of registration. Placed any
    // earlier, this pattern would swallow the routes registered after it.
    server.Get(".*", wrongMethod);
    server.Post(".*", wrongMethod);
    server.Put(".*", wrongMethod);
    server.Patch(".*", wrongMethod);
    server.Delete(".*", wrongMethod);
    // A browser's preflight for another origin ends here with an error status and no permission
    // headers, so the browser does not send the request it was asking about.
    server.Options(".*", wrongMethod);
}

}  // namespace serve_routes

// The live-view server's request handling: the input is one HTTP request as it comes off the
// network (request line, headers, body), handled by the server's own routes, with its Host/Origin
// guard and token check, its control and size bodies reaching a running camera. The stream is
// closed to viewers, so every request ends once answered.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include <httplib.h>

#include "app/camera/driver_session.h"
#include "app/live_view/frame_ages.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/live_camera.h"
#include "app/live_view/serve_routes.h"
#include "fuzz/fuzz_support.h"

namespace {

// The server's request handling, fed from memory instead of a socket.
class RequestHandler : public httplib::Server {
  public:
    std::string Handle(const std::uint8_t* data, size_t size) {
        httplib::detail::BufferStream stream;
        stream.write(reinterpret_cast<const char*>(data), size);
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
        return stream.get_buffer();
    }
};

struct Served {
    Served() : hub(4), camera(*FindSensor("ov7620"), &hub, false) {
        // Settings stay in a file of the fuzzer's own (only a stream stop would write it).
        const std::string registry = fuzz::ScratchFolder() + "/registry.reg";
        ::setenv("PCCAM_REGISTRY", registry.c_str(), 1);
        policy.bindAddress = "127.0.0.1";
        policy.port = 8080;
        policy.token = "";
        // The camera streams in wall time for the whole run beside the requests: a still scene
        // (one grey picture) has the simulated camera encode a frame once for each set-up instead
        // of drawing and encoding thirty a second.
        const std::string still = registry + ".y4m";
        std::ofstream(still, std::ios::binary | std::ios::trunc)
            << "YUV4MPEG2 W16 H16 F30:1 C420jpeg\nFRAME\n"
            << std::string(16 * 16 + 2 * 8 * 8, '\x80');
        std::string error;
        if (!camera.Start(still, 320, 240, &error)) {
            std::fprintf(stderr, "serve_request_fuzz: %s\n", error.c_str());
            std::abort();
        }
        hub.Close();
        handler.set_payload_max_length(serve_routes::kMaxBodyBytes);
        serve_routes::Route(handler, camera, hub, ages, policy);
    }

    FrameHub hub;
    FrameAges ages;
    LiveCamera camera;
    http_guard::Policy policy;
    RequestHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Never torn down: the camera runs for the whole fuzzing session.
    static Served* served = new Served();
    served->handler.Handle(data, size);
    return 0;
}

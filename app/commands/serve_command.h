// `pccam serve`: runs a camera's capture pin in "TJPG" and serves it over HTTP: the frames as a
// motion-JPEG stream and as snapshots, the controls to read and set, and one page showing both.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct ServeOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    std::string recordUsb;
    std::string size = "320x240";
    int port = 8080;  // 0: any free port (the address is printed)
    std::string bind = "127.0.0.1";
    std::string source;
    std::string token;  // empty: made up at start when the bind is not a loopback address
    unsigned maxViewers = 16;
    unsigned exitAfter = 0;  // seconds; 0: until Ctrl-C
    bool asSent = false;     // frames as the camera sends them, not turned upright
};

CLI::App* AddServeCommand(CLI::App* program, ServeOptions* options);
int RunServe(const ServeOptions& options);

// `pccam v4l2 -- PROGRAM ARGS...`: runs a V4L2 program with the compatibility library preloaded,
// so that it finds the camera at /dev/video-pccam0 (and /dev/video0 where there is none).
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct V4l2Options {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    bool realtime = false;
    std::string recordUsb;  // --record-usb: the camera's USB traffic while the program runs
    std::vector<std::string> program;
    std::vector<std::string> stray;  // options after the program's name, given without "--"
};

CLI::App* AddV4l2Command(CLI::App* program, V4l2Options* options);
int RunV4l2(const V4l2Options& options);

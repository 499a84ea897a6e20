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
    std::string source;     // --source: the picture the simulated camera sees
    int quality = -1;       // --quality; -1: as the driver has it
    std::vector<std::string> controls;  // --set NAME=VALUE, set when the camera comes up
    std::vector<std::string> program;
    std::vector<std::string> stray;  // unknown options (the program's, when no "--" was given)
    bool separated = false;          // a "--" was given
    std::string programsChoice;      // an option of stream's that the program decides here
};

CLI::App* AddV4l2Command(CLI::App* program, V4l2Options* options);

// How the program runs once its environment is set: in this process's place (program_launch::
// Exec), or as a child while this process goes on answering for an emulated camera (Spawn). The
// exit code.
using ProgramRunner = int (*)(const std::vector<std::string>& program, const std::string& command);
int RunV4l2(const V4l2Options& options, ProgramRunner run);

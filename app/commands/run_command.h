// `pccam-emulated run -- PROGRAM ARGS...`: runs any program with the emulated camera on its USB
// bus (lsusb, a libusb program, pccam itself), while this process goes on answering for the camera.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct RunOptions {
    std::string source;  // --source: the picture the emulated camera sees
    std::vector<std::string> program;
    std::vector<std::string> stray;
    bool separated = false;
};

CLI::App* AddRunCommand(CLI::App* program, RunOptions* options);
// Checks the options; 0 when the program may run, else the exit code of a usage error.
int CheckRun(const RunOptions& options);
// Runs the program as a child and waits for it: its exit code.
int RunProgram(const RunOptions& options);

// `pccam controls` lists the camera's controls; `pccam set` sets them.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct ControlsOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    std::string recordUsb;
    bool json = false;
};

struct SetOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    std::string recordUsb;
    std::vector<std::string> assignments;
};

CLI::App* AddControlsCommand(CLI::App* program, ControlsOptions* options);
int RunControls(const ControlsOptions& options);
CLI::App* AddSetCommand(CLI::App* program, SetOptions* options);
int RunSet(const SetOptions& options);

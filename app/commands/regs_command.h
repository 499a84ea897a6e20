// `pccam regs`: starts a stream on the simulated bridge and shows what the hardware model holds.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct RegsOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    std::string recordUsb;
    std::string format = "I420";
    std::string size = "320x240";
    bool json = false;
};

CLI::App* AddRegsCommand(CLI::App* program, RegsOptions* options);
int RunRegs(const RegsOptions& options);

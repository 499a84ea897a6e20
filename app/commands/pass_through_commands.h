// `pccam i2c` and `pccam reg`: the camera's serial bus and bridge registers from the command line,
// through the serial transfer and register access property sets, with the buffers in the
// requesting application's address space as a real client would pass them.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct I2cOptions {
    std::string sensor = "saa7111";
    std::string device;  // --device; --sensor is its short form
    std::string mode;    // w or r
    std::string address;
    std::vector<std::string> bytes;  // w: data bytes; r: COUNT then sub-address bytes
};

struct RegOptions {
    std::string sensor = "saa7111";
    std::string device;  // --device; --sensor is its short form
    std::string action;  // get or set
    std::string reg;
    std::string value;
};

CLI::App* AddI2cCommand(CLI::App* program, I2cOptions* options);
int RunI2c(const I2cOptions& options);
CLI::App* AddRegCommand(CLI::App* program, RegOptions* options);
int RunReg(const RegOptions& options);

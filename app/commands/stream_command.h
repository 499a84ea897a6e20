// `pccam stream`: runs the capture pin of a simulated camera through the stream class and writes
// the frames it reads.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct StreamOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    std::string format = "I420";
    std::string size = "320x240";
    unsigned count = 30;
    std::string output;
    std::string outputFormat;
    std::vector<std::string> controls;  // NAME=VALUE, applied once the stream runs
    std::string source;
    int quality = -1;  // compression quality; -1: as stored
    std::string recordUsb;
    bool realtime = false;
    bool json = false;
    bool asSent = false;
};

CLI::App* AddStreamCommand(CLI::App* program, StreamOptions* options);
int RunStream(const StreamOptions& options);

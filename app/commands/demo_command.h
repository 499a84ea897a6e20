// `pccam demo`: the main job. Every simulated camera streams in every capture format.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct DemoOptions {
    std::string outputDir = "pccam-demo";
    std::string outputFormat;  // png or raw for every format; empty: jpg, y4m or png by format
    unsigned qualityIndex = 3;
    unsigned count = 15;
};

CLI::App* AddDemoCommand(CLI::App* program, DemoOptions* options);

int RunDemo(const DemoOptions& options);

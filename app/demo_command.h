// `pccam demo`: the built-in test picture through the driver's frame path at every frame size.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct DemoOptions {
    std::string outputDir = "pccam-demo";
    std::string outputFormat;  // png or raw for every format; empty: jpg, y4m or png by format
    unsigned qualityIndex = 3;
};

CLI::App* AddDemoCommand(CLI::App* program, DemoOptions* options);

int RunDemo(const DemoOptions& options);

// `pccam demo`: the built-in test picture through the driver's frame path at every frame size.
#pragma once

#include <string>

struct DemoOptions {
    std::string outputDir = "pccam-demo";
    int qualityIndex = 3;
};

int RunDemo(const DemoOptions& options);

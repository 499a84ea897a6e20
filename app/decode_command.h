// `pccam decode`: one camera frame from a file through the driver's raw-frame path.
#pragma once

#include <string>

struct DecodeOptions {
    std::string framePath;
    std::string outputPath;
    std::string size;
    std::string format;
    std::string sensor = "ov7620";
    unsigned qualityIndex = 3;
    std::string simd = "auto";
    unsigned repeat = 1;
};

int RunDecode(const DecodeOptions& options);

// `pccam decode`: one camera frame from a file through the driver's raw-frame path.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct DecodeOptions {
    std::string framePath;
    std::string outputPath;
    std::string outputFormat;  // raw, png, y4m or jpg; empty: from the output's ending
    std::string size;          // empty: the size the frame's header gives
    std::string format;
    std::string sensor = "ov7620";
    unsigned qualityIndex = 3;
    std::string simd = "auto";
    unsigned repeat = 1;
    bool asSent = false;  // "TJPG" outputs keep the camera's orientation
};

// Adds the command and its options to the program; parsed values land in *options.
CLI::App* AddDecodeCommand(CLI::App* program, DecodeOptions* options);

// Returns 0, 1 for a frame or file that cannot be taken, 2 for options that do not go together.
int RunDecode(const DecodeOptions& options);

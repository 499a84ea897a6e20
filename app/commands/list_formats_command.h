// `pccam list-formats`: the formats each pin offers, as a kernel-streaming client enumerates them.
#pragma once

#include <string>

class StreamClassDevice;
namespace CLI {
class App;
}

struct ListFormatsOptions {
    std::string sensor = "ov7620";
    std::string device;  // --device; --sensor is its short form
    bool json = false;
};

CLI::App* AddListFormatsCommand(CLI::App* program, ListFormatsOptions* options);

// The listing of both pins' ranges from the stream information the driver reported: as text,
// each format once per pin with its sizes and frame intervals beneath it, after a first line
// naming `camera`; or as JSON, one entry per range.
std::string FormatListing(const StreamClassDevice& device, const std::string& camera, bool json);

int RunListFormats(const ListFormatsOptions& options);

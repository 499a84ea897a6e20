// `pccam list-formats`: the formats each pin offers, as a kernel-streaming client enumerates them.
#pragma once

#include <string>

class StreamClassDevice;

struct ListFormatsOptions {
    std::string sensor = "ov7620";
    bool json = false;
};

// The listing of both pins' ranges from the stream information the driver reported.
std::string FormatListing(const StreamClassDevice& device, bool json);

int RunListFormats(const ListFormatsOptions& options);

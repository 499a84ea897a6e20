// The capture pin's formats as pccam names them, what the driver publishes for each, and whether
// the pin offers one at a size: the one place these rules are written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ks/guid.h"

namespace pin_format {

enum class Format { kTjpg, kI420, kYuy2, kRgb555, kRgb24 };

// Parses "TJPG", "I420", "YUY2", "RGB555" or "RGB24" in any case.
bool ParseFormat(const std::string& text, Format* format);
const char* FormatName(Format format);
// Every format's name, in the order help lists them.
std::vector<std::string> FormatNames();
// Extension of the file a frame of this format is written to by default.
const char* FileExtension(Format format);
// The media subtype the driver publishes the format under.
GUID SubtypeOf(Format format);
// Size in bytes of one frame of the format: w*h*3/2, w*h*2 or w*h*3 ("TJPG": 0, it varies).
size_t FrameBytes(Format format, int width, int height);

// Whether the capture pin offers the format at that size, from the driver's published ranges
// (no camera needed: they are the same for every camera).
bool Offered(Format format, int width, int height);
// Why a format and size the pin does not offer is missing, for a usage error.
std::string NotOfferedReason(Format format, int width, int height);

}  // namespace pin_format

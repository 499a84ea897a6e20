#include "app/files/frame_header.h"

namespace {

constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kDqt = 0xDB;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kEoi = 0xD9;

unsigned BigEndian16(const std::uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// Markers with no length field after them.
bool Standalone(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// C1..CF name the other frame types; C4 (DHT), C8 (reserved) and CC (DAC) are not frame headers.
bool OtherFrameHeader(std::uint8_t marker) {
    return marker > kSof0 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

FrameHeaderInfo ReadFrameHeader(const std::uint8_t* data, std::size_t size) {
    FrameHeaderInfo info;
    if (size == 0) {
        return info;
    }
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
        info.status = FrameHeaderStatus::kNotJpeg;
        return info;
    }
    info.status = FrameHeaderStatus::kNoFrameHeader;
    bool sawBaseline = false;
    std::size_t at = 2;
    // Segments up to the scan; the frame header and any tables come before it.
    while (at + 2 <= size) {
        if (data[at] != 0xFF) {
            break;  // not a marker where one must be: damaged
        }
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (Standalone(marker)) {
            at += 2;
            continue;
        }
        if (marker == kEoi || at + 4 > size) {
            break;
        }
        const std::size_t length = BigEndian16(data + at + 2);
        if (length < 2 || length > size - at - 2) {
            break;  // the segment runs past the end
        }
        const std::uint8_t* segment = data + at + 4;
        if (marker == kDqt || marker == kDht) {
            info.hasTables = true;
        } else if (marker == kSof0 && length >= 8 && !sawBaseline) {
            info.height = static_cast<int>(BigEndian16(segment + 1));
            info.width = static_cast<int>(BigEndian16(segment + 3));
            sawBaseline = true;
        } else if (OtherFrameHeader(marker) && !sawBaseline) {
            info.status = FrameHeaderStatus::kNotBaseline;
        } else if (marker == kSos) {
            break;
        }
        at += 2 + length;
    }
    if (sawBaseline) {
        info.status = FrameHeaderStatus::kBaseline;
    }
    return info;
}

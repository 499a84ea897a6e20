/*
 * Copies a frame into packets in order; 2500 bytes at packet size 1023 give 1023, 1023 and 454.
 */
#include "sim/iso_packetizer.h"

#include <algorithm>

namespace sim {

std::vector<std::vector<std::uint8_t>> SplitIntoPackets(const std::vector<std::uint8_t>& frame,
                                                        unsigned packetSize) {
    std::vector<std::vector<std::uint8_t>> packets;
    // A zero size would keep the loop from ever advancing.
    if (packetSize == 0) {
        return packets;
    }
    for (size_t at = 0; at < frame.size(); at += packetSize) {
        const size_t end = std::min(frame.size(), at + packetSize);
        packets.emplace_back(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(end));
    }
    return packets;
}

}  // namespace sim

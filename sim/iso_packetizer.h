// Cuts a camera frame into isochronous packets of one alternate setting's packet size.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Packet size of alternate setting a (2 to 16): 1023 - 64 * (a - 2) bytes.
constexpr unsigned PacketSizeOfAlternateSetting(unsigned alternateSetting) {
    return 1023 - 64 * (alternateSetting - 2);
}

// Consecutive packets of packetSize bytes; the last one holds the remainder.
std::vector<std::vector<std::uint8_t>> SplitIntoPackets(const std::vector<std::uint8_t>& frame,
                                                        unsigned packetSize);

}  // namespace sim

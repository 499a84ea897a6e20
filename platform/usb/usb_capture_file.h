// Linux USB capture files (pcap or pcapng, as usbmon, tcpdump and Wireshark write them), read and
// written with libpcap. Reading never trusts the file: a damaged record ends the read with a
// message, and everything before it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usbmon_event.h"

struct pcap;
struct pcap_dumper;

namespace usb_capture {

struct Capture {
    int linkType = 0;
    std::vector<usbmon::Event> events;  // in file order, up to any damage
    std::string damage;                 // empty when the whole file was read
};

// Reads a capture file; false with a message when it cannot be read at all (missing, not pcap or
// pcapng, not a Linux USB capture). Damage after the first record is reported in `damage`.
bool ReadFile(const std::string& path, Capture* capture, std::string* error);
// The same from bytes in memory.
bool ReadBytes(const std::uint8_t* bytes, std::size_t length, Capture* capture, std::string* error);

// Writes events as a link type 220 pcap file, one at a time, from any thread.
class Writer {
  public:
    ~Writer();
    // False with a message when the file cannot be made.
    bool Open(const std::string& path, std::string* error);
    void Write(const usbmon::Event& event);
    // Flushes and closes; false with a message when the file could not be written whole.
    bool Close(std::string* error);

  private:
    std::mutex mutex_;
    pcap* dead_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
    std::string path_;
};

}  // namespace usb_capture

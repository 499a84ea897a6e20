// Linux USB capture files (pcap or pcapng, as usbmon, tcpdump and Wireshark write them), read with
// libpcap, written as pcapng by hand (libpcap writes only pcap). Reading never trusts the file: a
// damaged record ends the read with a message, and everything before it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usbmon_event.h"

namespace usb_capture {

// What a recording of ours carries besides the traffic, in its section header's comment: what a
// replay needs to make the driver ask what it asked (the camera's stored settings and number), and
// what tells a user how it was made.
struct Recording {
    bool present = false;  // the file carries it (else a plain capture)
    std::string version;   // pccam's
    std::string command;   // the command line that recorded it
    std::string format;    // the pin's format and size ("tjpg", "320x240"), when one opened
    std::string size;
    unsigned cameraNumber = 0;  // whose settings the driver loaded
    std::string imageSource;    // the sensor or decoder the driver detected
    std::string settings;       // REGEDIT4 text: the camera's stored settings as the driver loaded
                                // them (empty: none were stored)
};
// The comment's text and back; false when the text is not one of ours.
std::string RecordingText(const Recording& recording);
bool ParseRecordingText(const std::string& text, Recording* recording);

struct Capture {
    int linkType = 0;
    Recording recording;
    std::vector<usbmon::Event> events;  // in file order, up to any damage
    std::string damage;                 // empty when the whole file was read
};

// Reads a capture file; false with a message when it cannot be read at all (missing, not pcap or
// pcapng, not a Linux USB capture). Damage after the first record is reported in `damage`.
bool ReadFile(const std::string& path, Capture* capture, std::string* error);
// The same from bytes in memory.
bool ReadBytes(const std::uint8_t* bytes, std::size_t length, Capture* capture, std::string* error);

enum class FileFormat {
    kPcapng,  // ours: the recording's description in the section header
    kPcap,    // the older form, as tcpdump writes it: traffic only
};

// Writes events as a link type 220 capture file, one at a time, from any thread. A pcapng file's
// section header comes first and holds the recording's description, which is known only once the
// camera is up: events wait in memory until Describe (or Close) writes the header.
class Writer {
  public:
    ~Writer();
    // False with a message when the file cannot be made.
    bool Open(const std::string& path, std::string* error, FileFormat format = FileFormat::kPcapng);
    // Writes the header with the description and the events held back; later calls do nothing.
    void Describe(const Recording& recording);
    void Write(const usbmon::Event& event);
    // Flushes and closes; false with a message when the file could not be written whole.
    bool Close(std::string* error);

  private:
    void WriteHeaderLocked(const Recording& recording);
    void WriteRecordLocked(const usbmon::Event& event);

    std::mutex mutex_;
    FileFormat format_ = FileFormat::kPcapng;
    std::FILE* file_ = nullptr;
    bool headerWritten_ = false;
    std::vector<usbmon::Event> held_;  // until the header is written
    std::size_t heldBytes_ = 0;
    std::string path_;
};

}  // namespace usb_capture

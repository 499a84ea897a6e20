#include "platform/usb/usb_capture_file.h"

#include <pcap/pcap.h>

namespace usb_capture {
namespace {

// Large enough for the biggest transfer recorded: 32 packets of 1023 bytes with descriptors.
constexpr int kSnapshotLength = 262144;

bool ReadOpened(pcap_t* pcap, Capture* capture, std::string* error) {
    capture->linkType = pcap_datalink(pcap);
    if (capture->linkType != usbmon::kLinkTypeUsbLinux &&
        capture->linkType != usbmon::kLinkTypeUsbLinuxMmapped) {
        const char* name = pcap_datalink_val_to_name(capture->linkType);
        *error = "not a Linux USB capture: link type " + std::to_string(capture->linkType) +
                 (name != nullptr ? std::string(" (") + name + ")" : std::string()) +
                 ", where usbmon writes 220 or 189";
        pcap_close(pcap);
        return false;
    }
    capture->events.clear();
    capture->damage.clear();
    for (std::size_t record = 1;; ++record) {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        const int result = pcap_next_ex(pcap, &header, &bytes);
        if (result == PCAP_ERROR_BREAK) {
            break;  // the end of the file
        }
        // libpcap refuses a pcapng record of an interface of another link type here, too.
        if (result != 1) {
            capture->damage = "record " + std::to_string(record) + ": " + pcap_geterr(pcap);
            break;
        }
        std::string why;
        usbmon::Event event;
        // The event's own lengths first: libpcap works out an isochronous record's wire length
        // from its descriptors, so a descriptor out of place shows as a record cut short too.
        if (usbmon::Decode(capture->linkType, bytes, header->caplen, &event, &why) &&
            header->caplen < header->len) {
            why = "cut to " + std::to_string(header->caplen) + " of its " +
                  std::to_string(header->len) + " bytes by the snapshot length";
        }
        if (!why.empty()) {
            capture->damage = "record " + std::to_string(record) + ": " + why;
            break;
        }
        capture->events.push_back(std::move(event));
    }
    pcap_close(pcap);
    return true;
}

}  // namespace

bool ReadFile(const std::string& path, Capture* capture, std::string* error) {
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), message);
    if (pcap == nullptr) {
        // libpcap names the file in some of its messages and not in others.
        const std::string text = message;
        *error = text.find(path) == std::string::npos ? path + ": " + text : text;
        return false;
    }
    if (!ReadOpened(pcap, capture, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool ReadBytes(const std::uint8_t* bytes, std::size_t length, Capture* capture,
               std::string* error) {
    if (length == 0) {
        *error = "an empty file";
        return false;
    }
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(bytes), length, "rb");
    if (file == nullptr) {
        *error = "cannot read from memory";
        return false;
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_fopen_offline(file, message);  // closes the file with the handle
    if (pcap == nullptr) {
        std::fclose(file);
        *error = message;
        return false;
    }
    return ReadOpened(pcap, capture, error);
}

Writer::~Writer() {
    std::string ignored;
    Close(&ignored);
}

bool Writer::Open(const std::string& path, std::string* error) {
    std::lock_guard lock(mutex_);
    dead_ = pcap_open_dead_with_tstamp_precision(usbmon::kLinkTypeUsbLinuxMmapped, kSnapshotLength,
                                                 PCAP_TSTAMP_PRECISION_MICRO);
    if (dead_ == nullptr) {
        *error = "libpcap could not start";
        return false;
    }
    dumper_ = pcap_dump_open(dead_, path.c_str());
    if (dumper_ == nullptr) {
        *error = path + ": " + pcap_geterr(dead_);
        pcap_close(dead_);
        dead_ = nullptr;
        return false;
    }
    path_ = path;
    return true;
}

void Writer::Write(const usbmon::Event& event) {
    const std::vector<std::uint8_t> bytes = usbmon::Encode(event);
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(event.seconds);
    header.ts.tv_usec = event.microseconds;
    header.caplen = static_cast<bpf_u_int32>(bytes.size());
    header.len = header.caplen;
    std::lock_guard lock(mutex_);
    if (dumper_ != nullptr) {
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, bytes.data());
    }
}

bool Writer::Close(std::string* error) {
    std::lock_guard lock(mutex_);
    if (dumper_ == nullptr) {
        return true;
    }
    bool ok = pcap_dump_flush(dumper_) == 0;
    std::FILE* file = pcap_dump_file(dumper_);
    ok = ok && std::ferror(file) == 0;
    pcap_dump_close(dumper_);
    pcap_close(dead_);
    dumper_ = nullptr;
    dead_ = nullptr;
    if (!ok) {
        *error = path_ + ": the capture could not be written whole";
    }
    return ok;
}

}  // namespace usb_capture

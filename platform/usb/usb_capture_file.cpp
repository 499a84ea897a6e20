/*
 * Reads Linux USB captures into decoded events, and writes events out as a new capture. ReadFile
 * and ReadBytes work alike: libpcap opens the data, ReadOpened decodes records up to the end or
 * the first bad one, and ReadDescription then takes the recording's description straight from the
 * first block's bytes. Writer builds its files by hand under one mutex; in pcapng form it holds
 * events back until Describe, Close or the size limit brings the header out. RecordingText and
 * ParseRecordingText must agree on marks and line names, so change them together.
 */
#include "platform/usb/usb_capture_file.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace usb_capture {
namespace {

// Large enough for the biggest transfer recorded: 32 packets of 1023 bytes with descriptors.
constexpr int kSnapshotLength = 262144;
// Events held back for a header not yet described, at most; then the header goes out as it is.
constexpr std::size_t kMostHeldBytes = 16u << 20;
// A section header longer than this is not read for its description.
constexpr std::uint32_t kMostHeaderBytes = 16u << 20;

// pcapng's blocks and options, as its format gives them.
constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
// In a file of the other byte order this reads as 0x4D3C2B1A, which tells ReadDescription to swap
// every field it takes.
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kInterfaceBlock = 1;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionComment = 1;
constexpr std::uint16_t kOptionUserApplication = 4;

// The first line of our description.
constexpr char kRecordingMark[] = "pccam recording";
// The settings span several lines, unlike the other values, so they come last, between this mark
// and the end mark.
constexpr char kSettingsMark[] = "stored settings:";
// Tools may add to a comment (mergecap appends its own lines): the settings end here.
constexpr char kSettingsEnd[] = "end of stored settings";

std::uint32_t Swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
std::uint16_t Swap16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

// Our description from a pcapng file's first block (its section header), if it has one.
void ReadDescription(const std::uint8_t* bytes, std::size_t length, Recording* recording) {
    *recording = Recording{};
    // The smallest section header is 28 bytes: type 4, length 4, magic 4, version 4, section
    // length 8 and trailing length 4.
    if (length < 28) {
        return;
    }
    std::uint32_t type = 0;
    std::uint32_t total = 0;
    std::uint32_t magic = 0;
    std::memcpy(&type, bytes, 4);
    std::memcpy(&total, bytes + 4, 4);
    std::memcpy(&magic, bytes + 8, 4);
    // The block type has the bytes 0A 0D 0D 0A and reads the same in either order, so it can be
    // compared before the magic has settled the order.
    if (type != kSectionHeaderBlock ||
        (magic != kByteOrderMagic && Swap32(magic) != kByteOrderMagic)) {
        return;
    }
    const bool swapped = magic != kByteOrderMagic;
    total = swapped ? Swap32(total) : total;
    // The length comes from the file, so it is held against the bytes at hand before it bounds the
    // options. A header that was not read whole yields no description.
    if (total < 28 || total > length || total > kMostHeaderBytes) {
        return;
    }
    // Options from after the version and section length to before the trailing length.
    std::size_t at = 24;
    const std::size_t end = total - 4;
    while (at + 4 <= end) {
        std::uint16_t code = 0;
        std::uint16_t size = 0;
        std::memcpy(&code, bytes + at, 2);
        std::memcpy(&size, bytes + at + 2, 2);
        code = swapped ? Swap16(code) : code;
        size = swapped ? Swap16(size) : size;
        at += 4;
        // The loop condition leaves at no greater than end after the four bytes above, so end - at
        // cannot wrap. A value that claims to run past the end stops the search.
        if (code == kOptionEnd || size > end - at) {
            return;
        }
        // A comment that is not ours leaves the recording untouched and the search goes on, so
        // another tool's comment placed before ours does not hide it.
        if (code == kOptionComment &&
            ParseRecordingText(std::string(reinterpret_cast<const char*>(bytes + at), size),
                               recording)) {
            return;
        }
        // Values are padded to four bytes and the size leaves the padding out: a size of 5 moves
        // on by 8. This may step past the end, which the loop condition catches.
        at += (size + 3u) & ~3u;
    }
}

// What the first bytes of a file that libpcap cannot open show it to be, as the rest of a
// sentence that names the file; libpcap's own message when the file is a capture of some kind.
std::string WhyNotACapture(const std::uint8_t* bytes, std::size_t length,
                           const std::string& libpcapMessage) {
    if (length == 0) {
        return "is empty: no capture was written into it";
    }
    if (length < 4) {
        return "is cut short in its file header (truncated): it is not a whole capture";
    }
    static const std::uint32_t kMagics[] = {0xA1B2C3D4, 0xA1B23C4D, kSectionHeaderBlock};
    std::uint32_t magic = 0;
    if (length >= 4) {
        std::memcpy(&magic, bytes, 4);
        for (std::uint32_t known : kMagics) {
            // A known magic in either byte order means a capture that libpcap still refused, so
            // its own message says more than a guess at the file's kind.
            if (magic == known || Swap32(magic) == known) {
                return libpcapMessage.find("truncated") != std::string::npos
                           ? "is cut short in its file header (truncated): it is not a whole "
                             "capture"
                           : "could not be read: " + libpcapMessage;
            }
        }
    }
    struct Kind {
        const char* start;
        std::size_t bytes;
        const char* name;
    } static const kKinds[] = {
        {"\x89PNG", 4, "a PNG picture"},
        {"\xFF\xD8\xFF", 3, "a JPEG picture"},
        {"YUV4MPEG2", 9, "a YUV4MPEG2 video"},
        {"GIF8", 4, "a GIF picture"},
        {"BM", 2, "a BMP picture"},
        {"REGEDIT4", 8, "a settings file"},
    };
    std::string what = "another kind of file";
    for (const Kind& kind : kKinds) {
        // The length is compared first so that memcmp stays inside the bytes. The longest start
        // here is 9 bytes, within the 12 that ReadFile asks for from any file.
        if (length >= kind.bytes && std::memcmp(bytes, kind.start, kind.bytes) == 0) {
            what = kind.name;
        }
    }
    return "is not a capture file (unknown file format: it looks like " + what +
           "); a USB capture is a pcap or pcapng file, as usbmon, tcpdump and Wireshark save them";
}

// Takes over the handle and closes it on both returns, so callers must not close it. True means
// only that the link type fits: when the first record is already damaged, the result is still
// true, with no events and the reason in damage.
bool ReadOpened(pcap_t* pcap, Capture* capture, std::string* error) {
    capture->linkType = pcap_datalink(pcap);
    const usbmon::LinkType* linkType = usbmon::FindLinkType(capture->linkType);
    if (linkType == nullptr) {
        const char* name = pcap_datalink_val_to_name(capture->linkType);
        *error = "not a Linux USB capture: link type " + std::to_string(capture->linkType) +
                 (name != nullptr ? std::string(" (") + name + ")" : std::string()) +
                 ", where usbmon writes " + usbmon::LinkTypeNames();
        pcap_close(pcap);
        return false;
    }
    const int snapshot = pcap_snapshot(pcap);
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
            // The message text belongs to the handle, so it is copied before pcap_close.
            capture->damage = "record " + std::to_string(record) + ": " + pcap_geterr(pcap);
            break;
        }
        std::string why;
        usbmon::Event event;
        // The event's own lengths first: libpcap works out an isochronous record's wire length
        // from its descriptors, so a descriptor out of place shows as a record cut short too.
        const bool decoded = linkType->decode(bytes, header->caplen, &event, &why);
        // caplen is what the file holds of the record, len what it was on the wire.
        const bool cut = header->caplen < header->len;
        // Cut at the snapshot length: the record's own header says it is longer than what the
        // file holds of it (where libpcap's wire length alone could be a descriptor's doing).
        const bool snapped =
            cut &&
            (header->caplen >= static_cast<bpf_u_int32>(std::max(snapshot, 1)) ||
             usbmon::ClaimedLength(capture->linkType, bytes, header->caplen) > header->caplen);
        // Tested before the decoder's verdict counts: a record cut short may well fail to decode,
        // and the cut is then the more useful reason, so it replaces whatever decode put into why.
        if (snapped) {
            why = "the records are cut at " + std::to_string(header->caplen) +
                  " bytes (a short snapshot length, as `tcpdump -s` or `editcap -s` leave them) "
                  "from this record on: it holds " +
                  std::to_string(header->caplen) + " of its " + std::to_string(header->len) +
                  " bytes, and a replay needs whole records";
        } else if (decoded && cut) {
            why = "cut to " + std::to_string(header->caplen) + " of its " +
                  std::to_string(header->len) + " bytes by the snapshot length";
        }
        // The bad record itself is not kept: damage that names record 3 goes with exactly two
        // events.
        if (!why.empty()) {
            capture->damage = "record " + std::to_string(record) + ": " + why;
            break;
        }
        capture->events.push_back(std::move(event));
    }
    pcap_close(pcap);
    return true;
}

// Bytes go out in the host's order, which the magic at the head of the file tells a reader.
// Callers spell out T because it fixes the field's width: a bare 0 is an int and would take four
// bytes where two are due.
template <typename T>
void Append(std::vector<std::uint8_t>* out, T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// The size field has 16 bits, so a value is cut at 65532 bytes. A recording's comment cut this way
// loses its end mark, and ParseRecordingText then refuses it rather than return part of the
// settings. The size written leaves out the zero padding: 5 bytes get 3 zeros, 8 get none.
void AppendOption(std::vector<std::uint8_t>* out, std::uint16_t code, const std::string& value) {
    const std::size_t size = std::min<std::size_t>(value.size(), 0xFFFF & ~3u);
    Append<std::uint16_t>(out, code);
    Append<std::uint16_t>(out, static_cast<std::uint16_t>(size));
    out->insert(out->end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
    out->resize(out->size() + ((4 - size % 4) % 4), 0);
}

// A block: its type, its length before and after the body.
void WriteBlock(std::FILE* file, std::uint32_t type, const std::vector<std::uint8_t>& body) {
    // The 12 bytes are the type and the two lengths, so an 8-byte body makes a 20-byte block. The
    // body must already be a multiple of four long; callers pad it. Failed writes are not noticed
    // here but stay in the stream's error flag until Close looks.
    const std::uint32_t total = static_cast<std::uint32_t>(body.size() + 12);
    std::fwrite(&type, 4, 1, file);
    std::fwrite(&total, 4, 1, file);
    std::fwrite(body.data(), 1, body.size(), file);
    std::fwrite(&total, 4, 1, file);
}

// Lines of the description are "name: value"; a value is kept to one line.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into spaces.
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return out;
}

}  // namespace

std::string RecordingText(const Recording& r) {
    std::string text = std::string(kRecordingMark) + "\n";
    text += "pccam version: " + OneLine(r.version) + "\n";
    text += "command: " + OneLine(r.command) + "\n";
    text += "format: " + OneLine(r.format) + "\n";
    text += "size: " + OneLine(r.size) + "\n";
    text += "camera number: " + std::to_string(r.cameraNumber) + "\n";
    text += "image source: " + OneLine(r.imageSource) + "\n";
    text += std::string(kSettingsMark) + "\n" + r.settings;
    // The parser looks for the end mark right after a newline, so the settings must end with one.
    // Settings stored without it come back with it added.
    if (!r.settings.empty() && r.settings.back() != '\n') {
        text += "\n";
    }
    return text + kSettingsEnd + "\n";
}

// Works on a local copy and hands it over only on success, so a false return leaves the caller's
// recording as it was. Lines with unknown names are skipped, but a text without the settings mark
// is refused.
bool ParseRecordingText(const std::string& text, Recording* recording) {
    Recording r;
    std::size_t at = 0;
    auto nextLine = [&](std::string* line) {
        if (at >= text.size()) {
            return false;
        }
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        *line = text.substr(at, end - at);
        // When the last line has no newline this lands one past the end of the text, which the
        // check above takes as the end.
        at = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(&line) || line != kRecordingMark) {
        return false;
    }
    bool settings = false;
    while (nextLine(&line)) {
        if (line == kSettingsMark) {
            const std::string end = std::string("\n") + kSettingsEnd;
            // The search starts one before at, on the newline that closes the settings mark, so
            // that empty settings are found too: last is then at - 1, and the test below gives an
            // empty string. Otherwise the settings keep their final newline.
            const std::size_t last = text.find(end, at - 1);
            if (last == std::string::npos) {
                return false;  // cut short: without its settings it would replay on others
            }
            settings = true;
            r.settings = last + 1 > at ? text.substr(at, last + 1 - at) : std::string();
            break;
        }
        const std::size_t colon = line.find(": ");
        const std::string name = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (name == "pccam version") {
            r.version = value;
        } else if (name == "command") {
            r.command = value;
        } else if (name == "format") {
            r.format = value;
        } else if (name == "size") {
            r.size = value;
        } else if (name == "camera number") {
            unsigned n = 0;
            for (char c : value) {
                // The value sticks at 10000 once a character is no digit or the number has grown
                // that far: "12x4" goes 1, 12, 10000, 10000 and is refused. A long run of digits
                // therefore cannot overflow, and 9999 is the largest number accepted.
                n = c >= '0' && c <= '9' && n < 10000 ? n * 10 + static_cast<unsigned>(c - '0')
                                                      : 10000;
            }
            if (value.empty() || n >= 10000) {
                return false;
            }
            r.cameraNumber = n;
        } else if (name == "image source") {
            r.imageSource = value;
        }
    }
    if (!settings) {
        return false;
    }
    r.present = true;
    *recording = std::move(r);
    return true;
}

bool ReadFile(const std::string& path, Capture* capture, std::string* error) {
    // These bytes serve twice: to say what the file is when libpcap refuses it, and to find the
    // description when libpcap accepts it.
    std::vector<std::uint8_t> start;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            start.resize(12);
            in.read(reinterpret_cast<char*>(start.data()), 12);
            start.resize(static_cast<std::size_t>(in.gcount()));
            std::uint32_t type = 0;
            std::uint32_t total = 0;
            if (start.size() == 12) {
                std::memcpy(&type, start.data(), 4);
                std::memcpy(&total, start.data() + 4, 4);
                std::uint32_t magic = 0;
                std::memcpy(&magic, start.data() + 8, 4);
                // Any magic but the host's own is taken as swapped. A wrong guess does little
                // harm, since the length is bounded next and ReadDescription checks the magic
                // again.
                total = magic == kByteOrderMagic ? total : Swap32(total);
            }
            // The upper limit keeps a damaged length from asking for a huge buffer, and the lower
            // one keeps total - 12 from wrapping.
            if (type == kSectionHeaderBlock && total > 12 && total <= kMostHeaderBytes) {
                start.resize(total);
                in.read(reinterpret_cast<char*>(start.data() + 12), total - 12);
                // Trimmed to what the file really held, so that a short header shows as short to
                // ReadDescription instead of ending in zeros.
                start.resize(12 + static_cast<std::size_t>(in.gcount()));
            }
        }
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), message);
    if (pcap == nullptr) {
        // A second open tells a file that is there but is no capture from one that cannot be
        // opened, where libpcap's message is the better one.
        std::ifstream exists(path, std::ios::binary);
        if (exists) {
            *error = path + " " + WhyNotACapture(start.data(), start.size(), message);
            return false;
        }
        // libpcap names the file in some of its messages and not in others.
        const std::string text = message;
        *error = text.find(path) == std::string::npos ? path + ": " + text : text;
        return false;
    }
    if (!ReadOpened(pcap, capture, error)) {
        *error = path + ": " + *error;
        return false;
    }
    // ReadOpened does not touch the recording. This call resets it first, so a Capture used again
    // does not keep an earlier file's description.
    ReadDescription(start.data(), start.size(), &capture->recording);
    return true;
}

bool ReadBytes(const std::uint8_t* bytes, std::size_t length, Capture* capture,
               std::string* error) {
    // Answered before fmemopen, which may fail on a size of zero and would hide the real reason.
    if (length == 0) {
        *error = "the file " + WhyNotACapture(bytes, length, "");
        return false;
    }
    // The stream is opened for reading only, so dropping const does not let the caller's bytes
    // change. It reads them in place, and they must stay valid until ReadOpened has closed the
    // handle.
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(bytes), length, "rb");
    if (file == nullptr) {
        *error = "cannot read from memory";
        return false;
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_fopen_offline(file, message);  // closes the file with the handle
    if (pcap == nullptr) {
        // When libpcap fails to open the stream, it stays ours to close; on success pcap_close
        // does it.
        std::fclose(file);
        *error = "the file " + WhyNotACapture(bytes, length, message);
        return false;
    }
    if (!ReadOpened(pcap, capture, error)) {
        return false;
    }
    ReadDescription(bytes, length, &capture->recording);
    return true;
}

// Closes a file left open but loses any write error. A caller that needs to know whether the file
// is whole must call Close itself.
Writer::~Writer() {
    std::string ignored;
    Close(&ignored);
}

bool Writer::Open(const std::string& path, std::string* error, FileFormat format) {
    std::lock_guard lock(mutex_);
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    format_ = format;
    headerWritten_ = false;
    held_.clear();
    heldBytes_ = 0;
    // The pcap form has no place for a description, so its header goes out at once and Write never
    // holds an event back.
    if (format_ == FileFormat::kPcap) {
        WriteHeaderLocked(Recording{});
    }
    return true;
}

// Needs mutex_ held and file_ open, and runs once per file, guarded by headerWritten_. Held events
// follow the header in the order they came.
void Writer::WriteHeaderLocked(const Recording& recording) {
    headerWritten_ = true;
    if (format_ == FileFormat::kPcap) {
        const pcap_file_header header{0xA1B2C3D4,
                                      PCAP_VERSION_MAJOR,
                                      PCAP_VERSION_MINOR,
                                      0,
                                      0,
                                      kSnapshotLength,
                                      usbmon::kLinkTypeUsbLinuxMmapped};
        std::fwrite(&header, sizeof(header), 1, file_);
    } else {
        std::vector<std::uint8_t> section;
        Append<std::uint32_t>(&section, kByteOrderMagic);
        Append<std::uint16_t>(&section, 1);  // version 1.0
        Append<std::uint16_t>(&section, 0);
        Append<std::int64_t>(&section, -1);  // section length not given
        if (recording.present) {
            AppendOption(&section, kOptionUserApplication, "pccam " + recording.version);
            AppendOption(&section, kOptionComment, RecordingText(recording));
        }
        // Four zero bytes make the end-of-options code and its zero length. Without a description
        // the body is 20 bytes and the whole block 32.
        Append<std::uint32_t>(&section, kOptionEnd);
        WriteBlock(file_, kSectionHeaderBlock, section);
        std::vector<std::uint8_t> interface;
        Append<std::uint16_t>(&interface, usbmon::kLinkTypeUsbLinuxMmapped);
        Append<std::uint16_t>(&interface, 0);
        Append<std::uint32_t>(&interface, kSnapshotLength);
        WriteBlock(file_, kInterfaceBlock, interface);  // microsecond timestamps, the default
    }
    // The held events must come after the interface block, because their packet blocks refer to
    // interface 0, which has to be declared first.
    for (const usbmon::Event& event : held_) {
        WriteRecordLocked(event);
    }
    held_.clear();
    // clear() alone would keep the capacity, and with it memory that is not needed again for this
    // file.
    held_.shrink_to_fit();
    heldBytes_ = 0;
}

void Writer::WriteRecordLocked(const usbmon::Event& event) {
    const std::vector<std::uint8_t> bytes = usbmon::Encode(event);
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    if (format_ == FileFormat::kPcap) {
        const std::uint32_t record[4] = {static_cast<std::uint32_t>(event.seconds),
                                         static_cast<std::uint32_t>(event.microseconds), length,
                                         length};
        std::fwrite(record, sizeof(record), 1, file_);
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        return;
    }
    // Microseconds since the epoch, split into a high and a low half: 5000 s and 7 us make
    // 5000000007, stored as 1 and 705032711.
    const std::uint64_t at = static_cast<std::uint64_t>(event.seconds) * 1000000u +
                             static_cast<std::uint64_t>(event.microseconds);
    std::vector<std::uint8_t> body;
    body.reserve(20 + bytes.size() + 3);
    Append<std::uint32_t>(&body, 0);  // the interface
    Append<std::uint32_t>(&body, static_cast<std::uint32_t>(at >> 32));
    Append<std::uint32_t>(&body, static_cast<std::uint32_t>(at));
    // The captured and the original length are equal because the event is written whole. Neither
    // counts the padding added below: 66 bytes get 2 zeros and still give 66.
    Append<std::uint32_t>(&body, length);
    Append<std::uint32_t>(&body, length);
    body.insert(body.end(), bytes.begin(), bytes.end());
    body.resize(body.size() + ((4 - bytes.size() % 4) % 4), 0);
    WriteBlock(file_, kEnhancedPacketBlock, body);
}

// Does nothing once the header is out, so a pcap file, or a recording that passed the holding
// limit first, carries no description.
void Writer::Describe(const Recording& recording) {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr && !headerWritten_) {
        WriteHeaderLocked(recording);
    }
}

void Writer::Write(const usbmon::Event& event) {
    std::lock_guard lock(mutex_);
    // Events that arrive before Open or after Close are dropped without a message.
    if (file_ == nullptr) {
        return;
    }
    if (headerWritten_) {
        WriteRecordLocked(event);
        return;
    }
    held_.push_back(event);
    heldBytes_ += usbmon::kHeaderBytes + event.data.size() +
                  event.descriptors.size() * usbmon::kIsoDescriptorBytes;
    // The event that crosses the limit is already in held_, so it goes out with the others. From
    // then on events are written directly.
    if (heldBytes_ > kMostHeldBytes) {
        WriteHeaderLocked(Recording{});  // no description came: the traffic matters more
    }
}

bool Writer::Close(std::string* error) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return true;
    }
    // A recording closed before it was described still gets its header and the events held so far.
    if (!headerWritten_) {
        WriteHeaderLocked(Recording{});
    }
    // The flush forces out buffered bytes, and ferror also reports any earlier fwrite that failed,
    // as those results are not checked where they occur.
    bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    // fclose stands first in the condition so that it runs even when ok is already false; the
    // other order would leave the stream open.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        *error = path_ + ": the capture could not be written whole";
    }
    return ok;
}

}  // namespace usb_capture

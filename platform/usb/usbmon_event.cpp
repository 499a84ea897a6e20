/*
 * Converts between usbmon's binary records and Event, and builds the setup packets of the requests
 * a capture holds. Encoding writes the 64-byte header, then the packet descriptors, then the data.
 * Decoding goes from the file's link type through a table to a decoder; both decoders share one
 * routine that differs only in header size and the fields past byte 48. The same offsets serve
 * both directions, so a changed offset changes what is written and what is read. No state is kept
 * between calls.
 */
#include "platform/usb/usbmon_event.h"

#include <cstring>

namespace usbmon {

namespace {

constexpr std::uint8_t kVendorToDevice = 0x40;
constexpr std::uint8_t kVendorFromDevice = 0xC0;
constexpr std::uint8_t kStandardToInterface = 0x01;
constexpr std::uint8_t kSetInterface = 11;

}  // namespace

// The 16-bit fields go low byte first, as USB sends them, whatever the host's byte order: value
// 0x1234 becomes 0x34, 0x12 in bytes 2 and 3.
Setup VendorSetup(bool deviceToHost, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length) {
    return {deviceToHost ? kVendorFromDevice : kVendorToDevice,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// The setting travels in the value field and the interface in the index field, so the arguments
// appear here in reverse order. The request has no data stage, hence the zero length.
Setup SetInterfaceSetup(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) {
    return {kStandardToInterface, kSetInterface, alternateSetting, 0, interfaceNumber, 0, 0, 0};
}

// Matches for any interface and setting; a caller that cares which must look at bytes 4 and 2.
bool IsSetInterface(const std::uint8_t setup[8]) {
    return setup[0] == kStandardToInterface && setup[1] == kSetInterface;
}
namespace {

// Copies in the host's byte order; memcpy because a field may lie unaligned in the byte buffer.
// There is no bounds check: the caller must have sized the buffer. The type named at each call
// fixes the width written.
template <typename T>
void Put(std::vector<std::uint8_t>* out, std::size_t at, T value) {
    std::memcpy(out->data() + at, &value, sizeof(T));
}

// The reverse of Put, with the same duty on the caller: `at` plus the size of T must lie within
// the record.
template <typename T>
T Get(const std::uint8_t* bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof(T));
    return value;
}

// Field offsets of the header (the 48-byte header is the first 48 bytes of the 64-byte one).
enum : std::size_t {
    kId = 0,
    kType = 8,
    kTransferType = 9,
    kEndpoint = 10,
    kDevice = 11,
    kBus = 12,
    kSetupFlag = 14,
    kDataFlag = 15,
    kSeconds = 16,
    kMicroseconds = 24,
    kStatus = 28,
    kUrbLength = 32,
    kDataLength = 36,
    kSetup = 40,  // or the isochronous error count and packet count
    kInterval = 48,
    kStartFrame = 52,
    kFlags = 56,
    kDescriptorCount = 60,
};

}  // namespace

// The buffer gets its full size at once and starts as zeros, so bytes not written below stay zero.
// Without descriptors, 8 data bytes make a record of 64 + 8 = 72 bytes.
std::vector<std::uint8_t> Encode(const Event& event) {
    const std::size_t descriptors = event.descriptors.size() * kIsoDescriptorBytes;
    std::vector<std::uint8_t> out(kHeaderBytes + descriptors + event.data.size());
    Put<std::uint64_t>(&out, kId, event.id);
    out[kType] = static_cast<std::uint8_t>(event.type);
    out[kTransferType] = event.transferType;
    out[kEndpoint] = event.endpoint;
    out[kDevice] = event.device;
    Put<std::uint16_t>(&out, kBus, event.bus);
    // A zero flag says the part is there; a character says why it is not, as usbmon marks it.
    out[kSetupFlag] = event.setupPresent ? 0 : '-';
    char dataFlag = 0;
    if (event.data.empty()) {
        // A read's data comes only with its completion, so its submission is marked '<'; a write's
        // data went with the submission, so its completion is marked '>'. Other events without
        // data get '='.
        dataFlag = event.type == 'S' && event.In()    ? '<'
                   : event.type == 'C' && !event.In() ? '>'
                                                      : '=';
    }
    out[kDataFlag] = static_cast<std::uint8_t>(dataFlag);
    Put<std::int64_t>(&out, kSeconds, event.seconds);
    Put<std::int32_t>(&out, kMicroseconds, event.microseconds);
    Put<std::int32_t>(&out, kStatus, event.status);
    Put<std::uint32_t>(&out, kUrbLength, event.urbLength);
    // Taken from the data itself, not from urbLength, which may differ: the submission of a read
    // can ask for bytes while carrying none.
    Put<std::uint32_t>(&out, kDataLength, static_cast<std::uint32_t>(event.data.size()));
    // The same eight bytes hold either the two isochronous counts or the setup packet, so the
    // transfer type decides which; the decoder makes the same choice.
    if (event.transferType == kIsochronous) {
        Put<std::int32_t>(&out, kSetup, event.isoErrorCount);
        Put<std::int32_t>(&out, kSetup + 4, event.isoPacketCount);
    } else {
        std::memcpy(out.data() + kSetup, event.setup.data(), event.setup.size());
    }
    Put<std::int32_t>(&out, kInterval, event.interval);
    Put<std::int32_t>(&out, kStartFrame, event.startFrame);
    Put<std::uint32_t>(&out, kFlags, event.transferFlags);
    // The decoder refuses more descriptors than isoPacketCount, and any on a transfer that is not
    // isochronous, so an event must respect both to be read back.
    Put<std::uint32_t>(&out, kDescriptorCount,
                       static_cast<std::uint32_t>(event.descriptors.size()));
    std::size_t at = kHeaderBytes;
    for (const IsoDescriptor& d : event.descriptors) {
        Put<std::int32_t>(&out, at, d.status);
        Put<std::uint32_t>(&out, at + 4, d.offset);
        Put<std::uint32_t>(&out, at + 8, d.length);
        at += kIsoDescriptorBytes;
    }
    if (!event.data.empty()) {
        std::memcpy(out.data() + at, event.data.data(), event.data.size());
    }
    return out;
}

namespace {

// Both headers: the 64-byte one adds the interval, start frame, flags and packet descriptors.
bool DecodeHeader(bool mmapped, const std::uint8_t* bytes, std::size_t length, Event* event,
                  std::string* error) {
    const std::size_t header = mmapped ? kHeaderBytes : kShortHeaderBytes;
    // Comes before any field is read, since the reads below use fixed offsets without checks of
    // their own.
    if (length < header) {
        *error = "a record of " + std::to_string(length) + " bytes is shorter than its " +
                 std::to_string(header) + "-byte usbmon header";
        return false;
    }
    // Filled in a local, so a record refused halfway leaves the caller's event as it was.
    Event e;
    e.id = Get<std::uint64_t>(bytes, kId);
    e.type = static_cast<char>(bytes[kType]);
    e.transferType = bytes[kTransferType];
    e.endpoint = bytes[kEndpoint];
    e.device = bytes[kDevice];
    e.bus = Get<std::uint16_t>(bytes, kBus);
    e.setupPresent = bytes[kSetupFlag] == 0;
    const bool dataPresent = bytes[kDataFlag] == 0;
    e.seconds = Get<std::int64_t>(bytes, kSeconds);
    e.microseconds = Get<std::int32_t>(bytes, kMicroseconds);
    e.status = Get<std::int32_t>(bytes, kStatus);
    e.urbLength = Get<std::uint32_t>(bytes, kUrbLength);
    const std::uint32_t dataLength = Get<std::uint32_t>(bytes, kDataLength);
    if (e.transferType == kIsochronous) {
        e.isoErrorCount = Get<std::int32_t>(bytes, kSetup);
        e.isoPacketCount = Get<std::int32_t>(bytes, kSetup + 4);
    } else {
        std::memcpy(e.setup.data(), bytes + kSetup, e.setup.size());
    }
    std::size_t at = header;
    if (mmapped) {
        e.interval = Get<std::int32_t>(bytes, kInterval);
        e.startFrame = Get<std::int32_t>(bytes, kStartFrame);
        e.transferFlags = Get<std::uint32_t>(bytes, kFlags);
        const std::uint32_t count = Get<std::uint32_t>(bytes, kDescriptorCount);
        if (count != 0 && e.transferType != kIsochronous) {
            *error = "a transfer that is not isochronous carries " + std::to_string(count) +
                     " packet descriptors";
            return false;
        }
        // The sign is tested before the cast: a count of -1 would turn into 4294967295 and let any
        // number of descriptors through. Fewer descriptors than packets are accepted.
        if (e.transferType == kIsochronous &&
            (e.isoPacketCount < 0 || count > static_cast<std::uint32_t>(e.isoPacketCount))) {
            *error = "the record carries " + std::to_string(count) +
                     " packet descriptors, more than the " + std::to_string(e.isoPacketCount) +
                     " packets its header counts";
            return false;
        }
        // Comes before the resize, so a damaged count cannot ask for a huge allocation. Dividing
        // the room left avoids a product that could overflow.
        if (count > (length - header) / kIsoDescriptorBytes) {
            *error =
                "the record's " + std::to_string(count) + " packet descriptors run past its end";
            return false;
        }
        e.descriptors.resize(count);
        for (IsoDescriptor& d : e.descriptors) {
            d.status = Get<std::int32_t>(bytes, at);
            d.offset = Get<std::uint32_t>(bytes, at + 4);
            d.length = Get<std::uint32_t>(bytes, at + 8);
            at += kIsoDescriptorBytes;
        }
    }
    if (!mmapped && length >= kHeaderBytes) {
        // The 64-byte header under the 48-byte header's link type shows in the lengths: 16 bytes
        // and the descriptors more than the header and data.
        const std::uint32_t count = Get<std::uint32_t>(bytes, kDescriptorCount);
        // In a genuine 48-byte record the bytes read as a count may be payload, so only an exact
        // match of the total tells. With 8 data bytes and no descriptors, a relabelled record has
        // 72 bytes where a genuine one has 56.
        const std::uint64_t longer = kHeaderBytes + std::uint64_t{count} * kIsoDescriptorBytes +
                                     (dataPresent ? dataLength : 0);
        if (length == longer && length != at + (dataPresent ? dataLength : 0)) {
            *error = "the record is " + std::to_string(length) +
                     " bytes, as long as a 64-byte usbmon header and its data, where the file's "
                     "link type 189 (usb-linux) has 48-byte headers: the capture was relabelled "
                     "(as `editcap -T usb-linux` does); its link type is 220 (`editcap -T "
                     "usb-linux-mmapped` puts it back)";
            return false;
        }
    }
    if (dataPresent && dataLength > 0) {
        // `at` is at most `length` after the checks above, so the subtraction cannot wrap. A
        // record cut short is refused whole; bytes beyond the data are ignored.
        if (dataLength > length - at) {
            *error = "the record holds " + std::to_string(length - at) + " of its " +
                     std::to_string(dataLength) +
                     " data bytes (cut by the snapshot length or the file's end)";
            return false;
        }
        e.data.assign(bytes + at, bytes + at + dataLength);
    }
    // Packets lie in the data that came with them, whatever the event's type: a replay takes
    // packets from every record with data.
    if (dataPresent) {
        // Offsets count from the start of the data, after the descriptors. The length is compared
        // with the room left because a 32-bit sum could wrap: 4294967290 + 10 gives 4. Without
        // data nothing is checked here, so descriptors of such an event must not be used to index
        // it.
        for (std::size_t i = 0; i < e.descriptors.size(); ++i) {
            const IsoDescriptor& d = e.descriptors[i];
            // An empty packet has no bytes to find; usbmon keeps only the data up to the last
            // packet with any, so empty ones after it point past the end.
            if (d.length != 0 &&
                (d.offset > e.data.size() || d.length > e.data.size() - d.offset)) {
                *error = "packet " + std::to_string(i) + " (offset " + std::to_string(d.offset) +
                         ", " + std::to_string(d.length) + " bytes) lies outside the record's " +
                         std::to_string(e.data.size()) + " data bytes";
                return false;
            }
        }
    }
    *event = std::move(e);
    return true;
}

bool DecodeMmapped(const std::uint8_t* bytes, std::size_t length, Event* event,
                   std::string* error) {
    return DecodeHeader(true, bytes, length, event, error);
}

bool DecodeShort(const std::uint8_t* bytes, std::size_t length, Event* event, std::string* error) {
    return DecodeHeader(false, bytes, length, event, error);
}

// Lookup, decoding and the names in messages all draw on this table, so a new link type needs a
// row here and a decoder of this signature.
constexpr LinkType kLinkTypes[] = {
    {kLinkTypeUsbLinuxMmapped, "usb-linux-mmapped", kHeaderBytes, DecodeMmapped},
    {kLinkTypeUsbLinux, "usb-linux", kShortHeaderBytes, DecodeShort},
};

}  // namespace

// The pointer leads into the static table: it stays valid and is not to be freed.
const LinkType* FindLinkType(int value) {
    for (const LinkType& type : kLinkTypes) {
        if (type.value == value) {
            return &type;
        }
    }
    return nullptr;
}

std::string LinkTypeNames() {
    std::string names;
    for (const LinkType& type : kLinkTypes) {
        names +=
            (names.empty() ? "" : " or ") + std::to_string(type.value) + " (" + type.name + ")";
    }
    return names;
}

// Gives the length the header says the record should have, without checking it: the result may
// exceed `length`, so compare before reading that far. Zero means an unknown link type or too few
// bytes for the header. A 64-byte header with 100 data bytes and no descriptors claims 164.
std::size_t ClaimedLength(int linkType, const std::uint8_t* bytes, std::size_t length) {
    const LinkType* type = FindLinkType(linkType);
    if (type == nullptr || length < type->headerBytes) {
        return 0;
    }
    std::size_t claimed = type->headerBytes;
    if (bytes[kDataFlag] == 0) {
        claimed += Get<std::uint32_t>(bytes, kDataLength);
    }
    // Only the 64-byte header has a descriptor count; in the short format that offset lies past
    // the header.
    if (type->headerBytes == kHeaderBytes) {
        claimed += std::size_t{Get<std::uint32_t>(bytes, kDescriptorCount)} * kIsoDescriptorBytes;
    }
    return claimed;
}

bool Decode(int linkType, const std::uint8_t* bytes, std::size_t length, Event* event,
            std::string* error) {
    const LinkType* type = FindLinkType(linkType);
    if (type == nullptr) {
        *error = "link type " + std::to_string(linkType) + " is not a Linux USB capture";
        return false;
    }
    return type->decode(bytes, length, event, error);
}

}  // namespace usbmon

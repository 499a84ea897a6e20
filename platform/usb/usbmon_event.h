// One event of Linux's usbmon as capture files hold it (link types 220 and 189): the header
// fields, the setup bytes of a control submission, the isochronous packet descriptors and the
// data. Encoding writes the 64-byte header; decoding takes either header and checks every length
// against the bytes there are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbmon {

// Link types of pcap files.
constexpr int kLinkTypeUsbLinux = 189;         // 48-byte header, no packet descriptors
constexpr int kLinkTypeUsbLinuxMmapped = 220;  // 64-byte header, packet descriptors

constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kShortHeaderBytes = 48;
constexpr std::size_t kIsoDescriptorBytes = 16;

enum TransferType : std::uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };
constexpr std::uint8_t kDirectionIn = 0x80;

// Statuses as usbmon gives them: 0 or a negative errno.
constexpr std::int32_t kInProgress = -115;  // a submission not yet completed

// The setup packets this camera's host sends: a vendor request to the device (bmRequestType 0x40
// out, 0xC0 in) and the standard SET_INTERFACE.
using Setup = std::array<std::uint8_t, 8>;
Setup VendorSetup(bool deviceToHost, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length);
Setup SetInterfaceSetup(std::uint8_t interfaceNumber, std::uint8_t alternateSetting);
bool IsSetInterface(const std::uint8_t setup[8]);

struct IsoDescriptor {
    std::int32_t status = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct Event {
    std::uint64_t id = 0;
    char type = 'S';  // 'S' submit, 'C' complete, 'E' error
    std::uint8_t transferType = kControl;
    std::uint8_t endpoint = 0;  // with kDirectionIn for IN
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    bool setupPresent = false;
    std::array<std::uint8_t, 8> setup{};
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    std::int32_t status = 0;
    std::uint32_t urbLength = 0;  // the transfer's length (asked for or done)
    std::int32_t isoErrorCount = 0;
    std::int32_t isoPacketCount = 0;  // the header's own count (numdesc)
    std::int32_t interval = 0;
    std::int32_t startFrame = 0;
    std::uint32_t transferFlags = 0;
    std::vector<IsoDescriptor> descriptors;
    std::vector<std::uint8_t> data;

    bool In() const { return (endpoint & kDirectionIn) != 0; }
    std::uint8_t RequestType() const { return setup[0]; }
    std::uint8_t Request() const { return setup[1]; }
    std::uint16_t Value() const { return static_cast<std::uint16_t>(setup[2] | setup[3] << 8); }
    std::uint16_t Index() const { return static_cast<std::uint16_t>(setup[4] | setup[5] << 8); }
    std::uint16_t Length() const { return static_cast<std::uint16_t>(setup[6] | setup[7] << 8); }
};

// The event as a link type 220 record, in host byte order as usbmon writes it (libpcap swaps
// records of a file from a host of the other order when it reads them).
std::vector<std::uint8_t> Encode(const Event& event);

// The event a record of that link type holds; false with a message when the record is cut short
// (by its file or by the snapshot length) or its counts and offsets point outside it.
bool Decode(int linkType, const std::uint8_t* bytes, std::size_t length, Event* event,
            std::string* error);

// How long the record's own header says it is (header, descriptors and data), for telling a
// record cut short from one whose fields are wrong; 0 when the header itself is cut.
std::size_t ClaimedLength(int linkType, const std::uint8_t* bytes, std::size_t length);

// The link types read, each with its decoder: a new one is one entry in the table.
struct LinkType {
    int value;
    const char* name;  // as tcpdump and editcap (-T) name it
    std::size_t headerBytes;
    bool (*decode)(const std::uint8_t* bytes, std::size_t length, Event* event, std::string* error);
};
// Null when the link type is not one of Linux's USB captures.
const LinkType* FindLinkType(int value);
// "220 (usb-linux-mmapped) or 189 (usb-linux)".
std::string LinkTypeNames();

}  // namespace usbmon

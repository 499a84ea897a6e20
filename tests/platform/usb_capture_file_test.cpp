// Capture files as they come from elsewhere: a real recording of the simulated camera, then cut,
// relabelled and damaged. Every one is either refused with a message or read up to its damage,
// with every record before the damage as it was (the sanitizer build checks that nothing is read
// out of bounds).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/usb/usb_capture_file.h"
#include "platform/usb/usb_capture_replay.h"
#include "support/usb_recording.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;

std::uint32_t Get32(const Bytes& b, size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put32(Bytes* b, size_t at, std::uint32_t v) {
    std::memcpy(b->data() + at, &v, 4);
}

// Where each record's header starts.
std::vector<size_t> Records(const Bytes& file) {
    std::vector<size_t> at;
    for (size_t p = kFileHeader; p + kRecordHeader <= file.size();
         p += kRecordHeader + Get32(file, p + 8)) {
        at.push_back(p);
    }
    return at;
}

// The usbmon header of the first isochronous completion.
size_t FirstIsoCompletion(const Bytes& file) {
    for (size_t record : Records(file)) {
        const size_t event = record + kRecordHeader;
        if (file[event + 8] == 'C' && file[event + 9] == usbmon::kIsochronous) {
            return event;
        }
    }
    return 0;
}

void AddBlock(Bytes* out, std::uint32_t type, const Bytes& body) {
    const std::uint32_t length = static_cast<std::uint32_t>(12 + (body.size() + 3) / 4 * 4);
    const size_t at = out->size();
    out->resize(at + length);
    Put32(out, at, type);
    Put32(out, at + 4, length);
    std::memcpy(out->data() + at + 8, body.data(), body.size());
    Put32(out, at + length - 4, length);
}

Bytes Interface(std::uint16_t linkType) {
    Bytes body(8, 0);
    std::memcpy(body.data(), &linkType, 2);
    Put32(&body, 4, 262144);
    return body;
}

Bytes Packet(std::uint32_t interface, const Bytes& record) {
    Bytes body(20, 0);
    Put32(&body, 0, interface);
    Put32(&body, 12, static_cast<std::uint32_t>(record.size()));
    Put32(&body, 16, static_cast<std::uint32_t>(record.size()));
    body.insert(body.end(), record.begin(), record.end());
    return body;
}

// A pcapng file: a section header, then the blocks.
Bytes Pcapng(const std::function<void(Bytes*)>& blocks) {
    Bytes out;
    Bytes section(16, 0);
    Put32(&section, 0, 0x1A2B3C4D);
    section[4] = 1;                            // version 1.0
    std::memset(section.data() + 8, 0xFF, 8);  // section length not given
    AddBlock(&out, 0x0A0D0D0A, section);
    blocks(&out);
    return out;
}

class CaptureFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("pccam-capture-" + std::to_string(::getpid()) + ".pcap"))
                                     .string();
        std::string error;
        ASSERT_TRUE(testing_support::RecordStream(path, sim::ImageSource::kOv7620,
                                                  frame_files::Format::kI420, 320, 240, 1, &error))
            << error;
        std::ifstream in(path, std::ios::binary);
        recording_ = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        ASSERT_TRUE(usb_capture::ReadBytes(recording_.data(), recording_.size(), &whole_, &error))
            << error;
    }

    // The record's bytes (header excluded) as the file holds them.
    static Bytes RecordBytes(size_t index) {
        const size_t at = Records(recording_)[index];
        return Bytes(recording_.begin() + at + kRecordHeader,
                     recording_.begin() + at + kRecordHeader + Get32(recording_, at + 8));
    }

    static Bytes recording_;
    static usb_capture::Capture whole_;
};
Bytes CaptureFiles::recording_;
usb_capture::Capture CaptureFiles::whole_;

// Asks the replay the recording's requests (alternate settings, control transfers) in order, up
// to the stream's first isochronous packets, as the driver would; each must be answered.
void AskRequestsUpToThePackets(UsbCaptureReplay* replay, const std::vector<usbmon::Event>& events) {
    for (const usbmon::Event& event : events) {
        if (event.transferType == usbmon::kIsochronous) {
            break;
        }
        if (event.type != 'S') {
            continue;
        }
        Bytes data = event.In() ? Bytes(event.Length()) : event.data;
        ULONG length = event.Length();
        USHORT packetSize = 0;
        ASSERT_EQ(
            event.RequestType() == 0x01
                ? replay->SelectAlternateSetting(static_cast<UCHAR>(event.Index()),
                                                 static_cast<UCHAR>(event.Value()), &packetSize)
                : replay->ControlTransfer(event.In(), event.Request(), event.Value(), event.Index(),
                                          data.data(), &length),
            STATUS_SUCCESS)
            << replay->Failure();
    }
}

TEST_F(CaptureFiles, TheRecordingIsReadWhole) {
    EXPECT_EQ(whole_.linkType, usbmon::kLinkTypeUsbLinuxMmapped);
    EXPECT_EQ(whole_.damage, "");
    EXPECT_EQ(whole_.events.size(), Records(recording_).size());
    ASSERT_NE(FirstIsoCompletion(recording_), 0u);
}

TEST_F(CaptureFiles, DamageIsRefusedOrReadUpToIt) {
    const std::vector<size_t> records = Records(recording_);
    const size_t iso = FirstIsoCompletion(recording_);
    size_t isoIndex = 0;
    while (records[isoIndex] + kRecordHeader != iso) {
        ++isoIndex;
    }
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> make;
        const char* refused;  // the open fails with this in its message
        const char* damage;   // else the read stops with this in its message
        size_t eventsKept;    // and these records before it
    } cases[] = {
        {"empty file", [](Bytes) { return Bytes{}; }, "empty", nullptr, 0},
        {"cut in the file header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 10); },
         "truncated", nullptr, 0},
        {"not a capture", [](Bytes) { return Bytes(200, 'x'); }, "format", nullptr, 0},
        {"another link type",
         [](Bytes b) {
             Put32(&b, 20, 1);  // Ethernet
             return b;
         },
         "not a Linux USB capture: link type 1", nullptr, 0},
        {"cut in a record's header",
         [&](Bytes b) { return Bytes(b.begin(), b.begin() + records[7] + 8); }, nullptr,
         "truncated", 7},
        {"cut in a record's data",
         [&](Bytes b) { return Bytes(b.begin(), b.begin() + records[9] + kRecordHeader + 30); },
         nullptr, "truncated", 9},
        {"a record longer than the snapshot length",
         [&](Bytes b) {
             Put32(&b, 16, 1000);  // the file's snapshot length, below an isochronous record's
             return b;
         },
         nullptr, "snapshot length", isoIndex},
        {"a record shorter than it was on the wire",
         [&](Bytes b) {
             Put32(&b, records[3] + 12, Get32(b, records[3] + 12) + 10);
             return b;
         },
         nullptr, "snapshot length", 3},
        {"a record shorter than the usbmon header",
         [&](Bytes b) {
             Bytes out(b.begin(), b.begin() + records[2]);
             out.resize(out.size() + kRecordHeader + 20, 0);
             Put32(&out, records[2] + 8, 20);
             Put32(&out, records[2] + 12, 20);
             return out;
         },
         nullptr, "shorter than its 64-byte usbmon header", 2},
        {"a packet outside the data",
         [&](Bytes b) {
             Put32(&b, iso + 64 + 4, 0x7FFFFFF0);  // the first descriptor's offset
             return b;
         },
         nullptr, "packet 0 (offset 2147483632, 1023 bytes) lies outside", isoIndex},
        {"a packet running past the data",
         [&](Bytes b) {
             const std::uint32_t dataLength = Get32(b, iso + 36);
             Put32(&b, iso + 64 + 4, dataLength - 10);
             return b;
         },
         nullptr, "lies outside", isoIndex},
        {"more descriptors than the header counts",
         [&](Bytes b) {
             Put32(&b, iso + 60, Get32(b, iso + 44) + 1);
             return b;
         },
         nullptr, "more than the 32 packets its header counts", isoIndex},
        {"descriptors past the record's end",
         [&](Bytes b) {
             Put32(&b, iso + 44, 100000000);
             Put32(&b, iso + 60, 100000000);
             return b;
         },
         nullptr, "run past its end", isoIndex},
        {"data longer than the record",
         [&](Bytes b) {
             Put32(&b, iso + 36, Get32(b, iso + 36) + 5000);
             return b;
         },
         nullptr, "data bytes (cut by the snapshot length", isoIndex},
        {"pcapng with another interface's records",
         [&](Bytes) {
             return Pcapng([&](Bytes* out) {
                 AddBlock(out, 1, Interface(usbmon::kLinkTypeUsbLinuxMmapped));
                 AddBlock(out, 6, Packet(0, RecordBytes(0)));
                 AddBlock(out, 6, Packet(0, RecordBytes(1)));
                 AddBlock(out, 1, Interface(1));
                 AddBlock(out, 6, Packet(1, Bytes(60, 0xEE)));
                 AddBlock(out, 6, Packet(0, RecordBytes(2)));
             });
         },
         nullptr, "record 3", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.make(recording_);
        usb_capture::Capture capture;
        std::string error;
        const bool opened = usb_capture::ReadBytes(file.data(), file.size(), &capture, &error);
        if (c.refused != nullptr) {
            EXPECT_FALSE(opened);
            EXPECT_NE(error.find(c.refused), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(opened) << error;
        EXPECT_NE(capture.damage.find(c.damage), std::string::npos) << capture.damage;
        EXPECT_EQ(capture.damage.find("record " + std::to_string(c.eventsKept + 1) + ":"), 0u)
            << capture.damage;
        ASSERT_EQ(capture.events.size(), c.eventsKept);
        for (size_t i = 0; i < c.eventsKept; ++i) {
            EXPECT_EQ(usbmon::Encode(capture.events[i]), usbmon::Encode(whole_.events[i])) << i;
        }
    }
}

// pcapng as Wireshark saves it, and the 48-byte header of link type 189: the same transfers.
TEST_F(CaptureFiles, PcapngAndTheShortHeaderHoldTheSameTransfers) {
    const size_t count = Records(recording_).size();
    const Bytes pcapng = Pcapng([&](Bytes* out) {
        AddBlock(out, 1, Interface(usbmon::kLinkTypeUsbLinuxMmapped));
        for (size_t i = 0; i < count; ++i) {
            AddBlock(out, 6, Packet(0, RecordBytes(i)));
        }
    });
    usb_capture::Capture capture;
    std::string error;
    ASSERT_TRUE(usb_capture::ReadBytes(pcapng.data(), pcapng.size(), &capture, &error)) << error;
    EXPECT_EQ(capture.damage, "");
    ASSERT_EQ(capture.events.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(usbmon::Encode(capture.events[i]), usbmon::Encode(whole_.events[i])) << i;
    }

    // The short header: the first 48 bytes of each event, then its data without descriptors.
    Bytes shortFile(recording_.begin(), recording_.begin() + kFileHeader);
    Put32(&shortFile, 20, usbmon::kLinkTypeUsbLinux);
    for (size_t i = 0; i < count; ++i) {
        const Bytes record = RecordBytes(i);
        const size_t descriptors = Get32(record, 60) * usbmon::kIsoDescriptorBytes;
        Bytes event(record.begin(), record.begin() + usbmon::kShortHeaderBytes);
        event.insert(event.end(), record.begin() + usbmon::kHeaderBytes + descriptors,
                     record.end());
        Bytes header(kRecordHeader, 0);
        Put32(&header, 8, static_cast<std::uint32_t>(event.size()));
        Put32(&header, 12, static_cast<std::uint32_t>(event.size()));
        shortFile.insert(shortFile.end(), header.begin(), header.end());
        shortFile.insert(shortFile.end(), event.begin(), event.end());
    }
    ASSERT_TRUE(usb_capture::ReadBytes(shortFile.data(), shortFile.size(), &capture, &error))
        << error;
    EXPECT_EQ(capture.damage, "");
    ASSERT_EQ(capture.events.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const usbmon::Event& a = capture.events[i];
        const usbmon::Event& b = whole_.events[i];
        EXPECT_TRUE(a.id == b.id && a.type == b.type && a.setup == b.setup && a.data == b.data &&
                    a.status == b.status)
            << i;
    }

    // Its packets come from the header's count; a count the data cannot hold is not trusted.
    const size_t iso = FirstIsoCompletion(shortFile);
    ASSERT_NE(iso, 0u);
    const std::uint32_t dataBytes = Get32(shortFile, iso + 36);
    Put32(&shortFile, iso + 44, 0x7FFFFFFF);
    ASSERT_TRUE(usb_capture::ReadBytes(shortFile.data(), shortFile.size(), &capture, &error))
        << error;
    usb_capture::ReplaySelector selector;
    ASSERT_TRUE(usb_capture::ParseReplaySelector("short.pcap", &selector, &error));
    std::unique_ptr<UsbCaptureReplay> replay =
        UsbCaptureReplay::Play(capture, selector, false, &error);
    ASSERT_NE(replay, nullptr) << error;
    Bytes buffer(32 * 1023);
    USBD_ISO_PACKET_DESCRIPTOR packets[32];
    ULONG read = 0;
    // The driver's requests as recorded, up to the stream's first packets.
    ASSERT_NO_FATAL_FAILURE(AskRequestsUpToThePackets(replay.get(), capture.events));
    ASSERT_EQ(replay->ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                             packets, 32, &read),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 32u);
    std::uint32_t total = 0;
    for (ULONG i = 0; i < read; ++i) {
        total += packets[i].Length;
    }
    EXPECT_LE(total, dataBytes);
}

// What tools and people do to captures, refused or read with a sentence that says what happened:
// records cut by a short snapshot length, 64-byte headers relabelled as link type 189, an empty
// file, a picture.
TEST_F(CaptureFiles, MessagesSayWhatHappenedToTheFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("pccam-capture-messages-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string original = (dir / "recording.pcap").string();
    {
        std::ofstream out(original, std::ios::binary);
        out.write(reinterpret_cast<const char*>(recording_.data()),
                  static_cast<std::streamsize>(recording_.size()));
    }
    const bool editcap = std::system("command -v editcap >/dev/null 2>&1") == 0;
    struct Case {
        const char* name;
        std::string make;     // a shell command that makes file.pcap from recording.pcap
        const char* message;  // in the replay's refusal
    } cases[] = {
        {"cut by a short snapshot length", "editcap -s 100 recording.pcap file.pcap",
         "the records are cut at 100 bytes (a short snapshot length"},
        {"64-byte headers relabelled", "editcap -T usb-linux recording.pcap file.pcap",
         "link type 189 (usb-linux) has 48-byte headers: the capture was relabelled"},
        {"an empty file", ": > file.pcap", "file.pcap is empty: no capture was written into it"},
        {"a picture", "printf '\\211PNG\\r\\n\\032\\n\\000\\000\\000\\rIHDR' > file.pcap",
         "file.pcap is not a capture file (unknown file format: it looks like a PNG picture)"},
        {"cut inside its file header", "head -c 10 recording.pcap > file.pcap",
         "file.pcap is cut short in its file header (truncated)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!editcap && c.make.rfind("editcap", 0) == 0) {
            continue;  // tshark's package brings editcap
        }
        ASSERT_EQ(std::system(("cd '" + dir.string() + "' && " + c.make).c_str()), 0);
        std::string error;
        EXPECT_EQ(UsbCaptureReplay::Open((dir / "file.pcap").string(), false, &error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // A cut capture is read up to its first cut record, which the message names.
    if (editcap) {
        usb_capture::Capture capture;
        std::string error;
        ASSERT_EQ(
            std::system(
                ("cd '" + dir.string() + "' && editcap -s 100 recording.pcap file.pcap").c_str()),
            0);
        ASSERT_TRUE(usb_capture::ReadFile((dir / "file.pcap").string(), &capture, &error));
        EXPECT_EQ(capture.damage.find("record " + std::to_string(capture.events.size() + 1) +
                                      ": the records are cut at 100 bytes"),
                  0u)
            << capture.damage;
    }
    std::filesystem::remove_all(dir);
}

// Ours are pcapng, their section header's comment describing the recording; it reads back as
// written, and the traffic with it.
TEST_F(CaptureFiles, APcapngRecordingCarriesItsDescription) {
    usb_capture::Recording recording;
    recording.present = true;
    recording.version = "1.2.3";
    recording.command = "pccam stream --sensor hei -f tjpg\n-o x";
    recording.format = "tjpg";
    recording.size = "320x240";
    recording.cameraNumber = 7;
    recording.imageSource = "hei";
    recording.settings =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X\\0007]\n\"Brightness\"=dword:00000010\n";
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pccam-described-" + std::to_string(::getpid()) + ".pcapng"))
                                 .string();
    std::string error;
    {
        usb_capture::Writer writer;
        ASSERT_TRUE(writer.Open(path, &error)) << error;
        for (size_t i = 0; i < whole_.events.size(); ++i) {
            if (i == 5) {
                writer.Describe(recording);  // the first events waited for it
            }
            writer.Write(whole_.events[i]);
        }
        ASSERT_TRUE(writer.Close(&error)) << error;
    }
    usb_capture::Capture capture;
    ASSERT_TRUE(usb_capture::ReadFile(path, &capture, &error)) << error;
    std::filesystem::remove(path);
    EXPECT_EQ(capture.damage, "");
    ASSERT_EQ(capture.events.size(), whole_.events.size());
    for (size_t i = 0; i < whole_.events.size(); ++i) {
        EXPECT_EQ(usbmon::Encode(capture.events[i]), usbmon::Encode(whole_.events[i])) << i;
    }
    const usb_capture::Recording& read = capture.recording;
    EXPECT_TRUE(read.present);
    EXPECT_EQ(read.version, "1.2.3");
    EXPECT_EQ(read.command, "pccam stream --sensor hei -f tjpg -o x");  // kept to one line
    EXPECT_EQ(read.format, "tjpg");
    EXPECT_EQ(read.size, "320x240");
    EXPECT_EQ(read.cameraNumber, 7u);
    EXPECT_EQ(read.imageSource, "hei");
    EXPECT_EQ(read.settings, recording.settings);
    // The plain pcap fixture carries none.
    EXPECT_FALSE(whole_.recording.present);
    // Tools that add to the comment (mergecap appends its own lines) leave it whole; a comment
    // cut short before the settings' end is not taken for a description.
    const std::string text = usb_capture::RecordingText(recording);
    usb_capture::Recording merged;
    ASSERT_TRUE(usb_capture::ParseRecordingText(
        text + " \nFile created by merging: \nFile1: a.pcapng \n", &merged));
    EXPECT_EQ(merged.settings, recording.settings);
    recording.settings.clear();
    ASSERT_TRUE(usb_capture::ParseRecordingText(
        usb_capture::RecordingText(recording) + " \nFile created by merging: \n", &merged));
    EXPECT_EQ(merged.settings, "");
    EXPECT_FALSE(usb_capture::ParseRecordingText(text.substr(0, text.size() - 10), &merged));
}

// Isochronous events of every type (usbmon's submissions, completions and errors, and types it
// never writes) with packets pointing far outside their data: decoding refuses them, and a replay
// given them anyway reads no byte outside.
TEST_F(CaptureFiles, PacketsOfEveryEventTypeStayInsideTheirRecord) {
    size_t iso = 0;
    while (iso < whole_.events.size() &&
           !(whole_.events[iso].type == 'C' &&
             whole_.events[iso].transferType == usbmon::kIsochronous)) {
        ++iso;
    }
    ASSERT_LT(iso, whole_.events.size());
    for (const char type : {'E', 'C', 'S', 'X'}) {
        SCOPED_TRACE(type);
        usbmon::Event bad = whole_.events[iso];
        bad.type = type;
        bad.status = 0;
        bad.descriptors[0].offset = 0x7FFFFF00;
        const std::vector<std::uint8_t> record = usbmon::Encode(bad);
        usbmon::Event decoded;
        std::string why;
        EXPECT_FALSE(usbmon::Decode(usbmon::kLinkTypeUsbLinuxMmapped, record.data(), record.size(),
                                    &decoded, &why));
        EXPECT_NE(why.find("lies outside"), std::string::npos) << why;

        usb_capture::Capture capture = whole_;
        capture.events[iso] = bad;
        usb_capture::ReplaySelector selector;
        std::string error;
        ASSERT_TRUE(usb_capture::ParseReplaySelector("bad.pcap", &selector, &error));
        std::unique_ptr<UsbCaptureReplay> replay =
            UsbCaptureReplay::Play(capture, selector, false, &error);
        ASSERT_NE(replay, nullptr) << error;
        for (const usbmon::Event& event : capture.events) {
            if (event.type == 'S' && event.transferType == usbmon::kControl) {
                Bytes data = event.In() ? Bytes(event.Length()) : event.data;
                ULONG length = event.Length();
                USHORT packetSize = 0;
                if (event.RequestType() == 0x01) {
                    replay->SelectAlternateSetting(static_cast<UCHAR>(event.Index()),
                                                   static_cast<UCHAR>(event.Value()), &packetSize);
                } else {
                    replay->ControlTransfer(event.In(), event.Request(), event.Value(),
                                            event.Index(), data.data(), &length);
                }
            } else if (event.transferType == usbmon::kIsochronous) {
                Bytes buffer(32 * 1023);
                USBD_ISO_PACKET_DESCRIPTOR packets[32];
                ULONG read = 0;
                replay->ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                               packets, 32, &read);
                for (ULONG i = 0; i < read; ++i) {
                    ASSERT_LE(packets[i].Offset + packets[i].Length, buffer.size());
                }
            }
        }
    }
}

// A paced replay: a long pause in the recording plays as a second at most, a stop ends the wait
// at once, and times at the ends of what a file can hold are converted without overflow.
TEST(PacedReplay, GapsAreShortenedAndAStopEndsTheWait) {
    auto event = [](char type, std::uint8_t transferType, std::int64_t seconds) {
        usbmon::Event e;
        e.id = 1;
        e.type = type;
        e.transferType = transferType;
        e.endpoint = transferType == usbmon::kIsochronous ? 0x81 : 0;
        e.bus = 1;
        e.device = 1;
        e.seconds = seconds;
        return e;
    };
    usb_capture::Capture capture;
    capture.linkType = usbmon::kLinkTypeUsbLinuxMmapped;
    usbmon::Event setting = event('S', usbmon::kControl, 100);
    setting.setupPresent = true;
    setting.setup = usbmon::SetInterfaceSetup(0, 2);
    capture.events.push_back(setting);
    capture.events.push_back(event('C', usbmon::kControl, 100));
    // The traffic that makes it look like the camera's: vendor requests 0 and 1.
    for (std::uint8_t request : {0, 1}) {
        usbmon::Event vendor = event('S', usbmon::kControl, 100);
        vendor.setupPresent = true;
        vendor.setup = usbmon::VendorSetup(request == 1, request, 0, 0, 0);
        vendor.id = 2 + request;
        capture.events.push_back(vendor);
    }
    const std::int64_t times[] = {100,
                                  130,  // a pause of 30 s
                                  std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min(), 131};
    for (const std::int64_t seconds : times) {
        usbmon::Event submit = event('S', usbmon::kIsochronous, seconds);
        submit.descriptors = {{-18, 0, 1023}};
        submit.isoPacketCount = 1;
        capture.events.push_back(submit);
        usbmon::Event done = event('C', usbmon::kIsochronous, seconds);
        done.microseconds = std::numeric_limits<std::int32_t>::max();
        done.descriptors = {{0, 0, 4}};
        done.isoPacketCount = 1;
        done.data = {0xFF, 0xD8, 1, 2};
        capture.events.push_back(done);
    }
    usb_capture::ReplaySelector selector;
    std::string error;
    ASSERT_TRUE(usb_capture::ParseReplaySelector("paced.pcap", &selector, &error));
    std::unique_ptr<UsbCaptureReplay> replay =
        UsbCaptureReplay::Play(capture, selector, true, &error);
    ASSERT_NE(replay, nullptr) << error;
    USHORT packetSize = 0;
    ASSERT_EQ(replay->SelectAlternateSetting(0, 2, &packetSize), STATUS_SUCCESS)
        << replay->Failure();
    Bytes buffer(1023);
    USBD_ISO_PACKET_DESCRIPTOR packet{};
    ULONG read = 0;
    using Clock = std::chrono::steady_clock;
    auto readOne = [&] {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(replay->ReadIsochronousPackets(buffer.data(), 1023, &packet, 1, &read),
                  STATUS_SUCCESS);
        EXPECT_EQ(read, 1u);
        return Clock::now() - start;
    };
    readOne();  // the first packet sets the pace
    // The 30 s pause, stopped after 100 ms: far less than a second passes.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replay->WakeWaiters();
    });
    EXPECT_LT(readOne(), std::chrono::milliseconds(900));
    stopper.join();
    // The jumps to the ends of time and back: a second each at most, then the last packet.
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(readOne(), std::chrono::seconds(5));
    }
}

// An unpaced replay whose stream has no more packets gives none for a while, as a camera that
// stopped sending (the driver reads ahead of the program, which may stop in time), and ends the
// stream, saying why, when the driver still asks a second later.
TEST_F(CaptureFiles, AnUnpacedReplayThatRunsOutEndsTheStreamASecondLater) {
    usb_capture::ReplaySelector selector;
    std::string error;
    ASSERT_TRUE(usb_capture::ParseReplaySelector("rec.pcap", &selector, &error)) << error;
    std::unique_ptr<UsbCaptureReplay> replay =
        UsbCaptureReplay::Play(whole_, selector, false, &error);
    ASSERT_NE(replay, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(AskRequestsUpToThePackets(replay.get(), whole_.events));
    Bytes buffer(32 * 1023);
    USBD_ISO_PACKET_DESCRIPTOR packets[32];
    ULONG read = 0;
    unsigned total = 0;
    do {
        ASSERT_EQ(replay->ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                                 packets, 32, &read),
                  STATUS_SUCCESS)
            << replay->Failure();
        total += read;
    } while (read != 0 && total < 1000000);
    ASSERT_GT(total, 0u);
    EXPECT_EQ(replay->Failure(), "");  // ran out, and nothing ended yet
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(replay->ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                             packets, 32, &read),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read, 0u);
    EXPECT_NE(replay->Failure().find("rec.pcap has no more isochronous packets for the stream"),
              std::string::npos)
        << replay->Failure();
}

// A replay of a capture cut short answers the requests it has, then stops on the next, naming
// where the recording was damaged.
TEST_F(CaptureFiles, AReplayOfACutCaptureStopsAtTheDamage) {
    const std::vector<size_t> records = Records(recording_);
    const Bytes cut(recording_.begin(), recording_.begin() + records[40] + 20);
    usb_capture::Capture capture;
    std::string error;
    ASSERT_TRUE(usb_capture::ReadBytes(cut.data(), cut.size(), &capture, &error)) << error;
    usb_capture::ReplaySelector selector;
    ASSERT_TRUE(usb_capture::ParseReplaySelector("cut.pcap#1-1", &selector, &error)) << error;
    std::unique_ptr<UsbCaptureReplay> replay =
        UsbCaptureReplay::Play(capture, selector, false, &error);
    ASSERT_NE(replay, nullptr) << error;
    unsigned answered = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (const usbmon::Event& event : whole_.events) {
        if (event.type != 'S' || event.transferType != usbmon::kControl) {
            continue;
        }
        Bytes data = event.In() ? Bytes(event.Length()) : event.data;
        ULONG length = event.Length();
        status = replay->ControlTransfer(event.In(), event.Request(), event.Value(), event.Index(),
                                         data.data(), &length);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, 20u);  // 40 whole records: 20 requests with their completions
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_NE(replay->Failure().find("has no request 21 (the recording is damaged at record 41: "),
              std::string::npos)
        << replay->Failure();
}

}  // namespace

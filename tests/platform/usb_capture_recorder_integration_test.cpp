// The recorder's captures read by an outside program: tshark dissects them as USB captures (ours in
// pcapng and the older plain pcap) with no malformed packet, and its counts of control and
// isochronous transfers and its reading of a vendor request agree with what the driver asked of
// the camera; capinfos shows a pcapng recording's description.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/usb_recording.h"

namespace {

// Passes everything to the camera and counts it, as the camera class asked for it.
class CountingDevice : public UsbCameraDevice {
  public:
    explicit CountingDevice(UsbCameraDevice* inner) : inner_(inner) {}

    struct Request {
        bool in;
        UCHAR request;
        USHORT value;
        USHORT index;
    };

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override {
        requests.push_back({deviceToHost, request, value, index});
        ++controls;
        return inner_->ControlTransfer(deviceToHost, request, value, index, data, length);
    }
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                    USHORT* maxPacketSize) override {
        ++controls;
        ++settings;
        return inner_->SelectAlternateSetting(interfaceNumber, alternateSetting, maxPacketSize);
    }
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override {
        const NTSTATUS status =
            inner_->ReadIsochronousPackets(buffer, bufferLength, packets, count, packetsRead);
        if (*packetsRead > 0) {
            ++isochronous;
            packetCount += *packetsRead;
        }
        return status;
    }

    std::vector<Request> requests;  // vendor requests, in order
    unsigned controls = 0;          // vendor requests and SET_INTERFACE
    unsigned settings = 0;
    unsigned isochronous = 0;  // reads that moved packets
    unsigned long packetCount = 0;

  private:
    UsbCameraDevice* inner_;
};

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, n);
        }
        ::pclose(pipe);
    }
    return out;
}

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, separator)) {
        fields.push_back(field);
    }
    return fields;
}

TEST(UsbCaptureRecorder, TsharkCountsAndDissectsWhatTheDriverDid) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed (Debian package tshark, which scripts/setup.sh "
                        "installs): the outside reader of the captures cannot run";
    }
    // Ours (pcapng, described in its section header) and the older plain pcap.
    for (const usb_capture::FileFormat fileFormat :
         {usb_capture::FileFormat::kPcapng, usb_capture::FileFormat::kPcap}) {
        const bool pcapng = fileFormat == usb_capture::FileFormat::kPcapng;
        SCOPED_TRACE(pcapng ? "pcapng" : "pcap");
        const std::string path =
            (std::filesystem::temp_directory_path() /
             ("pccam-tshark-" + std::to_string(::getpid()) + (pcapng ? ".pcapng" : ".pcap")))
                .string();
        std::unique_ptr<CountingDevice> counting;
        std::string error;
        ASSERT_TRUE(testing_support::RecordStream(
            path, sim::ImageSource::kHei, frame_files::Format::kI420, 320, 240, 3, &error,
            [&](UsbCameraDevice* camera) {
                counting = std::make_unique<CountingDevice>(camera);
                return counting.get();
            },
            fileFormat))
            << error;
        // The file's kind and description, as Wireshark's capinfos reads them.
        const std::string info = Output("capinfos -t -k '" + path + "' 2>&1");
        if (pcapng) {
            EXPECT_NE(info.find("pcapng"), std::string::npos) << info;
            EXPECT_NE(info.find("pccam recording"), std::string::npos) << info;
            EXPECT_NE(info.find("format: I420"), std::string::npos) << info;
        } else {
            EXPECT_EQ(info.find("pccam recording"), std::string::npos) << info;
        }
        ASSERT_GT(counting->requests.size(), 20u);
        ASSERT_GT(counting->isochronous, 0u);

        // One line per event: type, event, bmRequestType, bRequest, wValue, wIndex, packets.
        const std::string fields = Output(
            "tshark -r '" + path +
            "' -T fields -E separator=';' -e usb.transfer_type -e usb.urb_type -e "
            "usb.bmRequestType "
            "-e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex -e usb.iso.numdesc "
            "-e _ws.malformed 2>/dev/null");
        unsigned controlSubmits = 0, isoSubmits = 0, setInterfaces = 0, malformed = 0;
        unsigned long packets = 0;
        std::vector<std::vector<std::string>> vendor;
        std::stringstream lines(fields);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f = Split(line, ';');
            f.resize(8);
            malformed += !f[7].empty();
            if (f[0] == "0x02" && f[1] == "'S'") {
                ++controlSubmits;
                if (f[2] == "0x01" && f[3] == "11") {
                    ++setInterfaces;
                } else {
                    vendor.push_back(f);
                }
            } else if (f[0] == "0x00" && f[1] == "'S'") {
                ++isoSubmits;
            } else if (f[0] == "0x00" && f[1] == "'C'") {
                // tshark gives the header's count and the descriptors' count, separated by a comma.
                packets += std::strtoul(f[6].c_str(), nullptr, 10);
            }
        }
        EXPECT_EQ(malformed, 0u);
        EXPECT_EQ(controlSubmits, counting->controls);
        EXPECT_EQ(setInterfaces, counting->settings);
        EXPECT_EQ(isoSubmits, counting->isochronous);
        EXPECT_EQ(packets, counting->packetCount);

        // A register write well into the stream start, as tshark reads its setup bytes.
        ASSERT_EQ(vendor.size(), counting->requests.size());
        for (size_t i : {size_t{0}, counting->requests.size() / 2}) {
            const CountingDevice::Request& asked = counting->requests[i];
            char value[8];
            std::snprintf(value, sizeof(value), "0x%04x", asked.value);
            EXPECT_EQ(vendor[i][2], asked.in ? "0xc0" : "0x40") << i;
            EXPECT_EQ(vendor[i][3], std::to_string(asked.request)) << i;
            EXPECT_EQ(vendor[i][4], value) << i;
            EXPECT_EQ(vendor[i][5], std::to_string(asked.index)) << i;
        }
        std::filesystem::remove(path);
    }
}

}  // namespace

#include "app/demo_command.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/driver_session.h"
#include "app/frame_files.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"

namespace {

using frame_files::Format;

struct FrameSize {
    int width;
    int height;
};
constexpr FrameSize kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
constexpr Format kFormats[] = {Format::kTjpg, Format::kI420, Format::kYuy2, Format::kRgb555,
                               Format::kRgb24};

// The packet size of the largest alternate setting.
constexpr unsigned kPacketSize = sim::PacketSizeOfAlternateSetting(2);

// Takes one camera frame through the camera class: cut into isochronous packets, assembled into
// a raw frame and processed by the driver into an application buffer of the format's size.
std::vector<std::uint8_t> StreamFrame(DriverSession& session, const std::vector<std::uint8_t>& frame,
                                      size_t* packetCount) {
    std::vector<std::uint8_t> output;
    usbcamd::CameraDevice* camera = session.Device()->Camera();
    const ULONG appBuffer = session.Context()->imageSize;
    if (!NT_SUCCESS(camera->StartFrameAssembly(session.RawFrameLength(), appBuffer,
                                               [&output](const UCHAR* data, ULONG bytes, NTSTATUS) {
                                                   output.assign(data, data + bytes);
                                               }))) {
        return {};
    }
    const auto packets = sim::SplitIntoPackets(frame, kPacketSize);
    for (const auto& packet : packets) {
        camera->SubmitIsoPacket(packet.data(), static_cast<ULONG>(packet.size()), 0);
    }
    // The frame is complete when the next one begins.
    camera->SubmitIsoPacket(packets.front().data(), static_cast<ULONG>(packets.front().size()), 0);
    camera->StopFrameAssembly();
    *packetCount = packets.size();
    return output;
}

bool WriteOutput(const std::filesystem::path& path, Format format, int width, int height,
                 const std::vector<std::uint8_t>& frame) {
    switch (format) {
        case Format::kTjpg: {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
            return static_cast<bool>(out);
        }
        case Format::kI420:
        case Format::kYuy2: {
            frame_files::Y4mWriter writer;
            return writer.Open(path.string(), format, width, height, 30) &&
                   writer.WriteFrame(frame.data(), frame.size()) && writer.Close();
        }
        case Format::kRgb555:
        case Format::kRgb24:
            return frame_files::WritePng(
                path.string(), width, height,
                frame_files::FrameToScreenRgb(format, width, height, frame.data(), frame.size()));
    }
    return false;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
    std::error_code error;
    std::filesystem::create_directories(options.outputDir, error);
    if (error) {
        std::fprintf(stderr, "pccam demo: cannot create %s: %s\n", options.outputDir.c_str(),
                     error.message().c_str());
        return 1;
    }
    std::string message;
    DriverSession session;
    if (!session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &message)) {
        std::fprintf(stderr, "pccam demo: %s\n", message.c_str());
        return 1;
    }
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[options.qualityIndex]);

    std::printf("Built-in test picture through the driver (OV7620 sensor, quality index %d)\n",
                options.qualityIndex);
    std::printf("%-7s %-8s %7s %8s %8s  %s\n", "format", "size", "packets", "camera", "output", "file");
    int failures = 0;
    // The frames as the camera sends them, for `pccam decode` to take up.
    for (const FrameSize& size : kSizes) {
        sim::EncodeOptions encode;
        encode.chroma = sim::CameraChromaForm(size.width, size.height);
        const auto frame = sim::EncodeCameraFrame(sim::MakeTestPicture(size.width, size.height), tables, encode);
        char name[64];
        std::snprintf(name, sizeof(name), "camera-%dx%d.frame", size.width, size.height);
        std::ofstream out(std::filesystem::path(options.outputDir) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        failures += out ? 0 : 1;
    }
    for (Format format : kFormats) {
        for (const FrameSize& size : kSizes) {
            if (format == Format::kTjpg && size.width == 160) {
                continue;  // not offered
            }
            char sizeText[16];
            std::snprintf(sizeText, sizeof(sizeText), "%dx%d", size.width, size.height);
            if (!session.Configure(format, size.width, size.height,
                                   static_cast<unsigned>(options.qualityIndex), &message)) {
                std::fprintf(stderr, "pccam demo: %s %s: %s\n", frame_files::FormatName(format),
                             sizeText, message.c_str());
                ++failures;
                continue;
            }
            const sim::Picture picture = sim::MakeTestPicture(size.width, size.height);
            sim::EncodeOptions encode;
            encode.chroma = sim::CameraChromaForm(size.width, size.height);
            const auto frame = sim::EncodeCameraFrame(picture, tables, encode);
            size_t packets = 0;
            const auto output = StreamFrame(session, frame, &packets);

            char name[64];
            std::snprintf(name, sizeof(name), "%s-%s.%s", frame_files::FormatName(format), sizeText,
                          frame_files::FileExtension(format));
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const auto path = std::filesystem::path(options.outputDir) / lower;
            const bool written = !output.empty() &&
                                 WriteOutput(path, format, size.width, size.height, output);
            failures += written ? 0 : 1;
            std::printf("%-7s %-8s %7zu %8zu %8zu  %s\n", frame_files::FormatName(format), sizeText,
                        packets, frame.size(), output.size(), written ? path.c_str() : "(no frame)");
        }
    }
    std::printf("%s\n", failures == 0 ? "all frames written" : "some frames were not written");
    return failures == 0 ? 0 : 1;
}

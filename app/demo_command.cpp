#include "app/demo_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "driver/device_context.h"
#include "driver/driver_entry.h"
#include "frames/jpeg_table_data.h"
#include "platform/ks/stream_class_device.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"

namespace {

struct FrameSize {
    int width;
    int height;
};

// The sizes at which the camera's own JPEG format is offered.
constexpr FrameSize kTjpgSizes[] = {{320, 240}, {176, 144}, {352, 288}, {640, 480}};

// The packet size of the largest alternate setting.
constexpr unsigned kPacketSize = sim::PacketSizeOfAlternateSetting(2);

bool WriteFile(const std::filesystem::path& path, const UCHAR* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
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
    if (!NT_SUCCESS(DriverEntry(nullptr, nullptr))) {
        std::fprintf(stderr, "pccam demo: the driver did not load\n");
        return 1;
    }
    auto device = StreamClassDevice::Create(nullptr);
    if (device == nullptr || !NT_SUCCESS(device->Initialize())) {
        std::fprintf(stderr, "pccam demo: the device did not initialize\n");
        return 1;
    }
    auto* context = static_cast<DeviceContext*>(device->DeviceContext());
    context->settings->qualityIndex = static_cast<ULONG>(options.qualityIndex);

    std::printf("%-10s %-7s %8s %8s %8s  %s\n", "size", "format", "packets", "camera", "output", "file");
    int failures = 0;
    for (const FrameSize& size : kTjpgSizes) {
        // What the bridge is programmed with for a compressed capture of this format.
        context->compression = FOURCC_TJPG;
        context->compressionControl = 0x0013;
        context->width = static_cast<ULONG>(size.width);
        context->height = static_cast<ULONG>(size.height);
        context->imageSize = static_cast<ULONG>(size.width * size.height * 3 / 2);

        const sim::Picture picture = sim::MakeTestPicture(size.width, size.height);
        sim::EncodeOptions encode;
        encode.chroma = sim::CameraChromaForm(size.width, size.height);
        const auto frame = sim::EncodeCameraFrame(
            picture, sim::TablesFromDqtRow(QualityDqtBlocks[options.qualityIndex]), encode);
        const auto packets = sim::SplitIntoPackets(frame, kPacketSize);

        std::vector<UCHAR> output;
        const ULONG appBuffer = context->imageSize + kInsertedTableBytes;
        device->Camera()->StartFrameAssembly(
            static_cast<ULONG>(frame.size()) + kPacketSize, appBuffer,
            [&output](const UCHAR* data, ULONG bytes, NTSTATUS) { output.assign(data, data + bytes); });
        for (const auto& packet : packets) {
            device->Camera()->SubmitIsoPacket(packet.data(), static_cast<ULONG>(packet.size()), 0);
        }
        // The frame is complete when the next one begins.
        device->Camera()->SubmitIsoPacket(packets.front().data(),
                                          static_cast<ULONG>(packets.front().size()), 0);
        device->Camera()->StopFrameAssembly();

        char name[64];
        std::snprintf(name, sizeof(name), "tjpg-%dx%d.jpg", size.width, size.height);
        const auto path = std::filesystem::path(options.outputDir) / name;
        const bool written = !output.empty() && WriteFile(path, output.data(), output.size());
        failures += written ? 0 : 1;
        char sizeText[16];
        std::snprintf(sizeText, sizeof(sizeText), "%dx%d", size.width, size.height);
        std::printf("%-10s %-7s %8zu %8zu %8zu  %s\n", sizeText, "TJPG", packets.size(), frame.size(),
                    output.size(), written ? path.c_str() : "(no frame)");
    }
    device.reset();
    return failures == 0 ? 0 : 1;
}

// Isochronous packets through the camera class's frame assembly and the driver's packet and
// raw-frame callbacks, for "TJPG" and the decoded formats, with application buffers of various
// lengths.
//
// Input: a byte choosing the sensor kind, format and size; a quality index; a byte choosing the
// raw frame capacity and the application buffer length; then packets, each a control byte (status,
// start-of-frame, length form), a length, and its bytes (zeros where the input runs out).
#include <vector>

#include "fuzz/fuzz_support.h"
#include "jpeg/decoder_records.h"

namespace {

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}};
constexpr frame_files::Format kFormats[] = {
    frame_files::Format::kTjpg,   frame_files::Format::kI420,  frame_files::Format::kYuy2,
    frame_files::Format::kRgb555, frame_files::Format::kRgb24, frame_files::Format::kTjpg,
    frame_files::Format::kTjpg,   frame_files::Format::kI420};
constexpr ULONG kMaxPacket = 1023;
constexpr int kMaxPackets = 200;
// USBD statuses: success, and errors (negative) the host controller reports.
constexpr LONG kStatuses[] = {0,
                              0,
                              0,
                              static_cast<LONG>(0xC0000004),
                              static_cast<LONG>(0xC0000030),
                              static_cast<LONG>(0xC0000011),
                              1,
                              0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t setup = input.Byte();
    const ULONG quality = input.Byte();
    const std::uint8_t buffers = input.Byte();

    const Size& frameSize = kSizes[(setup >> 2) & 3];
    const frame_files::Format format = kFormats[(setup >> 4) & 7];
    DriverSession* kept =
        fuzz::ConfiguredSession(setup & 3, format, frameSize.width, frameSize.height, quality);
    if (kept == nullptr) {
        return 0;
    }
    DriverSession& session = *kept;
    if (session.Context()->decoder != nullptr) {
        session.Context()->decoder->useReferenceHuffman = (setup & 0x80) != 0;
    }

    // Raw frames of the reported length or shorter; application buffers of the format's size, or
    // shorter, or longer.
    static constexpr ULONG kRawDivisor[] = {1, 1, 2, 16};
    const ULONG rawCapacity = session.RawFrameLength() / kRawDivisor[buffers & 3];
    const ULONG formatBytes = session.OutputBufferLength(rawCapacity);
    ULONG appBytes = formatBytes;
    switch ((buffers >> 2) & 7) {
        case 1:
            appBytes = formatBytes - 1;
            break;
        case 2:
            appBytes = formatBytes / 2;
            break;
        case 3:
            appBytes = 0;
            break;
        case 4:
            appBytes = formatBytes + 4096;
            break;
        case 5:
            appBytes = 600;
            break;
        default:
            break;
    }

    usbcamd::CameraDevice* camera = session.Device()->Camera();
    bool sinkFailed = false;
    const NTSTATUS started = camera->StartFrameAssembly(
        rawCapacity, appBytes, [&](const UCHAR* frame, ULONG bytes, NTSTATUS) {
            sinkFailed = sinkFailed || bytes > appBytes;
            fuzz::ReadEveryByte(frame, bytes);
        });
    if (!NT_SUCCESS(started)) {
        return 0;
    }
    std::vector<UCHAR> packet;
    for (int n = 0; n < kMaxPackets && input.Remaining() > 0; ++n) {
        const std::uint8_t control = input.Byte();
        ULONG length;
        switch (control & 3) {
            case 0:
                length = kMaxPacket;
                break;
            case 1:
                length = input.Byte();
                break;
            default:
                length = input.Word() % (kMaxPacket + 1);
                break;
        }
        const LONG status = kStatuses[(control >> 2) & 7];
        // A packet in an allocation of exactly its length: reads past it are caught.
        packet.assign(length, 0);
        const std::uint8_t* bytes = nullptr;
        const size_t have = input.Take((control & 0x20) && length > 8 ? 8 : length, &bytes);
        std::copy(bytes, bytes + have, packet.begin());
        if ((control & 0x40) && length >= 2) {
            packet[0] = 0xFF;  // a frame start
            packet[1] = 0xD8;
        }
        std::vector<UCHAR> exact(packet);
        camera->SubmitIsoPacket(exact.empty() ? nullptr : exact.data(), length, status);
    }
    camera->StopFrameAssembly();
    if (sinkFailed) {
        __builtin_trap();  // the camera class handed out more bytes than the buffer holds
    }
    return 0;
}

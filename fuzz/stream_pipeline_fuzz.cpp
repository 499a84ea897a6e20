// The isochronous packet stream through the streaming camera class: a capture pin opened through
// the stream class in any format and size, run, and read with buffers of various lengths while
// the simulated camera's own packets (real frames of the moving scene) are damaged as the input
// says: error statuses, cut lengths, changed bytes, false frame starts, descriptors pointing
// anywhere. Every read must complete, report no more than its buffer holds and fill what it
// reports; the pool must be back where it was once the pin is closed.
//
// Input: a setup byte (sensor kind, format, size), a byte for the reads (count, buffer length,
// and two bits that make the large sizes rarer), then one byte a packet (and its arguments) for as
// long as it lasts; later packets arrive undamaged. After kMaxPackets packets the camera is gone,
// which ends every read still waiting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_video.h"
#include "sim/simulated_camera.h"

namespace {

constexpr ULONG kMaxPackets = 400;
constexpr unsigned kReadTimeoutMs = 20000;

struct Size {
    LONG width;
    LONG height;
};
// By bits 5 to 7 of the setup byte and bits 5 and 6 of the reads byte: the two small sizes fifteen
// times as often as the large ones, whose frames take three to five times as long to decode and
// reach few paths the small ones do not (each large size, with its own paths, still comes in one
// input of 32).
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},
                           {160, 120}, {176, 144}, {160, 120}, {176, 144}};
constexpr Size kSmallSizes[] = {{160, 120}, {176, 144}};

const Size& SizeFor(std::uint8_t setup, std::uint8_t reads) {
    const unsigned index = (setup >> 5) & 7;
    return (reads & 0x60) == 0 ? kSizes[index] : kSmallSizes[index & 1];
}

const GUID* const kSubtypes[] = {&MEDIASUBTYPE_TJPG,   &MEDIASUBTYPE_I420,  &MEDIASUBTYPE_YUY2,
                                 &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_TJPG,
                                 &MEDIASUBTYPE_I420,   &MEDIASUBTYPE_RGB24};

// The simulated camera with its packets damaged by the input on their way to the host.
class DamagingCamera : public sim::SimulatedCamera {
  public:
    explicit DamagingCamera(sim::ImageSource source) : SimulatedCamera(source) {}

    void Damage(fuzz::Input* input) {
        std::lock_guard<std::mutex> lock(mutex_);
        input_ = input;
        packets_ = 0;
    }

    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (packets_ >= kMaxPackets) {
            *packetsRead = 0;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        const NTSTATUS status = SimulatedCamera::ReadIsochronousPackets(
            buffer, bufferLength, packets, count, packetsRead);
        if (!NT_SUCCESS(status) || input_ == nullptr) {
            return status;
        }
        packets_ += *packetsRead;
        for (ULONG i = 0; i < *packetsRead && input_->Remaining() > 0; ++i) {
            DamageOne(buffer, bufferLength, packets[i]);
        }
        return status;
    }

  private:
    void DamageOne(UCHAR* buffer, ULONG bufferLength, USBD_ISO_PACKET_DESCRIPTOR& packet) {
        const std::uint8_t op = input_->Byte();
        switch (op & 7) {
            case 4:
                packet.Status = sim::kUsbdStatusCrcError;
                packet.Length = 0;
                break;
            case 5: {
                const ULONG cut = input_->Byte();
                packet.Length = cut < packet.Length ? cut : packet.Length;
                break;
            }
            case 6:
                for (int n = (op >> 4) + 1; n > 0 && packet.Length > 0; --n) {
                    buffer[packet.Offset + input_->Word() % packet.Length] = input_->Byte();
                }
                break;
            case 7:
                // A descriptor the host controller should never produce.
                packet.Offset = (op & 0x80) ? input_->Long() : input_->Word();
                packet.Length = input_->Word();
                return;
            default:
                break;
        }
        if ((op & 8) && packet.Offset + 2 <= bufferLength && packet.Length >= 2) {
            buffer[packet.Offset] = 0xFF;  // a frame start where there was none
            buffer[packet.Offset + 1] = 0xD8;
        }
    }

    std::mutex mutex_;
    fuzz::Input* input_ = nullptr;
    ULONG packets_ = 0;
};

// The still scene every camera shows: its top quarter, whose coded data come in the frame's first
// packets (the ones an input damages), holds every kind of detail (noise, a one-pixel checker,
// waves, stripes of several pitches, strong colour), so that its blocks are coded with every run
// and size and the largest values; the rest is a gentle ramp, whose blocks carry their DC value
// alone, so that a frame costs little more to decode than one of the moving test scene (mostly
// flat colour bars), which has none of that detail and reached about a hundred fewer edges.
std::string WriteStillScene() {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr int kBand = kHeight / 4;
    std::string samples;
    std::uint32_t noise = 12345;
    auto next = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        return static_cast<int>(noise >> 24);
    };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            int value = 96 + x / 8 + y / 16;  // the ramp
            if (y < kBand) {
                switch (x / 64) {
                    case 0:
                        value = next();
                        break;
                    case 1:
                        value = ((x + y) & 1) != 0 ? 16 : 235;
                        break;
                    case 2:
                        value = static_cast<int>(128 + 100 * std::sin(x * 0.21 + y * 0.05) *
                                                           std::cos(y * 0.13 - x * 0.02));
                        break;
                    case 3:
                        value = ((x / (1 + y / 12)) & 1) != 0 ? 40 : 210;
                        break;
                    default:
                        value = 128 + ((x / 4 + y / 4) & 1 ? 60 : -60) + (next() & 15);
                        break;
                }
            }
            samples.push_back(static_cast<char>(std::clamp(value, 0, 255)));
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth / 2; ++x) {
                int value = 128 + (plane == 0 ? x / 8 : -y / 8);
                if (y < kBand / 2) {
                    value = (x / 16) % 2 == 0 ? next() : (((x + y) & 2) != 0 ? 20 : 236);
                }
                samples.push_back(static_cast<char>(std::clamp(value, 0, 255)));
            }
        }
    }
    return fuzz::WriteStillPicture(kWidth, kHeight, samples);
}

struct Camera {
    std::unique_ptr<DamagingCamera> usb;
    std::unique_ptr<StreamClassDevice> device;
};

// One device a sensor kind, brought up once (sensor detection is the slow part).
Camera& CameraFor(unsigned kind) {
    // Never destroyed: the registry they use may be gone by the time statics go at exit.
    static Camera* const cameras = new Camera[4];
    static const sim::ImageSource kKinds[4] = {sim::ImageSource::kSaa7111,
                                               sim::ImageSource::kOv7620, sim::ImageSource::kSanyo,
                                               sim::ImageSource::kHei};
    Camera& camera = cameras[kind % 4];
    if (camera.device == nullptr) {
        kclock::SetVirtual(true);
        registry::UseMemoryOnly();
        camera.usb = std::make_unique<DamagingCamera>(kKinds[kind % 4]);
        // Each frame of a moving scene would be drawn and encoded anew (most of an input's time);
        // a still one is encoded once for each set-up, and the input damages its packets anyway.
        static const std::string scene = WriteStillScene();
        if (!camera.usb->SetSource(scene)) {
            std::abort();
        }
        camera.usb->FreezeScene();
        // Nobody reads its transfer log, which would grow with every input's stream start (and
        // leave every input with more allocations than frees, which libFuzzer runs twice and
        // then searches for a leak).
        camera.usb->LogTransfers(false);
        if (DriverEntry(nullptr, nullptr) != STATUS_SUCCESS) {
            std::abort();
        }
        camera.device = StreamClassDevice::Create(camera.usb.get());
        if (camera.device == nullptr || camera.device->Initialize() != STATUS_SUCCESS) {
            std::abort();  // the harness itself is broken
        }
    }
    return camera;
}

// The capture pin opened with its own range of that subtype and size; null when there is none.
HW_STREAM_OBJECT* Open(StreamClassDevice& device, const GUID& subtype, const Size& size,
                       ULONG* sampleSize) {
    const HW_STREAM_INFORMATION* info = device.StreamInfo(0);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (!(range->DataRange.SubFormat == subtype) ||
            range->VideoInfoHeader.bmiHeader.biWidth != size.width ||
            range->VideoInfoHeader.bmiHeader.biHeight != size.height) {
            continue;
        }
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        ULONG returned = 0;
        HW_STREAM_OBJECT* stream = nullptr;
        if (!NT_SUCCESS(device.IntersectDataRange(0, range, sizeof(*range), &format, sizeof(format),
                                                  &returned)) ||
            !NT_SUCCESS(device.OpenStream(0, &format, sizeof(format), &stream))) {
            std::abort();  // the pin refused its own range
        }
        *sampleSize = format.DataFormat.SampleSize;
        return stream;
    }
    return nullptr;
}

}  // namespace

// Every stream start allocates the driver's frame buffers anew and every stream stop frees them;
// AddressSanitizer keeps freed memory out of use (quarantined) for a while, and with its default
// of 256 MB that is hundreds of inputs' buffers, so that each input's buffers land on pages never
// touched before and fault them in. 32 MB still holds a dozen inputs' worth of freed memory, far
// more than one input (where a use after free would come from) frees.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t setup = input.Byte();
    const std::uint8_t reads = input.Byte();
    Camera& camera = CameraFor(setup & 3);
    StreamClassDevice& device = *camera.device;

    const size_t liveBefore = pool::GetStats().liveBlocks;
    ULONG sampleSize = 0;
    HW_STREAM_OBJECT* stream =
        Open(device, *kSubtypes[(setup >> 2) & 7], SizeFor(setup, reads), &sampleSize);
    if (stream == nullptr) {
        return 0;  // not offered ("TJPG" at 160x120)
    }
    camera.usb->Damage(&input);
    bool running = true;
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        running = running && NT_SUCCESS(device.SetStreamState(stream, state));
    }
    if (!running) {
        std::abort();  // a healthy camera refused to start
    }
    // Buffers of the format's size, or shorter, or longer, in allocations of exactly that size.
    static constexpr int kLengthForm[] = {0, 0, 1, 2, 3, 4, 0, 0};
    // One read or two (the stream after the damage) mostly: each read decodes a whole frame,
    // most of an input's time.
    static constexpr int kReadCount[] = {1, 2, 1, 3};
    for (int n = kReadCount[reads & 3]; n > 0; --n) {
        ULONG length = sampleSize;
        switch (kLengthForm[(reads >> 2) & 7]) {
            case 1:
                length = sampleSize - 1;
                break;
            case 2:
                length = sampleSize / 2;
                break;
            case 3:
                length = 600;
                break;
            case 4:
                length = sampleSize + 4096;
                break;
            default:
                break;
        }
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        FrameRead read(buffer.get(), length);
        device.SubmitRead(stream, read);
        if (!read.WaitFor(kReadTimeoutMs)) {
            __builtin_trap();  // a read that never completes
        }
        if (read.BytesUsed() > length) {
            __builtin_trap();  // more reported than the buffer holds
        }
        if (NT_SUCCESS(read.Status())) {
            fuzz::ReadEveryByte(buffer.get(), read.BytesUsed());
        }
    }
    device.SetStreamState(stream, KSSTATE_PAUSE);
    device.SetStreamState(stream, KSSTATE_STOP);
    camera.usb->Damage(nullptr);
    device.CloseStream(stream);
    if (pool::GetStats().liveBlocks != liveBefore) {
        __builtin_trap();  // the stream left pool blocks behind
    }
    return 0;
}

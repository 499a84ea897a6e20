/*
 * Wraps a USB device: each control request, setting change and isochronous read goes to the inner
 * device, and its outcome is written as a pair of usbmon events, 'S' and 'C', sharing one id.
 * Control requests write the submission before the inner call and the completion after it;
 * isochronous reads write both afterwards, since the packet count is known only then. The mutex
 * covers the id counter, the selected packet size and the counters behind the bus clock, and is
 * not held during inner calls or writes. Callers get the inner device's status unchanged.
 */
#include "platform/usb/usb_capture_recorder.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/kernel/clock.h"
#include "platform/usb/usb_status_codes.h"

namespace {

constexpr std::uint32_t kIsoAsap = 0x0002;            // URB_ISO_ASAP
constexpr std::int32_t kPacketNotDone = -18;          // -EXDEV: a submitted packet not yet done
constexpr std::uint32_t kUsbFrameNumberMask = 0x7FF;  // frame numbers are 11 bits

}  // namespace

std::unique_ptr<UsbCaptureRecorder> UsbCaptureRecorder::Open(UsbCameraDevice* inner,
                                                             const std::string& path,
                                                             const Place& place,
                                                             std::string* error) {
    return Open(inner, path, place, usb_capture::FileFormat::kPcapng, error);
}

std::unique_ptr<UsbCaptureRecorder> UsbCaptureRecorder::Open(UsbCameraDevice* inner,
                                                             const std::string& path,
                                                             const Place& place,
                                                             usb_capture::FileFormat format,
                                                             std::string* error) {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<UsbCaptureRecorder> recorder(new UsbCaptureRecorder(inner, place));
    if (!recorder->writer_.Open(path, error, format)) {
        return nullptr;
    }
    return recorder;
}

// The waited counter's present value is the baseline, so waits from before the recording are not
// counted. The steady clock measures elapsed time; the system clock is read once, only to date the
// events.
UsbCaptureRecorder::UsbCaptureRecorder(UsbCameraDevice* inner, const Place& place)
    : inner_(inner),
      place_(place),
      lastWaited_(kclock::WaitedMicroseconds()),
      wallStart_(std::chrono::steady_clock::now()),
      epochMicroseconds_(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()) {}

UsbCaptureRecorder::~UsbCaptureRecorder() {
    std::string ignored;
    // A destructor cannot report a failed close, so the message is dropped; a caller who needs it
    // must call Finish first.
    writer_.Close(&ignored);
}

bool UsbCaptureRecorder::Finish(std::string* error) {
    return writer_.Close(error);
}

// Takes the mutex itself, and std::mutex is not recursive, so callers must have released it first.
std::uint64_t UsbCaptureRecorder::BusMicroseconds() {
    std::lock_guard lock(mutex_);
    if (!kclock::IsVirtual()) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - wallStart_)
                                              .count());
    }
    // Virtual bus time: a millisecond a packet, plus the driver's waits between requests (the
    // waited counter may be reset by others; then it counts again from zero).
    const std::uint64_t waited = kclock::WaitedMicroseconds();
    // With 500 seen last and 800 now, 300 is added; if the counter was reset and reads 40, 40 is
    // added. The sum therefore does not run backward.
    waitedMicroseconds_ += waited >= lastWaited_ ? waited - lastWaited_ : waited;
    lastWaited_ = waited;
    return busPackets_ * 1000 + waitedMicroseconds_;
}

// Dates the event by adding bus time to the starting wall-clock time, then splits the sum: a start
// of 1999900 plus 200100 gives 2200000, stored as 2 seconds and 200000 microseconds.
usbmon::Event UsbCaptureRecorder::NewEvent(std::uint64_t id, char type, std::uint8_t transferType,
                                           std::uint8_t endpoint,
                                           std::uint64_t busMicroseconds) const {
    usbmon::Event event;
    event.id = id;
    event.type = type;
    event.transferType = transferType;
    event.endpoint = endpoint;
    event.device = place_.address;
    event.bus = place_.bus;
    const std::int64_t at = epochMicroseconds_ + static_cast<std::int64_t>(busMicroseconds);
    event.seconds = at / 1000000;
    event.microseconds = static_cast<std::int32_t>(at % 1000000);
    return event;
}

NTSTATUS UsbCaptureRecorder::RecordControl(const std::uint8_t setup[8], void* data, ULONG* length,
                                           const std::function<NTSTATUS()>& transfer) {
    const bool in = (setup[0] & usbmon::kDirectionIn) != 0;
    const std::uint8_t endpoint = in ? usbmon::kDirectionIn : 0;
    const ULONG asked = length != nullptr ? *length : 0;
    std::uint64_t id = 0;
    {
        // The scope ends before NewEvent's arguments are evaluated, because BusMicroseconds locks
        // the same mutex.
        std::lock_guard lock(mutex_);
        id = nextId_++;
    }
    usbmon::Event submit = NewEvent(id, 'S', usbmon::kControl, endpoint, BusMicroseconds());
    submit.setupPresent = true;
    std::memcpy(submit.setup.data(), setup, 8);
    submit.status = usbmon::kInProgress;
    submit.urbLength = asked;
    // Outgoing bytes belong to the submission; incoming ones exist only after the transfer and go
    // with the completion.
    if (!in && asked > 0 && data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        submit.data.assign(bytes, bytes + asked);
    }
    writer_.Write(submit);

    const NTSTATUS status = transfer();

    usbmon::Event done = NewEvent(id, 'C', usbmon::kControl, endpoint, BusMicroseconds());
    done.status = usb_status::ErrnoOfRequest(status);
    // For an IN request the transfer has overwritten *length with the count received: 64 asked and
    // 18 returned records 18. An OUT request counts as moved in full on success, and a failure
    // counts as nothing.
    const ULONG moved = NT_SUCCESS(status) ? (in && length != nullptr ? *length : asked) : 0;
    done.urbLength = moved;
    if (in && moved > 0 && data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Capped at the length asked, so a larger returned count cannot read past what the caller
        // offered.
        done.data.assign(bytes, bytes + std::min(moved, asked));
    }
    writer_.Write(done);
    return status;
}

NTSTATUS UsbCaptureRecorder::ControlTransfer(bool deviceToHost, UCHAR request, USHORT value,
                                             USHORT index, void* data, ULONG* length) {
    // Read before the transfer, which may overwrite *length; the setup packet must carry the
    // length requested.
    const ULONG asked = length != nullptr ? *length : 0;
    const usbmon::Setup setup =
        usbmon::VendorSetup(deviceToHost, request, value, index, static_cast<std::uint16_t>(asked));
    return RecordControl(setup.data(), data, length, [&] {
        return inner_->ControlTransfer(deviceToHost, request, value, index, data, length);
    });
}

NTSTATUS UsbCaptureRecorder::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                                    USHORT* maxPacketSize) {
    // The standard request the host sends for it: no data stage.
    const usbmon::Setup setup = usbmon::SetInterfaceSetup(interfaceNumber, alternateSetting);
    const NTSTATUS status = RecordControl(setup.data(), nullptr, nullptr, [&] {
        return inner_->SelectAlternateSetting(interfaceNumber, alternateSetting, maxPacketSize);
    });
    // Kept only on success, for the submissions of later reads; a replay takes the setting's
    // packet size from their descriptors.
    if (NT_SUCCESS(status) && maxPacketSize != nullptr) {
        std::lock_guard lock(mutex_);
        packetSize_ = *maxPacketSize;
    }
    return status;
}

NTSTATUS UsbCaptureRecorder::ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                                    USBD_ISO_PACKET_DESCRIPTOR* packets,
                                                    ULONG count, ULONG* packetsRead) {
    // Taken before the read so that the submission, though written afterwards, bears the time the
    // read began.
    const std::uint64_t start = BusMicroseconds();
    ULONG read = 0;
    const NTSTATUS status =
        inner_->ReadIsochronousPackets(buffer, bufferLength, packets, count, &read);
    if (packetsRead != nullptr) {
        *packetsRead = read;
    }
    if (NT_SUCCESS(status) && read == 0) {
        return status;  // nothing crossed the bus
    }
    // A successful read is capped at count, which keeps the loops within the caller's packet
    // array. A failed one is recorded with all the packets asked for.
    const ULONG recorded = NT_SUCCESS(status) ? std::min(read, count) : count;
    std::uint64_t id = 0;
    USHORT packetSize = 0;
    std::uint64_t frameNumber = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        packetSize = packetSize_;
        // Read before the counter advances, so it numbers this read's first packet; after 2050
        // packets the mask makes the start frame 2.
        frameNumber = busPackets_;
        // Must precede the completion's BusMicroseconds call: in virtual time, 8 packets put the
        // completion at least 8000 microseconds after the submission. Failed reads do not advance
        // the count.
        busPackets_ += NT_SUCCESS(status) ? recorded : 0;
    }
    const std::uint8_t endpoint = place_.streamingEndpoint | usbmon::kDirectionIn;

    usbmon::Event submit = NewEvent(id, 'S', usbmon::kIsochronous, endpoint, start);
    submit.status = usbmon::kInProgress;
    submit.urbLength = recorded * packetSize;
    submit.isoPacketCount = static_cast<std::int32_t>(recorded);
    submit.interval = 1;
    submit.startFrame = static_cast<std::int32_t>(frameNumber & kUsbFrameNumberMask);
    submit.transferFlags = kIsoAsap;
    for (ULONG i = 0; i < recorded; ++i) {
        // Slots are laid end to end at full size: with 1023 bytes each, the offsets are 0, 1023
        // and 2046.
        submit.descriptors.push_back({kPacketNotDone, i * packetSize, packetSize});
    }
    writer_.Write(submit);

    usbmon::Event done = NewEvent(id, 'C', usbmon::kIsochronous, endpoint, BusMicroseconds());
    done.status = usb_status::ErrnoOfRequest(status);
    done.isoPacketCount = static_cast<std::int32_t>(recorded);
    done.interval = 1;
    done.startFrame = submit.startFrame;
    done.transferFlags = kIsoAsap;
    // A failed read's completion has no descriptors or data; the replay turns it into a single
    // failed transfer.
    if (NT_SUCCESS(status)) {
        // usbmon keeps the buffer up to the end of the last packet that has bytes.
        std::uint32_t extent = 0;
        for (ULONG i = 0; i < recorded; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
            // The offset is tested first so the unsigned subtraction cannot wrap. With a 4096-byte
            // buffer, offset 4000 and length 200 fail, as only 96 bytes remain, and the packet is
            // recorded with length 0.
            const bool inside = p.Offset <= bufferLength && p.Length <= bufferLength - p.Offset;
            const std::uint32_t length = inside ? p.Length : 0;
            const std::int32_t packetStatus = usb_status::ErrnoOfPacket(p.Status);
            done.descriptors.push_back({packetStatus, p.Offset, length});
            // Sums the bytes received, without gaps, whereas extent includes them: 100 bytes at
            // offset 0 and 50 at 1023 give a urbLength of 150 and an extent of 1073.
            done.urbLength += length;
            done.isoErrorCount += packetStatus != 0 ? 1 : 0;
            if (length > 0) {
                extent = std::max(extent, p.Offset + length);
            }
        }
        // Gaps between packets are copied too, so the descriptors' offsets still point to the
        // right bytes in the data.
        done.data.assign(buffer, buffer + extent);
    }
    writer_.Write(done);
    return status;
}

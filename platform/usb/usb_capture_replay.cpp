#include "platform/usb/usb_capture_replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/usb/usb_status_codes.h"

namespace {

constexpr std::uint8_t kRequestTypeMask = 0x60;
constexpr std::uint8_t kStandardType = 0x00;

// The camera's own packet sizes, for a setting the recording never streamed from.
USHORT CameraPacketSize(unsigned alternateSetting) {
    return alternateSetting >= 2 && alternateSetting <= 16
               ? static_cast<USHORT>(1023 - 64 * (alternateSetting - 2))
               : 0;
}

std::string Describe(const std::uint8_t setup[8], const std::uint8_t* sent, std::size_t sentBytes) {
    const unsigned value = setup[2] | setup[3] << 8;
    const unsigned index = setup[4] | setup[5] << 8;
    const unsigned length = setup[6] | setup[7] << 8;
    char text[160];
    if (usbmon::IsSetInterface(setup)) {
        std::snprintf(text, sizeof(text), "SET_INTERFACE interface %u alternate setting %u", index,
                      value);
    } else {
        const char* kind = (setup[0] & kRequestTypeMask) == 0x40   ? "vendor"
                           : (setup[0] & kRequestTypeMask) == 0x20 ? "class"
                                                                   : "standard";
        std::snprintf(text, sizeof(text),
                      "%s %s request %u (bmRequestType 0x%02x) value 0x%04x index 0x%04x "
                      "length %u",
                      kind, (setup[0] & 0x80) != 0 ? "IN" : "OUT", setup[1], setup[0], value, index,
                      length);
    }
    std::string out = text;
    if ((setup[0] & 0x80) == 0 && sentBytes > 0 && sent != nullptr) {
        out += " data";
        for (std::size_t i = 0; i < sentBytes && i < 16; ++i) {
            std::snprintf(text, sizeof(text), " %02x", sent[i]);
            out += text;
        }
        out += sentBytes > 16 ? " ..." : "";
    }
    return out;
}

// A file may hold any time; beyond some hundred thousand years they are all alike. Two such
// times (microseconds within ±2^62) are at most 2^63 - 2^61 apart: their difference fits.
std::int64_t MicrosecondsOf(const usbmon::Event& event) {
    constexpr std::int64_t kLimit = std::int64_t{1} << 42;
    const std::int64_t seconds = std::clamp<std::int64_t>(event.seconds, -kLimit, kLimit);
    return seconds * 1000000 + event.microseconds;
}

// A paced replay plays a longer pause of the recording (the camera unused between two commands,
// a clock set back or forward) as this long.
constexpr std::int64_t kLongestGapMicroseconds = 1000000;
// How long an unpaced replay whose packets ran out goes on giving none before the stream ends:
// long enough for a program that has taken its frames to stop streaming, even on a busy machine.
constexpr auto kExhaustedGrace = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<UsbCaptureReplay> UsbCaptureReplay::Open(const std::string& text, bool realtime,
                                                         std::string* error) {
    usb_capture::ReplaySelector selector;
    if (!usb_capture::ParseReplaySelector(text, &selector, error)) {
        return nullptr;
    }
    usb_capture::Capture capture;
    if (!usb_capture::ReadFile(selector.path, &capture, error)) {
        return nullptr;
    }
    return Play(capture, selector, realtime, error);
}

std::unique_ptr<UsbCaptureReplay> UsbCaptureReplay::Play(
    const usb_capture::Capture& capture, const usb_capture::ReplaySelector& selector, bool realtime,
    std::string* error) {
    std::unique_ptr<UsbCaptureReplay> replay(new UsbCaptureReplay());
    if (!usb_capture::PickDevice(capture, selector, &replay->device_, error)) {
        return nullptr;
    }
    replay->path_ = selector.path;
    replay->damage_ = capture.damage;
    replay->realtime_ = realtime;
    // Submissions waiting for their completions, by id; the requests the driver makes are the
    // vendor requests and SET_INTERFACE (the host's own standard requests are not its).
    std::map<std::uint64_t, std::size_t> pendingControls;
    std::map<std::uint64_t, std::size_t> submitRecords;
    std::vector<std::size_t> settingsWithoutSize;  // SET_INTERFACE steps awaiting a packet size
    std::size_t segment = 0;
    std::size_t record = 0;
    for (const usbmon::Event& event : capture.events) {
        ++record;
        if (event.bus != replay->device_.bus || event.device != replay->device_.address) {
            continue;
        }
        if (event.transferType == usbmon::kControl) {
            if (event.type == 'S' && event.setupPresent) {
                const std::uint8_t type = event.RequestType() & kRequestTypeMask;
                if (type == kStandardType && !usbmon::IsSetInterface(event.setup.data())) {
                    continue;
                }
                Control step;
                std::memcpy(step.setup, event.setup.data(), 8);
                if ((event.RequestType() & 0x80) == 0) {
                    step.sent = event.data;
                }
                step.record = record;
                step.status = usbmon::kInProgress;  // until its completion comes
                pendingControls[event.id] = replay->controls_.size();
                replay->controls_.push_back(std::move(step));
            } else if (event.type != 'S') {
                auto it = pendingControls.find(event.id);
                if (it == pendingControls.end()) {
                    continue;
                }
                Control& step = replay->controls_[it->second];
                pendingControls.erase(it);
                step.status = event.status;
                if ((step.setup[0] & 0x80) != 0) {
                    step.received = event.data;
                }
                if (usbmon::IsSetInterface(step.setup) && event.status == 0) {
                    ++segment;
                    settingsWithoutSize.push_back(&step - replay->controls_.data());
                }
            }
        } else if (event.transferType == usbmon::kIsochronous && event.In()) {
            if (event.type == 'S') {
                // A setting's packet size is what the host asks of each packet after selecting it.
                std::uint32_t size = 0;
                for (const usbmon::IsoDescriptor& d : event.descriptors) {
                    size = std::max(size, d.length);
                }
                for (std::size_t step : settingsWithoutSize) {
                    replay->controls_[step].packetSize =
                        static_cast<USHORT>(std::min<std::uint32_t>(size, 0xFFFF));
                }
                settingsWithoutSize.clear();
                continue;
            }
            if (event.type != 'C' && event.type != 'E') {
                continue;  // an event of no kind usbmon writes
            }
            const std::int64_t at = MicrosecondsOf(event);
            // A submission that failed ('E') moved nothing, whatever its record holds.
            if (event.status != 0 || event.type == 'E') {
                Packet failed;
                failed.transferStatus = event.status != 0 ? usb_status::RequestOfErrno(event.status)
                                                          : STATUS_UNSUCCESSFUL;
                failed.microseconds = at;
                failed.segment = segment;
                failed.record = record;
                replay->packets_.push_back(failed);
                continue;
            }
            const std::size_t base = replay->bytes_.size();
            replay->bytes_.insert(replay->bytes_.end(), event.data.begin(), event.data.end());
            std::vector<usbmon::IsoDescriptor> descriptors = event.descriptors;
            if (descriptors.empty() && event.isoPacketCount > 0 && !event.data.empty()) {
                // The 48-byte header carries no descriptors: the data is cut in equal packets,
                // no more of them than a transfer can have (usbfs takes 128) or bytes there are.
                constexpr std::uint32_t kMostPackets = 1024;
                const std::uint32_t n = std::min<std::uint32_t>(
                    {static_cast<std::uint32_t>(event.isoPacketCount), kMostPackets,
                     static_cast<std::uint32_t>(event.data.size())});
                const std::uint32_t each = static_cast<std::uint32_t>(event.data.size() / n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint32_t length =
                        i + 1 < n ? each : static_cast<std::uint32_t>(event.data.size()) - i * each;
                    descriptors.push_back({0, i * each, length});
                }
            }
            const std::size_t count = descriptors.size();
            for (std::size_t i = 0; i < count; ++i) {
                const usbmon::IsoDescriptor& d = descriptors[i];
                Packet packet;
                // Decoding checked that packets with bytes lie in the data; a packet that does
                // not (an event read some other way) arrives damaged, with no bytes.
                const bool inside =
                    d.offset <= event.data.size() && d.length <= event.data.size() - d.offset;
                packet.offset = base + (inside && d.length > 0 ? d.offset : 0);
                packet.length = inside ? d.length : 0;
                packet.status =
                    inside ? usb_status::PacketOfErrno(d.status) : usb_status::kPacketCrc;
                packet.microseconds = at - static_cast<std::int64_t>(count - 1 - i) * 1000;
                packet.segment = segment;
                packet.record = record;
                replay->packets_.push_back(packet);
            }
        }
    }
    for (std::size_t step : settingsWithoutSize) {
        replay->controls_[step].packetSize = CameraPacketSize(replay->controls_[step].setup[2]);
    }
    for (std::size_t i = 0; i < replay->controls_.size(); ++i) {
        replay->controls_[i].number = i + 1;
    }
    // Pacing follows the recording's times from its first packet, every step forward at most
    // the longest gap and none backward.
    std::int64_t previous = replay->packets_.empty() ? 0 : replay->packets_.front().microseconds;
    std::int64_t paced = 0;
    for (Packet& packet : replay->packets_) {
        const std::int64_t step = packet.microseconds - previous;
        previous = packet.microseconds;
        paced += std::clamp<std::int64_t>(step, 0, kLongestGapMicroseconds);
        packet.microseconds = paced;
    }
    replay->recording_ = capture.recording;
    return replay;
}

std::string UsbCaptureReplay::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_.empty() ? exhausted_ : failure_;
}

bool UsbCaptureReplay::Diverged() const {
    std::lock_guard lock(mutex_);
    return diverged_;
}

void UsbCaptureReplay::WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                    [&] { return wake_ || (stop != nullptr && stop->load()); });
    wake_ = false;
}

void UsbCaptureReplay::WakeWaiters() {
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
    }
    woken_.notify_all();
}

NTSTATUS UsbCaptureReplay::Stop(const std::string& message) {
    if (failure_.empty()) {
        // When a paced replay's packets ran out first, that is why: what the driver then asked
        // for (a restart of the stream, its stop) was never recorded.
        failure_ = exhausted_.empty() ? message : exhausted_;
    }
    return STATUS_DEVICE_NOT_CONNECTED;
}

NTSTATUS UsbCaptureReplay::Check(const std::uint8_t setup[8], const std::uint8_t* sent,
                                 const Control** step) {
    if (!failure_.empty()) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const std::size_t sentBytes =
        (setup[0] & 0x80) == 0 && sent != nullptr ? (setup[6] | setup[7] << 8) : 0;
    const std::size_t number = nextControl_ + 1;
    if (nextControl_ >= controls_.size() || controls_[nextControl_].status == usbmon::kInProgress) {
        return Stop("the replay of " + path_ + " has no request " + std::to_string(number) +
                    " (the recording " +
                    (damage_.empty() ? std::string("ends") : "is damaged at " + damage_) +
                    "): the driver asked for " + Describe(setup, sent, sentBytes));
    }
    const Control& recorded = controls_[nextControl_];
    const bool same = std::memcmp(recorded.setup, setup, 8) == 0 &&
                      recorded.sent.size() == sentBytes &&
                      (sentBytes == 0 || std::memcmp(recorded.sent.data(), sent, sentBytes) == 0);
    if (!same) {
        diverged_ = exhausted_.empty();
        return Stop("the driver's request " + std::to_string(number) +
                    " differs from the recording's (" + path_ + ", record " +
                    std::to_string(recorded.record) + "): the driver asked for " +
                    Describe(setup, sent, sentBytes) + ", the recording has " +
                    Describe(recorded.setup, recorded.sent.data(), recorded.sent.size()));
    }
    ++nextControl_;
    *step = &recorded;
    return STATUS_SUCCESS;
}

NTSTATUS UsbCaptureReplay::ControlTransfer(bool deviceToHost, UCHAR request, USHORT value,
                                           USHORT index, void* data, ULONG* length) {
    const ULONG asked = length != nullptr ? *length : 0;
    const usbmon::Setup setup =
        usbmon::VendorSetup(deviceToHost, request, value, index, static_cast<std::uint16_t>(asked));
    std::lock_guard lock(mutex_);
    const Control* step = nullptr;
    const NTSTATUS checked = Check(setup.data(), static_cast<const std::uint8_t*>(data), &step);
    if (!NT_SUCCESS(checked)) {
        if (length != nullptr && deviceToHost) {
            *length = 0;
        }
        return checked;
    }
    const NTSTATUS status = usb_status::RequestOfErrno(step->status);
    if (deviceToHost && length != nullptr) {
        const ULONG given = NT_SUCCESS(status)
                                ? std::min<ULONG>(asked, static_cast<ULONG>(step->received.size()))
                                : 0;
        if (given > 0 && data != nullptr) {
            std::memcpy(data, step->received.data(), given);
        }
        *length = given;
    }
    return status;
}

NTSTATUS UsbCaptureReplay::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                                  USHORT* maxPacketSize) {
    const usbmon::Setup setup = usbmon::SetInterfaceSetup(interfaceNumber, alternateSetting);
    std::lock_guard lock(mutex_);
    const Control* step = nullptr;
    const NTSTATUS checked = Check(setup.data(), nullptr, &step);
    if (!NT_SUCCESS(checked)) {
        return checked;
    }
    const NTSTATUS status = usb_status::RequestOfErrno(step->status);
    if (NT_SUCCESS(status)) {
        ++segment_;
        if (maxPacketSize != nullptr) {
            *maxPacketSize = step->packetSize;
        }
    }
    return status;
}

NTSTATUS UsbCaptureReplay::ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                                  USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                                  ULONG* packetsRead) {
    *packetsRead = 0;
    std::chrono::steady_clock::time_point due{};
    std::unique_lock lock(mutex_);
    {
        if (!failure_.empty()) {
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        // Packets of a stream the driver has already left behind are not its to read.
        while (nextPacket_ < packets_.size() && packets_[nextPacket_].segment < segment_) {
            ++nextPacket_;
        }
        ULONG given = 0;
        ULONG used = 0;
        std::int64_t last = 0;
        while (given < count && nextPacket_ < packets_.size() &&
               packets_[nextPacket_].segment == segment_) {
            const Packet& p = packets_[nextPacket_];
            if (!NT_SUCCESS(p.transferStatus)) {
                if (given > 0) {
                    break;  // the failure comes with the next read
                }
                ++nextPacket_;
                return p.transferStatus;
            }
            if (p.length > bufferLength - used) {
                if (given > 0) {
                    break;
                }
                // Longer than any packet of the setting: the host reports babble, no bytes.
                packets[0] = {0, 0, usb_status::PacketOfErrno(-EOVERFLOW)};
                ++given;
                ++nextPacket_;
                last = p.microseconds;
                break;
            }
            if (p.length > 0) {
                std::memcpy(buffer + used, bytes_.data() + p.offset, p.length);
            }
            packets[given] = {used, p.length, p.status};
            used += p.length;
            last = p.microseconds;
            ++given;
            ++nextPacket_;
        }
        if (given == 0) {
            const std::string message =
                "the recording " + path_ + " has no more isochronous packets for the stream" +
                (damage_.empty() ? std::string() : " (it is damaged at " + damage_ + ")") +
                ": the driver asked for more frames than it holds";
            if (realtime_) {
                exhausted_ = message;
                return STATUS_SUCCESS;
            }
            // Virtual bus time moves only while a frame is asked for: that frame is not there.
            // The driver reads ahead of the program, though (a program that takes N frames and
            // stops has buffers queued for more), so the stream ends only when the driver still
            // asks a while later; meanwhile it gets no packets, as from a camera that stopped
            // sending, and a program that stops streaming in time sees a stream that simply ended.
            const auto now = std::chrono::steady_clock::now();
            if (!exhaustedSince_) {
                exhaustedSince_ = now;
            }
            if (now - *exhaustedSince_ < kExhaustedGrace) {
                return STATUS_SUCCESS;
            }
            return Stop(message);
        }
        exhaustedSince_.reset();
        *packetsRead = given;
        if (realtime_) {
            const auto now = std::chrono::steady_clock::now();
            if (!pacing_) {
                pacing_ = true;
                firstMicroseconds_ = last;
                wallAtFirst_ = now;
            }
            due = wallAtFirst_ + std::chrono::microseconds(last - firstMicroseconds_);
            // Time in which nobody read is not owed, as on a live bus.
            if (due < now) {
                wallAtFirst_ += now - due;
                due = now;
            }
        }
    }
    if (realtime_) {
        // The packets are due at their recorded time; a stop (WakeWaiters) ends the wait.
        if (woken_.wait_until(lock, due, [this] { return wake_; })) {
            wake_ = false;
        }
    }
    return STATUS_SUCCESS;
}

/*
 * Runs the camera's bridge in memory: vendor requests read and write a register array, some
 * register writes move the bus lines that the fitted chips sit on, and isochronous reads turn the
 * same registers into encoded frames. ControlTransfer passes writes to Write, which reaches the
 * chips through PlayWaveform or DriveLines. ReadIsochronousPackets calls NextPacket once for each
 * packet, and that calls StartFrame when a new frame is due. The private helpers take no lock,
 * because the entry points that call them already hold the mutex. Frame data flows only after a
 * non-zero alternate setting is selected and the capture bit is set.
 */
#include "sim/simulated_camera.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "sim/bridge_capture.h"
#include "sim/iso_packetizer.h"
#include "sim/picture_controls.h"

namespace sim {

namespace {

constexpr std::uint8_t kRequestWrite = 0;
constexpr std::uint8_t kRequestRead = 1;
constexpr std::uint16_t kSoftwarePort = 1;
constexpr std::uint16_t kWaveformPort = 6;
constexpr std::uint16_t kClockOut = 0x0001;
constexpr std::uint16_t kDataOut = 0x0002;
// This bit is not served from the stored register: a read of the port replaces it with the level
// sampled from the bus.
constexpr std::uint16_t kDataIn = 0x0008;
// Set: the waveform port owns the bus lines; clear: register 1's line bits drive them.
constexpr std::uint16_t kWaveformOwnsBus = 0x0020;

constexpr NTSTATUS kStall = STATUS_UNSUCCESSFUL;
constexpr std::uint16_t kCaptureControl = 22;
constexpr std::uint16_t kCaptureOn = 0x8000;

}  // namespace

SimulatedCamera::SimulatedCamera(ImageSource source, bool tvChips) : source_(source) {
    using Addressing = BusChip::Addressing;
    // The bus gets a plain pointer while chips_ owns the chip. Holding each chip through a
    // unique_ptr keeps its address the same when the vector grows.
    auto fit = [this](std::uint8_t address, Addressing addressing) {
        chips_.push_back(std::make_unique<BusChip>(address, addressing));
        bus_.Attach(chips_.back().get());
    };
    switch (source) {
        case ImageSource::kSaa7111:
            fit(kSaa7111Address, Addressing::kSubAddress);
            break;
        case ImageSource::kOv7620:
            fit(kOv7620Address, Addressing::kSubAddress);
            break;
        case ImageSource::kSanyo:
            fit(kSanyoAddress, Addressing::kSubAddress);
            break;
        case ImageSource::kHei:
            fit(kHeiAddressA, Addressing::kSubAddress);
            fit(kHeiAddressB, Addressing::kSubAddress);
            break;
        case ImageSource::kNone:
            break;
    }
    if (tvChips) {
        fit(kTunerAddress, Addressing::kDirect);
        fit(kTvAudioAddress, Addressing::kDirect);
    }
    // This has to follow the fitting above, since ControlChip searches chips_ and would find
    // nothing earlier. With no image source it passes null.
    SeedPowerOnControls(source, ControlChip());
    // Power-on: the software port owns the bus with both lines released.
    registers_[kSoftwarePort] = kClockOut | kDataOut;
    DriveLines();
}

SimulatedCamera::~SimulatedCamera() = default;

// Finds the chip whose registers go into the encoded frame and into the still-frame key. Of the
// two HEI chips it is the one at kHeiAddressB.
BusChip* SimulatedCamera::ControlChip() {
    switch (source_) {
        case ImageSource::kSaa7111:
            return Chip(kSaa7111Address);
        case ImageSource::kOv7620:
            return Chip(kOv7620Address);
        case ImageSource::kSanyo:
            return Chip(kSanyoAddress);
        case ImageSource::kHei:
            return Chip(kHeiAddressB);
        case ImageSource::kNone:
            break;
    }
    return nullptr;
}

std::uint16_t SimulatedCamera::Register(std::uint16_t index) const {
    std::lock_guard lock(mutex_);
    // The index wraps here, so 0x81 reads register 1, whereas a control transfer to 0x81 stalls.
    return registers_[index & 0x7F];
}

// Takes no lock: StartFrame gets here through ControlChip with the mutex held, and locking a
// std::mutex twice on one thread is undefined.
BusChip* SimulatedCamera::Chip(std::uint8_t address) {
    for (auto& chip : chips_) {
        if (chip->Address() == address) {
            return chip.get();
        }
    }
    return nullptr;
}

// Sets the stored word and drives the lines again, whichever register it was. Unlike a USB write
// with a data stage, setting register 6 this way plays no waveform.
void SimulatedCamera::SetRegister(std::uint16_t index, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    registers_[index & 0x7F] = value;
    DriveLines();
}

void SimulatedCamera::ClearTransfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

void SimulatedCamera::LogTransfers(bool log) {
    std::lock_guard lock(mutex_);
    logTransfers_ = log;
}

void SimulatedCamera::FailNthTransfer(unsigned n) {
    std::lock_guard lock(mutex_);
    failCountdown_ = n;
}

void SimulatedCamera::FailRegister(std::uint16_t index) {
    std::lock_guard lock(mutex_);
    failedRegisters_.push_back(index);
}

void SimulatedCamera::FailPackets(unsigned count) {
    std::lock_guard lock(mutex_);
    failPackets_ = count;
}

void SimulatedCamera::DropPackets(unsigned count) {
    std::lock_guard lock(mutex_);
    dropPackets_ = count;
}

void SimulatedCamera::CorruptPackets(unsigned count) {
    std::lock_guard lock(mutex_);
    corruptPackets_ = count;
}

void SimulatedCamera::StallStream(unsigned milliseconds, StallKind kind) {
    std::lock_guard lock(mutex_);
    stallMs_ = milliseconds;
    stallKind_ = kind;
}

void SimulatedCamera::Unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    frame_.clear();
    sent_ = 0;
}

void SimulatedCamera::ClearFaults() {
    std::lock_guard lock(mutex_);
    failCountdown_ = 0;
    failedRegisters_.clear();
    failPackets_ = dropPackets_ = corruptPackets_ = 0;
    stallMs_ = 0;
}

void SimulatedCamera::GrantAlternateSettings(std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    grantedSettings_ = mask;
}

// Builds the mask and leaves the locking to GrantAlternateSettings. If only settings 2 and 3 fit,
// the mask is 0x0C.
void SimulatedCamera::GrantBandwidth(unsigned bytesPerMillisecond) {
    std::uint32_t mask = 0;
    for (unsigned setting = 2; setting <= 16; ++setting) {
        if (PacketSizeOfAlternateSetting(setting) <= bytesPerMillisecond) {
            mask |= 1u << setting;
        }
    }
    GrantAlternateSettings(mask);
}

unsigned SimulatedCamera::AlternateSetting() const {
    std::lock_guard lock(mutex_);
    return alternateSetting_;
}

bool SimulatedCamera::SetSource(const std::string& path, std::string* error) {
    // Files are read outside the lock: the stream keeps its old scene until the new one is ready.
    SceneSource scene;
    if (!scene.Open(path, error)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    scene_ = std::move(scene);
    // The key of a kept frame does not include the scene, so frames of the old scene would
    // otherwise match and be sent for the new one.
    stillFrames_.clear();
    return true;
}

void SimulatedCamera::UseTestScene() {
    std::lock_guard lock(mutex_);
    scene_.UseTestScene();
    stillFrames_.clear();
}

void SimulatedCamera::FreezeScene() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
    stillFrames_.clear();
}

// Places bus time zero so that the present bus time falls on the present moment. At a bus time of
// 500 the zero point lies 500 ms back, and the next packet is due 1 ms from now.
void SimulatedCamera::SetRealtime(bool realtime) {
    std::lock_guard lock(mutex_);
    realtime_ = realtime;
    wallAtBusZero_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(busTime_);
}

std::uint64_t SimulatedCamera::BusTimeMs() const {
    std::lock_guard lock(mutex_);
    return busTime_;
}

std::uint64_t SimulatedCamera::FramesStarted() const {
    std::lock_guard lock(mutex_);
    return framesStarted_;
}

EncoderTables SimulatedCamera::QuantizationTables() const {
    std::lock_guard lock(mutex_);
    return QuantizationTablesOf(registers_);
}

// Must be called once for each transfer, because the call itself counts down. With a countdown of
// 2 the first call leaves 1 and passes, the second reaches 0 and fails, and later calls leave it
// at 0. Transfers that fail by register are counted too.
bool SimulatedCamera::Fails(std::uint16_t index) {
    bool fails = false;
    if (failCountdown_ > 0) {
        fails = --failCountdown_ == 0;
    }
    return fails || std::find(failedRegisters_.begin(), failedRegisters_.end(), index) !=
                        failedRegisters_.end();
}

NTSTATUS SimulatedCamera::ControlTransfer(bool deviceToHost, UCHAR request, USHORT value,
                                          USHORT index, void* data, ULONG* length) {
    std::lock_guard lock(mutex_);
    ControlTransferRecord record{deviceToHost, request, value, index, {}, STATUS_SUCCESS};
    auto* bytes = static_cast<std::uint8_t*>(data);
    // Stays 0 when either pointer is null, which keeps the code below from touching the data; a
    // read with a count of 0 stalls.
    ULONG count = (length != nullptr && data != nullptr) ? *length : 0;
    // The record is kept only while transfers are logged (a stream start makes thousands).
    if (!deviceToHost && logTransfers_) {
        record.data.assign(bytes, bytes + count);
    }

    // The faults are tested before anything is carried out, so a failed transfer leaves registers
    // and bus alone. While unplugged, Fails is not reached and its countdown stands still.
    if (unplugged_) {
        record.status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (Fails(index)) {
        record.status = STATUS_UNSUCCESSFUL;
    } else if (index >= kBridgeRegisterCount) {
        record.status = kStall;
    } else if (request == kRequestWrite && !deviceToHost) {
        record.status = Write(index, value, bytes, count);
    } else if (request == kRequestRead && deviceToHost && count > 0) {
        std::uint16_t word = registers_[index];
        if (index == kSoftwarePort) {
            word = static_cast<std::uint16_t>(word & ~kDataIn);
            if (bus_.SampleData()) {
                word |= kDataIn;
            }
        }
        // The low byte goes first: 0x1234 is returned as 0x34, 0x12. A one-byte read gets just
        // 0x34, and a longer one still gets two bytes.
        std::uint8_t reply[2] = {static_cast<std::uint8_t>(word & 0xFF),
                                 static_cast<std::uint8_t>(word >> 8)};
        ULONG sent = std::min<ULONG>(count, 2);
        std::copy(reply, reply + sent, bytes);
        *length = sent;
        if (logTransfers_) {
            record.data.assign(reply, reply + sent);
        }
    } else {
        record.status = kStall;
    }

    if (!NT_SUCCESS(record.status) && deviceToHost && length != nullptr) {
        *length = 0;
    }
    const NTSTATUS status = record.status;
    if (logTransfers_) {
        transfers_.push_back(std::move(record));
    }
    return status;
}

// Expects an index already checked against kBridgeRegisterCount. Without a data stage the word is
// only stored, and the lines move only for the software port; a plain write to the waveform port
// plays nothing.
NTSTATUS SimulatedCamera::Write(std::uint16_t index, std::uint16_t value, const std::uint8_t* data,
                                ULONG length) {
    if (length == 0) {
        registers_[index] = value;
        if (index == kSoftwarePort) {
            DriveLines();
        }
        return STATUS_SUCCESS;
    }
    // The only data stage the bridge takes is the waveform port's three further words.
    if (index != kWaveformPort || length != 6) {
        return kStall;
    }
    registers_[index] = value;
    // Value and data join into 64 bits, which are 32 samples of two bits. Value fills bits 0 to
    // 15, data[0] bits 16 to 23 and data[5] bits 56 to 63.
    std::uint64_t samples = value;
    for (int i = 0; i < 6; ++i) {
        samples |= static_cast<std::uint64_t>(data[i]) << (16 + 8 * i);
    }
    PlayWaveform(samples);
    return STATUS_SUCCESS;
}

// Plays the samples from the lowest bits up, with bit 0 as data and bit 1 as clock. A low word of
// 0x000E starts with 2 (clock high, data low), then 3 (both high), then 0 (both low).
void SimulatedCamera::PlayWaveform(std::uint64_t samples) {
    // The port holds the lines at its last sample; only samples that change a line reach the bus
    // (driving the levels it already has does nothing there).
    const bool owned = (registers_[kSoftwarePort] & kWaveformOwnsBus) != 0;
    // The bus taken once, out of the loop: in the sanitizer builds every access to a member of
    // this (polymorphic) class is a type check, which was most of the loop's time.
    TwoWireBus& bus = bus_;
    unsigned held = (waveformData_ ? 1u : 0u) | (waveformClock_ ? 2u : 0u);
    for (int k = 0; k < 32; ++k, samples >>= 2) {
        const unsigned levels = static_cast<unsigned>(samples & 3);
        if (levels != held) {
            held = levels;
            if (owned) {
                bus.Drive((levels & 1) != 0, (levels & 2) != 0);
            }
        }
    }
    // Kept even when the port does not own the bus, so that DriveLines can put these levels on the
    // lines once ownership passes to it.
    waveformData_ = (held & 1) != 0;
    waveformClock_ = (held & 2) != 0;
}

// Puts the levels of the port that owns the bus on the lines. The bit order differs between the
// ports: here the clock is bit 0 and data bit 1, the reverse of a waveform sample.
void SimulatedCamera::DriveLines() {
    std::uint16_t port = registers_[kSoftwarePort];
    if ((port & kWaveformOwnsBus) != 0) {
        bus_.Drive(waveformData_, waveformClock_);
    } else {
        bus_.Drive((port & kDataOut) != 0, (port & kClockOut) != 0);
    }
}

NTSTATUS SimulatedCamera::SelectAlternateSetting(UCHAR, UCHAR alternateSetting,
                                                 USHORT* maxPacketSize) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (alternateSetting == 0) {
        alternateSetting_ = 0;
        if (maxPacketSize != nullptr) {
            *maxPacketSize = 0;
        }
        return STATUS_SUCCESS;
    }
    // This check comes before the shift below, which is undefined for counts of 32 or more. A
    // refused request leaves the earlier setting in force.
    if (alternateSetting < 2 || alternateSetting > 16) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((grantedSettings_ & (1u << alternateSetting)) == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;  // the host lacks the bandwidth
    }
    alternateSetting_ = alternateSetting;
    if (maxPacketSize != nullptr) {
        *maxPacketSize = static_cast<USHORT>(PacketSizeOfAlternateSetting(alternateSetting));
    }
    return STATUS_SUCCESS;
}

bool SimulatedCamera::Capturing() const {
    return (registers_[kCaptureControl] & kCaptureOn) != 0 && alternateSetting_ != 0;
}

void SimulatedCamera::StartFrame() {
    frame_.clear();
    sent_ = 0;
    const auto format = CaptureFormatOf(registers_);
    // Without a usable format frame_ stays empty and the frame number does not advance. NextPacket
    // has already set the next start time, so the next attempt comes one frame interval later.
    if (!format) {
        return;
    }
    BusChip* chip = ControlChip();
    // The endless test scene reports 0 pictures, so it counts as still only when frozen.
    const bool still = frozen_ || scene_.FrameCount() == 1;
    std::vector<std::uint8_t> key;
    if (still) {
        key = StillFrameKey(*format, chip);
        const auto kept = std::find_if(stillFrames_.begin(), stillFrames_.end(),
                                       [&key](const StillFrame& f) { return f.key == key; });
        if (kept != stillFrames_.end()) {
            // With A, B, C kept and C matching, the order becomes C, A, B. The last entry is
            // therefore the one unused for longest, which is what pop_back below discards.
            std::rotate(stillFrames_.begin(), kept, kept + 1);  // the most recent first
            frame_ = stillFrames_.front().bytes;
            ++framesStarted_;
            return;
        }
    }
    const Picture scene = scene_.Frame(still ? 0 : framesStarted_, format->sensorWidth,
                                       SceneRowsFor(source_, *format));
    frame_ = CaptureFrame(scene, source_, chip != nullptr ? chip->Registers() : nullptr, *format,
                          QuantizationTablesOf(registers_));
    if (still) {
        if (stillFrames_.size() == kStillFramesKept) {
            stillFrames_.pop_back();
        }
        stillFrames_.insert(stillFrames_.begin(), StillFrame{std::move(key), frame_});
    }
    ++framesStarted_;
}

std::vector<std::uint8_t> SimulatedCamera::StillFrameKey(const CaptureFormat& format,
                                                         const BusChip* chip) const {
    const int geometry[] = {format.sensorWidth,
                            format.sensorRows,
                            format.width,
                            format.height,
                            static_cast<int>(format.chroma),
                            format.verticalScale};
    const EncoderTables tables = QuantizationTablesOf(registers_);
    // The vector starts as zeros, so without a chip the last 256 bytes are equal in every key. The
    // image source needs no place in it, being set only at construction.
    std::vector<std::uint8_t> key(sizeof(geometry) + sizeof(tables) + 256);
    std::uint8_t* at = key.data();
    std::memcpy(at, geometry, sizeof(geometry));
    std::memcpy(at + sizeof(geometry), &tables, sizeof(tables));
    if (chip != nullptr) {
        std::memcpy(at + sizeof(geometry) + sizeof(tables), chip->Registers(), 256);
    }
    return key;
}

// Fills one packet for the current millisecond. The caller has already set length 0 and status 0,
// so each early return delivers an empty, successful packet.
void SimulatedCamera::NextPacket(std::uint8_t* data, unsigned size,
                                 USBD_ISO_PACKET_DESCRIPTOR* packet) {
    if (stallMs_ > 0) {
        --stallMs_;
        return;
    }
    if (!Capturing()) {
        frame_.clear();  // a frame cut off by the stop is not finished later
        sent_ = 0;
        return;
    }
    if (frame_.empty()) {
        if (busTime_ < nextFrameAt_) {
            return;
        }
        // Set before StartFrame, so the interval runs from start to start: a frame begun at 100
        // allows the next at 133.
        nextFrameAt_ = busTime_ + kFrameIntervalMs;
        StartFrame();
        if (frame_.empty()) {
            return;
        }
    }
    const std::size_t length = std::min<std::size_t>(size, frame_.size() - sent_);
    std::copy_n(frame_.begin() + static_cast<long>(sent_), length, data);
    packet->Length = static_cast<ULONG>(length);
    sent_ += length;
    // The position moves on before any fault is applied, so the bytes of a failed or dropped
    // packet are lost and not sent later.
    if (sent_ == frame_.size()) {
        frame_.clear();
        sent_ = 0;
        // A frame begun at 100 whose last packet goes out at 140 gives max(133, 142): 141 stays
        // empty and 142 may start the next.
        nextFrameAt_ = std::max(nextFrameAt_, busTime_ + 2);  // at least one empty packet
    }
    // A packet takes at most one fault, in the order failed, dropped, corrupted; a later kind
    // waits until the earlier counts are used up.
    if (failPackets_ > 0) {
        --failPackets_;
        packet->Length = 0;
        packet->Status = kUsbdStatusCrcError;
    } else if (dropPackets_ > 0) {
        --dropPackets_;
        packet->Length = 0;
    } else if (corruptPackets_ > 0) {
        --corruptPackets_;
        // Changes offsets 2, 31, 60 and so on. A packet of one or two bytes uses up a count but
        // stays intact.
        for (std::size_t i = 2; i < length; i += 29) {
            data[i] = static_cast<std::uint8_t>(data[i] ^ 0xA5);
        }
    }
}

NTSTATUS SimulatedCamera::ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                                 USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                                 ULONG* packetsRead) {
    std::unique_lock lock(mutex_);
    if (packetsRead == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *packetsRead = 0;
    if (unplugged_) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (alternateSetting_ == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const ULONG size = PacketSizeOfAlternateSetting(alternateSetting_);
    // Dividing avoids the overflow that count * size could have. Each packet gets a slot of full
    // size however little it carries: with size 300, a buffer of 1000 holds 3.
    if (count > 0 && (buffer == nullptr || packets == nullptr || bufferLength / size < count)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (realtime_) {
        // Time in which nobody read (setting up, a slow host) is not owed: the bus goes on from
        // now. Catching it up would run reads back to back, each taking the lock again at once,
        // and keep every control request waiting on the lock until the bus had caught up.
        const auto now = std::chrono::steady_clock::now();
        if (wallAtBusZero_ + std::chrono::milliseconds(busTime_) < now) {
            wallAtBusZero_ = now - std::chrono::milliseconds(busTime_);
        }
    }
    if (stallMs_ > 0 && stallKind_ == StallKind::kNoPackets) {
        // The host waits out the read's time and gets nothing.
        const unsigned waited = std::min<ULONG>(count, stallMs_);
        // A read of 32 packets against 10 ms of stall passes 10 ms and succeeds with no packets;
        // the next read delivers again.
        stallMs_ -= waited;
        busTime_ += waited;
    } else {
        for (ULONG i = 0; i < count; ++i) {
            packets[i] = {i * size, 0, 0};
            NextPacket(buffer + static_cast<std::size_t>(i) * size, size, &packets[i]);
            // Advances after the packet is made, so NextPacket sees the millisecond that its
            // packet belongs to.
            ++busTime_;
        }
        *packetsRead = count;
    }
    if (realtime_) {
        const auto due = wallAtBusZero_ + std::chrono::milliseconds(busTime_);
        // The due time is worked out under the lock, which is released before the sleep so that
        // control transfers can run meanwhile.
        lock.unlock();
        std::this_thread::sleep_until(due);
    }
    return STATUS_SUCCESS;
}

}  // namespace sim

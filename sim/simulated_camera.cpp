#include "sim/simulated_camera.h"

#include <algorithm>

#include "sim/iso_packetizer.h"

namespace sim {

namespace {

constexpr std::uint8_t kRequestWrite = 0;
constexpr std::uint8_t kRequestRead = 1;
constexpr std::uint16_t kSoftwarePort = 1;
constexpr std::uint16_t kWaveformPort = 6;
constexpr std::uint16_t kClockOut = 0x0001;
constexpr std::uint16_t kDataOut = 0x0002;
constexpr std::uint16_t kDataIn = 0x0008;
// Set: the waveform port owns the bus lines; clear: register 1's line bits drive them.
constexpr std::uint16_t kWaveformOwnsBus = 0x0020;

constexpr NTSTATUS kStall = STATUS_UNSUCCESSFUL;

}  // namespace

SimulatedCamera::SimulatedCamera(ImageSource source, bool tvChips) {
    using Addressing = BusChip::Addressing;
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
    // Power-on: the software port owns the bus with both lines released.
    registers_[kSoftwarePort] = kClockOut | kDataOut;
    DriveLines();
}

SimulatedCamera::~SimulatedCamera() = default;

BusChip* SimulatedCamera::Chip(std::uint8_t address) {
    for (auto& chip : chips_) {
        if (chip->Address() == address) {
            return chip.get();
        }
    }
    return nullptr;
}

void SimulatedCamera::SetRegister(std::uint16_t index, std::uint16_t value) {
    registers_[index & 0x7F] = value;
    DriveLines();
}

void SimulatedCamera::FailNthTransfer(unsigned n) {
    failCountdown_ = n;
}

void SimulatedCamera::ClearFaults() {
    failCountdown_ = 0;
    failedRegisters_.clear();
}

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
    ControlTransferRecord record{deviceToHost, request, value, index, {}, STATUS_SUCCESS};
    auto* bytes = static_cast<std::uint8_t*>(data);
    ULONG count = (length != nullptr && data != nullptr) ? *length : 0;
    if (!deviceToHost) {
        record.data.assign(bytes, bytes + count);
    }

    if (Fails(index)) {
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
        std::uint8_t reply[2] = {static_cast<std::uint8_t>(word & 0xFF),
                                 static_cast<std::uint8_t>(word >> 8)};
        ULONG sent = std::min<ULONG>(count, 2);
        std::copy(reply, reply + sent, bytes);
        *length = sent;
        record.data.assign(reply, reply + sent);
    } else {
        record.status = kStall;
    }

    if (!NT_SUCCESS(record.status) && deviceToHost && length != nullptr) {
        *length = 0;
    }
    transfers_.push_back(std::move(record));
    return transfers_.back().status;
}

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
    std::uint64_t samples = value;
    for (int i = 0; i < 6; ++i) {
        samples |= static_cast<std::uint64_t>(data[i]) << (16 + 8 * i);
    }
    PlayWaveform(samples);
    return STATUS_SUCCESS;
}

void SimulatedCamera::PlayWaveform(std::uint64_t samples) {
    bool owned = (registers_[kSoftwarePort] & kWaveformOwnsBus) != 0;
    for (int k = 0; k < 32; ++k) {
        waveformData_ = ((samples >> (2 * k)) & 1) != 0;
        waveformClock_ = ((samples >> (2 * k + 1)) & 1) != 0;
        if (owned) {
            bus_.Drive(waveformData_, waveformClock_);
        }
    }
}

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
    if (alternateSetting == 0) {
        alternateSetting_ = 0;
        if (maxPacketSize != nullptr) {
            *maxPacketSize = 0;
        }
        return STATUS_SUCCESS;
    }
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

// The bridge sends no picture yet: every packet of a selected setting arrives empty.
NTSTATUS SimulatedCamera::ReadIsochronousPackets(UCHAR*, ULONG, USBD_ISO_PACKET_DESCRIPTOR* packets,
                                                 ULONG count, ULONG* packetsRead) {
    *packetsRead = 0;
    if (alternateSetting_ == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const ULONG size = PacketSizeOfAlternateSetting(alternateSetting_);
    for (ULONG i = 0; i < count; ++i) {
        packets[i] = {i * size, 0, 0};
    }
    *packetsRead = count;
    return STATUS_SUCCESS;
}

}  // namespace sim

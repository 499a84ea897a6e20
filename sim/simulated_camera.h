// The simulated camera as the USB host sees it: the bridge's register file behind vendor requests
// 0 (write) and 1 (read), the two-wire bus it drives from register 6 (waveforms) and register 1
// (line bits), the chips fitted on that bus, the streaming interface's alternate settings, and
// injected faults.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/usb_camera_device.h"
#include "sim/two_wire_bus.h"

namespace sim {

// Bus addresses of the chips a camera can carry.
constexpr std::uint8_t kSaa7111Address = 0x48;
constexpr std::uint8_t kOv7620Address = 0x42;
constexpr std::uint8_t kSanyoAddress = 0x78;
constexpr std::uint8_t kHeiAddressA = 0x22;
constexpr std::uint8_t kHeiAddressB = 0x40;
constexpr std::uint8_t kTunerAddress = 0xC2;
constexpr std::uint8_t kTvAudioAddress = 0x88;

constexpr std::uint16_t kBridgeRegisterCount = 0x80;

enum class ImageSource { kNone, kSaa7111, kOv7620, kSanyo, kHei };

struct ControlTransferRecord {
    bool deviceToHost;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::vector<std::uint8_t> data;  // the data stage as sent or as returned
    NTSTATUS status;
};

class SimulatedCamera : public UsbCameraDevice {
  public:
    // tvChips adds the tuner and the TV audio chip (they sit beside the video decoder).
    explicit SimulatedCamera(ImageSource source, bool tvChips = false);
    ~SimulatedCamera() override;

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override;
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                    USHORT* maxPacketSize) override;
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override;

    // Model state, for set-up and inspection by tests (not USB traffic).
    std::uint16_t Register(std::uint16_t index) const { return registers_[index & 0x7F]; }
    void SetRegister(std::uint16_t index, std::uint16_t value);
    BusChip* Chip(std::uint8_t address);  // null when no such chip is fitted
    const TwoWireBus& Bus() const { return bus_; }

    const std::vector<ControlTransferRecord>& Transfers() const { return transfers_; }
    void ClearTransfers() { transfers_.clear(); }

    // Faults: the Nth control transfer from now fails (1 = the next; 0 = off), or every transfer
    // to one register. A failed transfer has no effect on the model.
    void FailNthTransfer(unsigned n);
    void FailRegister(std::uint16_t index) { failedRegisters_.push_back(index); }
    void ClearFaults();

    // Alternate settings the host has bandwidth for: bit a set grants setting a (2 to 16).
    void GrantAlternateSettings(std::uint32_t mask) { grantedSettings_ = mask; }
    unsigned AlternateSetting() const { return alternateSetting_; }

  private:
    bool Fails(std::uint16_t index);
    NTSTATUS Write(std::uint16_t index, std::uint16_t value, const std::uint8_t* data,
                   ULONG length);
    void PlayWaveform(std::uint64_t samples);
    void DriveLines();

    std::uint16_t registers_[kBridgeRegisterCount] = {};
    TwoWireBus bus_;
    std::vector<std::unique_ptr<BusChip>> chips_;
    // The waveform port holds the lines at its last sample; register 6 resets to all zeros.
    bool waveformData_ = false;
    bool waveformClock_ = false;

    std::vector<ControlTransferRecord> transfers_;
    unsigned failCountdown_ = 0;
    std::vector<std::uint16_t> failedRegisters_;

    std::uint32_t grantedSettings_ = 0x1FFFC;  // settings 2 to 16
    unsigned alternateSetting_ = 0;
};

}  // namespace sim

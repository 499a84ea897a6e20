// The camera's two-wire serial bus: open-drain clock and data lines shared by the bridge (the
// only master) and the chips behind it. Conditions and bits are decoded from the line levels, so
// a waveform that is wrong on the wire is wrong here too.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

// One chip on the bus: its 8-bit write address, a 256-byte register file and the bus protocol.
class BusChip {
  public:
    enum class Addressing {
        kSubAddress,  // the first byte of a write sets the register pointer (auto-increment)
        kDirect,      // every transaction starts at register 0 (tuner, audio chip)
    };

    BusChip(std::uint8_t address, Addressing addressing)
        : address_(address), addressing_(addressing) {}

    std::uint8_t Address() const { return address_; }
    std::uint8_t Register(std::uint8_t index) const { return registers_[index]; }
    const std::uint8_t* Registers() const { return registers_; }
    void SetRegister(std::uint8_t index, std::uint8_t value) { registers_[index] = value; }
    // Every register write received, in order: (register, value).
    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& Writes() const { return writes_; }
    // Times the chip acknowledged its own address.
    unsigned AddressAcknowledges() const { return addressAcks_; }

    // A slow chip: its acknowledge becomes visible only after this many samples of the data line.
    void SetAcknowledgeDelay(unsigned samples) { ackDelay_ = samples; }

    // Bus events, called by the bus.
    void OnStart();
    void OnStop();
    void OnClockRise(bool data);
    void OnClockFall();
    void OnDataSampled();
    bool PullsDataLow() const;

  private:
    enum class Phase { kIdle, kReceive, kTransmit };

    void ByteReceived();
    void LoadTransmitByte();

    std::uint8_t address_;
    Addressing addressing_;
    std::uint8_t registers_[256] = {};
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes_;
    unsigned addressAcks_ = 0;
    unsigned ackDelay_ = 0;

    Phase phase_ = Phase::kIdle;
    bool addressed_ = false;   // the address byte of this transaction matched
    bool reading_ = false;     // ... with the read bit set
    bool pointerSet_ = false;  // the sub-address of this write transaction arrived
    unsigned bits_ = 0;        // bits clocked in the current byte; 8 = in the acknowledge slot
    std::uint8_t shift_ = 0;
    std::uint8_t pointer_ = 0;
    bool acknowledging_ = false;
    unsigned ackSamples_ = 0;
    std::uint8_t transmitByte_ = 0;
    bool masterAcknowledged_ = false;
};

class TwoWireBus {
  public:
    void Attach(BusChip* chip) { chips_.push_back(chip); }

    // The master's outputs (true = released, high). When both lines change at once the data line
    // moves while the clock is low, as a bus master's timing keeps it.
    void Drive(bool data, bool clock);
    // The data line as the master reads it back; counts as one sample for slow acknowledges.
    bool SampleData();

    bool DataLevel() const;
    bool ClockLevel() const { return clock_; }

  private:
    void SetClock(bool level);
    void SetData(bool level);

    std::vector<BusChip*> chips_;
    bool data_ = true;
    bool clock_ = true;
};

}  // namespace sim

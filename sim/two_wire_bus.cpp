#include "sim/two_wire_bus.h"

namespace sim {

void BusChip::OnStart() {
    phase_ = Phase::kReceive;
    addressed_ = false;
    reading_ = false;
    pointerSet_ = false;
    bits_ = 0;
    shift_ = 0;
    acknowledging_ = false;
}

void BusChip::OnStop() {
    phase_ = Phase::kIdle;
    acknowledging_ = false;
}

void BusChip::OnClockRise(bool data) {
    if (phase_ == Phase::kReceive && bits_ < 8) {
        shift_ = static_cast<std::uint8_t>((shift_ << 1) | (data ? 1 : 0));
        ++bits_;
    } else if (phase_ == Phase::kTransmit && bits_ == 8) {
        masterAcknowledged_ = !data;
    }
}

void BusChip::OnClockFall() {
    if (phase_ == Phase::kReceive) {
        if (acknowledging_) {
            // End of the acknowledge clock: release the data line.
            acknowledging_ = false;
            bits_ = 0;
            shift_ = 0;
            if (reading_) {
                phase_ = Phase::kTransmit;
                LoadTransmitByte();
            }
        } else if (bits_ == 8) {
            ByteReceived();
        }
    } else if (phase_ == Phase::kTransmit) {
        if (bits_ < 8) {
            ++bits_;  // at 8 the line is released for the master's acknowledge
        } else if (masterAcknowledged_) {
            LoadTransmitByte();
        } else {
            phase_ = Phase::kIdle;  // not acknowledged: the master ends the read
        }
    }
}

void BusChip::OnDataSampled() {
    if (acknowledging_) {
        ++ackSamples_;
    }
}

bool BusChip::PullsDataLow() const {
    if (acknowledging_) {
        return ackSamples_ >= ackDelay_;
    }
    if (phase_ == Phase::kTransmit && bits_ < 8) {
        return ((transmitByte_ >> (7 - bits_)) & 1) == 0;
    }
    return false;
}

void BusChip::ByteReceived() {
    if (!addressed_) {
        if ((shift_ & 0xFE) != address_) {
            phase_ = Phase::kIdle;  // not ours: wait for the next start
            return;
        }
        addressed_ = true;
        reading_ = (shift_ & 1) != 0;
        ++addressAcks_;
        if (addressing_ == Addressing::kDirect) {
            pointer_ = 0;
        }
    } else if (addressing_ == Addressing::kSubAddress && !pointerSet_) {
        pointer_ = shift_;
        pointerSet_ = true;
    } else {
        registers_[pointer_] = shift_;
        writes_.emplace_back(pointer_, shift_);
        ++pointer_;
    }
    acknowledging_ = true;
    ackSamples_ = 0;
}

void BusChip::LoadTransmitByte() {
    transmitByte_ = registers_[pointer_];
    ++pointer_;
    bits_ = 0;
    masterAcknowledged_ = false;
}

bool TwoWireBus::DataLevel() const {
    if (!data_) {
        return false;
    }
    for (const BusChip* chip : chips_) {
        if (chip->PullsDataLow()) {
            return false;
        }
    }
    return true;
}

bool TwoWireBus::SampleData() {
    bool level = DataLevel();
    for (BusChip* chip : chips_) {
        chip->OnDataSampled();
    }
    return level;
}

void TwoWireBus::Drive(bool data, bool clock) {
    if (clock != clock_ && !clock) {
        SetClock(clock);
        SetData(data);
    } else {
        SetData(data);
        SetClock(clock);
    }
}

void TwoWireBus::SetClock(bool level) {
    if (level == clock_) {
        return;
    }
    clock_ = level;
    if (level) {
        bool data = DataLevel();
        for (BusChip* chip : chips_) {
            chip->OnClockRise(data);
        }
    } else {
        for (BusChip* chip : chips_) {
            chip->OnClockFall();
        }
    }
}

void TwoWireBus::SetData(bool level) {
    // With the clock low a data change is no condition, and an unchanged master output changes no
    // level: nothing to tell the chips (the common case, a bit set up between clock pulses).
    if (!clock_ || level == data_) {
        data_ = level;
        return;
    }
    bool before = DataLevel();
    data_ = level;
    bool after = DataLevel();
    // Only the master makes conditions: a chip's own pull never reads as a start or stop.
    if (before == after) {
        return;
    }
    for (BusChip* chip : chips_) {
        if (after) {
            chip->OnStop();
        } else {
            chip->OnStart();
        }
    }
}

}  // namespace sim

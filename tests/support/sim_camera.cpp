/*
 * Brings up a simulated camera under the driver and drives its streams as a client would. Open
 * picks a range, intersects it into a format and opens the stream; Run and StopFromRun then step
 * its state, and BridgeWrites shows which register writes reached the camera. Stream state and raw
 * frame length are read from the camera class's own stream records.
 */
#include "support/sim_camera.h"

#include <gtest/gtest.h>

#include "platform/kernel/registry.h"
#include "platform/ks/ks_video.h"

namespace testing_support {

const char* SourceName(sim::ImageSource source) {
    switch (source) {
        case sim::ImageSource::kSaa7111:
            return "saa7111";
        case sim::ImageSource::kOv7620:
            return "ov7620";
        case sim::ImageSource::kSanyo:
            return "sanyo";
        case sim::ImageSource::kHei:
            return "hei";
        case sim::ImageSource::kNone:
            break;
    }
    return "none";
}

SimCamera::FreshRegistry::FreshRegistry() {
    // registry_ is declared before harness_, so this takes effect before the driver loads and
    // initializes the device.
    registry::UseMemoryOnly();
}

// harness_ keeps using usb_, so usb_ must be declared before it: built first and destroyed last.
SimCamera::SimCamera(sim::ImageSource source, bool tvChips)
    : usb_(source, tvChips), harness_(&usb_) {}

sim::BusChip& SimCamera::Chip(std::uint8_t address) {
    sim::BusChip* chip = usb_.Chip(address);
    EXPECT_NE(chip, nullptr) << "no chip at " << int(address);
    // Lets a test carry on after the failed expectation. It is one static chip shared by such
    // calls, so its state persists between them.
    static sim::BusChip none(0, sim::BusChip::Addressing::kSubAddress);
    return chip != nullptr ? *chip : none;
}

HW_STREAM_OBJECT* SimCamera::Open(ULONG pin, const GUID& subtype, LONG width, LONG height) {
    const KS_DATARANGE_VIDEO* range = Device().FindVideoRange(pin, subtype, width, height);
    if (range == nullptr) {
        return nullptr;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    ULONG returned = 0;
    HW_STREAM_OBJECT* stream = nullptr;
    // OpenStream runs only if the intersection succeeded, since it takes the format filled in
    // there.
    if (!NT_SUCCESS(Device().IntersectDataRange(pin, range, sizeof(*range), &format, sizeof(format),
                                                &returned)) ||
        !NT_SUCCESS(Device().OpenStream(pin, &format, sizeof(format), &stream))) {
        return nullptr;
    }
    return stream;
}

NTSTATUS SimCamera::SetState(HW_STREAM_OBJECT* stream, KSSTATE state) {
    return Device().SetStreamState(stream, state);
}

KSSTATE SimCamera::State(HW_STREAM_OBJECT* stream) {
    const usbcamd::StreamRecord* record = harness_.Camera().FindStream(stream);
    // A stream with no record counts as stopped.
    return record != nullptr ? record->state : KSSTATE_STOP;
}

ULONG SimCamera::RawFrameLength(HW_STREAM_OBJECT* stream) {
    const usbcamd::StreamRecord* record = harness_.Camera().FindStream(stream);
    return record != nullptr ? record->rawFrameLength : 0;
}

void SimCamera::Run(HW_STREAM_OBJECT* stream) {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        // ASSERT_EQ returns from this helper only; the calling test goes on unless it checks for a
        // fatal failure itself.
        ASSERT_EQ(SetState(stream, state), STATUS_SUCCESS) << "to state " << state;
    }
}

void SimCamera::StopFromRun(HW_STREAM_OBJECT* stream) {
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_STOP}) {
        ASSERT_EQ(SetState(stream, state), STATUS_SUCCESS) << "to state " << state;
    }
}

std::vector<BridgeWrite> SimCamera::BridgeWrites() const {
    std::vector<BridgeWrite> writes;
    for (const sim::ControlTransferRecord& transfer : usb_.Transfers()) {
        // Reads, other requests and refused transfers are left out; the transfer's index is the
        // register and its value the data.
        if (!transfer.deviceToHost && transfer.request == 0 && NT_SUCCESS(transfer.status)) {
            writes.emplace_back(transfer.index, transfer.value);
        }
    }
    return writes;
}

}  // namespace testing_support

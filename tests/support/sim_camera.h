// A camera of one sensor kind on the simulated bridge, brought up through the stream class with
// an empty in-memory registry and a virtual clock, and driven as a kernel-streaming client drives
// it: formats from the pins' own ranges, stream states through stream requests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/kernel/clock.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace testing_support {

// The image source's name as pccam spells it (saa7111, ov7620, sanyo, hei), for test names.
const char* SourceName(sim::ImageSource source);

// A bridge register write as the camera saw it: (register, value).
using BridgeWrite = std::pair<std::uint16_t, std::uint16_t>;

class SimCamera {
  public:
    explicit SimCamera(sim::ImageSource source, bool tvChips = false);

    sim::SimulatedCamera& Usb() { return usb_; }
    StreamClassDevice& Device() { return harness_.Device(); }
    DeviceContext* Context() { return harness_.Context(); }
    sim::BusChip& Chip(std::uint8_t address);

    // Opens a pin with its own format of that subtype and size (found among the pin's ranges and
    // intersected); null when the pin offers none or the open fails.
    HW_STREAM_OBJECT* Open(ULONG pin, const GUID& subtype, LONG width, LONG height);
    NTSTATUS SetState(HW_STREAM_OBJECT* stream, KSSTATE state);
    KSSTATE State(HW_STREAM_OBJECT* stream);
    // The raw frame length the bandwidth allocation reported for the stream.
    ULONG RawFrameLength(HW_STREAM_OBJECT* stream);
    // Stop -> acquire -> pause -> run, and back; each asserts every step succeeded.
    void Run(HW_STREAM_OBJECT* stream);
    void StopFromRun(HW_STREAM_OBJECT* stream);

    // Bridge register writes since the transfers were last cleared, in order (a six-byte data
    // stage counts as a write of its first word).
    std::vector<BridgeWrite> BridgeWrites() const;

  private:
    struct FreshRegistry {
        FreshRegistry();
    };

    kclock::ScopedVirtualClock clock_;
    FreshRegistry registry_;
    sim::SimulatedCamera usb_;
    DriverHarness harness_;
};

}  // namespace testing_support

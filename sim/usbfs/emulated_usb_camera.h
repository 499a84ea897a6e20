// The simulated camera on Linux's usbfs interface, emulated with umockdev: a test bed device with
// the camera's descriptors and an ioctl handler that answers usbfs requests (capabilities, claim
// and release, set interface, and submit, reap and discard of control and isochronous URBs) from a
// sim::SimulatedCamera, one isochronous packet per millisecond of wall time. libusb then finds and
// drives it as it would the hardware.
//
// The process must run under umockdev's preload (umockdev-wrapper, or
// LD_PRELOAD=libumockdev-preload.so.0). The program that opens the device may be this process or
// one it starts with the same environment (umockdev's preload and $UMOCKDEV_DIR): every request's
// memory is read and written through umockdev's socket, and the handler answers on umockdev's
// own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/simulated_camera.h"

namespace sim {

// The emulation's own identifiers (pid.codes' test vendor and product): no real camera's.
constexpr std::uint16_t kEmulatedVendor = 0x1209;
constexpr std::uint16_t kEmulatedProduct = 0x0001;
constexpr unsigned kEmulatedBus = 1;
constexpr unsigned kEmulatedAddress = 5;

class EmulatedUsbCamera {
  public:
    explicit EmulatedUsbCamera(ImageSource source, bool tvChips = false);
    ~EmulatedUsbCamera();
    EmulatedUsbCamera(const EmulatedUsbCamera&) = delete;
    EmulatedUsbCamera& operator=(const EmulatedUsbCamera&) = delete;

    // Builds the test bed (which sets $UMOCKDEV_DIR for this process) and plugs the camera in;
    // false with a message when not under the preload or umockdev refuses.
    bool Start(std::string* error);
    static bool UnderPreload();

    // The camera behind the bus, for faults and inspection (its own lock guards it).
    SimulatedCamera& Camera();

    // usbfs-level faults: the next `count` isochronous URB submissions are refused (ENOMEM).
    void RefuseSubmits(unsigned count);
    // A wedged host: while held, a discarded URB is taken off the bus but never completes (is
    // never reaped); letting go completes those held, cancelled.
    void HoldDiscards(bool hold);
    // The camera is pulled out: URBs in flight end as the kernel ends them on a disconnect
    // (-ESHUTDOWN), every later request fails with ENODEV.
    void Unplug();

    struct Counters {
        std::uint64_t isoUrbs = 0;      // isochronous URBs completed
        std::uint64_t controlUrbs = 0;  // control URBs completed
        std::uint64_t discarded = 0;    // URBs the host cancelled
        std::uint64_t inFlight = 0;     // URBs submitted and not reaped
    };
    Counters Stats() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace sim

// A USB device that plays back one device's traffic from a capture: vendor reads answered with
// the recorded data and status, alternate settings with the recorded outcome, isochronous packets
// with their recorded lengths and statuses, in order. Every request the driver makes is checked
// against the next one recorded; the first that differs stops the device for good (every call
// after fails as an unplugged device does) and leaves a message naming both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/usb_camera_device.h"
#include "platform/usb/usb_capture_devices.h"

class UsbCaptureReplay : public UsbCameraDevice {
  public:
    // `text` is FILE or FILE#BUS-ADDRESS. Bus time follows the recording's packets; with
    // `realtime` reads are paced to the recorded times. Null with a message.
    static std::unique_ptr<UsbCaptureReplay> Open(const std::string& text, bool realtime,
                                                  std::string* error);
    // The same from a capture already read.
    static std::unique_ptr<UsbCaptureReplay> Play(const usb_capture::Capture& capture,
                                                  const usb_capture::ReplaySelector& selector,
                                                  bool realtime, std::string* error);

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override;
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                    USHORT* maxPacketSize) override;
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override;
    // Only a paced replay whose packets have run out waits: the bus has gone quiet.
    void WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) override;
    void WakeWaiters() override;

    // Why the replay stopped (a request that differs, the recording run out); empty while it
    // follows the recording. A paced replay reads on while nobody asks for frames, so there the
    // end of the packets only quiets the bus; the message still tells a frame read that waits
    // in vain why.
    std::string Failure() const;
    // The replay stopped at a request of the driver's that the recording does not have there (as
    // opposed to a recording that ran out or is damaged).
    bool Diverged() const;
    const usb_capture::CaptureDevice& Device() const { return device_; }
    // What the recording says of itself (present only in ours).
    const usb_capture::Recording& Recording() const { return recording_; }

  private:
    struct Control {
        std::uint8_t setup[8];
        std::vector<std::uint8_t> sent;      // the data stage of a request to the device
        std::vector<std::uint8_t> received;  // the data a request from the device got
        std::int32_t status = 0;
        std::size_t record = 0;  // the submission's record number in the file, from 1
        std::size_t number = 0;  // the transfer's number among the device's requests, from 1
        USHORT packetSize = 0;   // for SET_INTERFACE: the setting's packet size
    };
    struct Packet {
        std::size_t offset = 0;  // into bytes_
        std::uint32_t length = 0;
        LONG status = 0;
        NTSTATUS transferStatus = STATUS_SUCCESS;  // a transfer that failed as a whole
        std::int64_t microseconds = 0;  // when it arrived: the recorded time from the first
                                        // packet's, pauses shortened (see Play)
        std::size_t segment = 0;        // SET_INTERFACE requests before it
        std::size_t record = 0;
    };

    UsbCaptureReplay() = default;
    NTSTATUS Check(const std::uint8_t setup[8], const std::uint8_t* sent, const Control** step);
    NTSTATUS Stop(const std::string& message);

    usb_capture::CaptureDevice device_;
    usb_capture::Recording recording_;
    std::string path_;
    std::string damage_;
    bool realtime_ = false;
    std::vector<Control> controls_;
    std::vector<Packet> packets_;
    std::vector<std::uint8_t> bytes_;

    mutable std::mutex mutex_;
    std::size_t nextControl_ = 0;
    std::size_t nextPacket_ = 0;
    std::size_t segment_ = 0;
    std::string failure_;
    bool diverged_ = false;
    std::string exhausted_;  // a paced replay's packets ran out
    // When an unpaced replay's packets for the stream ran out (while the driver still asks).
    std::optional<std::chrono::steady_clock::time_point> exhaustedSince_;
    std::condition_variable woken_;
    bool wake_ = false;
    bool pacing_ = false;
    std::chrono::steady_clock::time_point wallAtFirst_;
    std::int64_t firstMicroseconds_ = 0;
};

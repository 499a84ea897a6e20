// A USB device that passes everything to another and records it as usbmon would see it on Linux:
// a submission and a completion event for every transfer (vendor requests and SET_INTERFACE on
// the default pipe with their setup bytes; isochronous reads with their packet descriptors),
// written to a link type 220 pcapng file that Wireshark and tshark read, whose section header
// describes the recording (what a replay needs besides the traffic: see usb_capture::Recording).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/usb_camera_device.h"
#include "platform/usb/usb_capture_file.h"

class UsbCaptureRecorder : public UsbCameraDevice {
  public:
    // Where the device sits, as the capture names it.
    struct Place {
        std::uint16_t bus = 1;
        std::uint8_t address = 1;
        std::uint8_t streamingEndpoint = 0x81;
    };

    // Records `inner` (which must outlive the recorder) into `path`; null with a message when the
    // file cannot be made.
    static std::unique_ptr<UsbCaptureRecorder> Open(UsbCameraDevice* inner, const std::string& path,
                                                    const Place& place, std::string* error);
    // The same in the given file format (plain pcap carries no description).
    static std::unique_ptr<UsbCaptureRecorder> Open(UsbCameraDevice* inner, const std::string& path,
                                                    const Place& place,
                                                    usb_capture::FileFormat format,
                                                    std::string* error);
    ~UsbCaptureRecorder() override;

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override;
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                    USHORT* maxPacketSize) override;
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override;
    void WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) override {
        inner_->WaitForPackets(timeoutMilliseconds, stop);
    }
    void WakeWaiters() override { inner_->WakeWaiters(); }

    // Describes the recording in the file's header, which is written then with the traffic so
    // far (until then it waits in memory); only the first call counts. A recording never
    // described gets a header without a description when it finishes.
    void Describe(const usb_capture::Recording& recording) { writer_.Describe(recording); }
    // Closes the file; false with a message when it could not be written whole.
    bool Finish(std::string* error);

  private:
    UsbCaptureRecorder(UsbCameraDevice* inner, const Place& place);
    // Microseconds of bus time since the recording began.
    std::uint64_t BusMicroseconds();
    usbmon::Event NewEvent(std::uint64_t id, char type, std::uint8_t transferType,
                           std::uint8_t endpoint, std::uint64_t busMicroseconds) const;
    NTSTATUS RecordControl(const std::uint8_t setup[8], void* data, ULONG* length,
                           const std::function<NTSTATUS()>& transfer);

    UsbCameraDevice* inner_;
    Place place_;
    usb_capture::Writer writer_;
    std::mutex mutex_;  // the clock and the ids
    std::uint64_t nextId_ = 1;
    std::uint64_t busPackets_ = 0;
    std::uint64_t waitedMicroseconds_ = 0;
    std::uint64_t lastWaited_ = 0;
    std::chrono::steady_clock::time_point wallStart_;
    std::int64_t epochMicroseconds_ = 0;  // the wall-clock time the recording began
    USHORT packetSize_ = 0;               // of the selected alternate setting
};

// The camera on a real USB bus, through libusb-1.0 on Linux's usbfs: vendor requests on the
// default pipe, alternate settings of interface 0, and isochronous IN packets streamed by several
// transfers in flight whose completed packets wait, in order, in a bounded queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/usb_camera_device.h"
#include "platform/usb/usb_device_selector.h"
#include "platform/usb/usb_status_codes.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

// USBD statuses the camera class sees on packets that arrived damaged.
constexpr LONG kUsbdStatusCrc = usb_status::kPacketCrc;
constexpr LONG kUsbdStatusDataOverrun = usb_status::kPacketDataOverrun;
constexpr LONG kUsbdStatusDeviceNotResponding = usb_status::kPacketDeviceNotResponding;
// Where the full queue dropped packets.
constexpr LONG kUsbdStatusBufferOverrun = usb_status::kPacketBufferOverrun;

class LibusbCameraDevice : public UsbCameraDevice {
  public:
    struct Options {
        unsigned transfers = 4;            // isochronous transfers in flight
        unsigned packetsPerTransfer = 32;  // one a millisecond
        unsigned queuePackets = 2048;      // completed packets kept for reads, at most
        unsigned controlTimeoutMs = 1000;  // a vendor request's data stage and status
        unsigned cancelWaitMs = 2000;      // a stop waits this long for cancelled transfers
    };

    // Opens the device the selector names, claims interface 0 (taking it from a kernel driver,
    // given back on close) and reads each alternate setting's packet size. Null with a message
    // that names the fix when the device is missing, not ours to open, or held.
    static std::unique_ptr<LibusbCameraDevice> Open(const UsbDeviceSelector& selector,
                                                    std::string* error);
    static std::unique_ptr<LibusbCameraDevice> Open(const UsbDeviceSelector& selector,
                                                    const Options& options, std::string* error);
    ~LibusbCameraDevice() override;
    LibusbCameraDevice(const LibusbCameraDevice&) = delete;
    LibusbCameraDevice& operator=(const LibusbCameraDevice&) = delete;

    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override;
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                    USHORT* maxPacketSize) override;
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override;
    // A read gives what has arrived, possibly nothing; the reader waits here for more.
    void WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) override;
    void WakeWaiters() override;

    struct Counters {
        std::uint64_t packets = 0;         // completed packets queued
        std::uint64_t droppedPackets = 0;  // completed packets the full queue could not take
        std::uint64_t refusedSubmits = 0;  // transfers the host would not take (tried again)
        std::uint64_t transfersCompleted = 0;
        std::uint64_t readCpuNs = 0;  // processor time spent in ReadIsochronousPackets
        // Processor time of the transfer callbacks up to their resubmission (queueing packets,
        // waking readers): the event thread's share that is this device's own rather than
        // libusb's or the host controller's (the submit itself is theirs).
        std::uint64_t callbackCpuNs = 0;
    };
    Counters Stats() const;
    bool Gone() const { return gone_; }
    // A stop whose cancelled transfers the host did not give back in time: the device is
    // unusable (every call fails as unplugged) and its transfers are never freed.
    bool Failed() const { return failed_; }
    // Names this camera on its port, as the system's device instances do: "VID_vvvv&PID_pppp",
    // a backslash, then the bus and port numbers ("1-4.2"). Its settings are kept by this name.
    const std::string& InstanceId() const { return instanceId_; }
    // Processor time of the event thread (libusb's event handling and the transfer callbacks).
    std::uint64_t EventThreadCpuNs() const;
    // The packet size of an alternate setting, from its own isochronous IN endpoint descriptor.
    USHORT PacketSizeOf(unsigned alternateSetting) const;
    // When the last packet of the most recent read was reaped (steady clock), for latency
    // measurements.
    std::uint64_t LastReadReapedNs() const { return lastReadReapedNs_; }

  private:
    struct Packet {
        std::uint32_t length;
        LONG status;
        std::uint64_t reapedNs;
    };
    struct Transfer {
        LibusbCameraDevice* owner;
        libusb_transfer* transfer;
        std::vector<std::uint8_t> buffer;
        bool inFlight;
    };

    LibusbCameraDevice() = default;
    static void TransferDone(libusb_transfer* transfer);
    void OnTransferDone(Transfer* slot);
    bool StartStreaming(std::unique_lock<std::mutex>& lock);
    void StopStreaming(std::unique_lock<std::mutex>& lock);
    void SubmitIdleTransfers();
    void MarkGone();
    void EventLoop();

    Options options_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    std::string instanceId_;
    std::vector<USHORT> packetSizes_;      // by alternate setting
    std::vector<std::uint8_t> endpoints_;  // its isochronous IN endpoint
    std::thread eventThread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> gone_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    unsigned alternateSetting_ = 0;
    unsigned packetSize_ = 0;
    bool streaming_ = false;
    bool stopping_ = false;
    bool wake_ = false;  // WakeWaiters called since the last wait
    bool gap_ = false;   // the full queue dropped packets since its last one
    std::chrono::milliseconds cancelWait_{2000};
    std::atomic<bool> failed_{false};
    std::vector<std::unique_ptr<Transfer>> transfers_;
    unsigned inFlight_ = 0;
    // The queue: a ring of queuePackets slots of packetSize_ bytes each.
    std::vector<std::uint8_t> queueData_;
    std::vector<Packet> queuePackets_;
    std::size_t queueHead_ = 0;
    std::size_t queueCount_ = 0;
    Counters counters_;
    std::atomic<std::uint64_t> lastReadReapedNs_{0};
};

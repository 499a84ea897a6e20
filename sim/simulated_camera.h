// The simulated camera as the USB host sees it: the bridge's register file behind vendor requests
// 0 (write) and 1 (read), the two-wire bus it drives from register 6 (waveforms) and register 1
// (line bits), the chips fitted on that bus, the streaming interface's alternate settings with
// the frames it streams while capture is on, and injected faults.
//
// Every USB entry point and model accessor takes one lock, so a pipeline thread may read packets
// while other threads make control transfers. References handed out (Transfers, Chip, Bus) are
// for tests that inspect the model while nothing else runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usb_camera_device.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/scene_source.h"
#include "sim/two_wire_bus.h"

namespace sim {

struct CaptureFormat;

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

// The status of a packet that arrived damaged (its data is lost).
constexpr LONG kUsbdStatusCrcError = static_cast<LONG>(0xC0000001);

// A frame starts at most every this many milliseconds of bus time (about 30 frames a second);
// a frame that needs more packets starts the next one after a single empty packet.
constexpr unsigned kFrameIntervalMs = 33;

enum class StallKind {
    kEmptyPackets,  // the bridge sends empty packets; the frame in progress waits
    kNoPackets,     // reads deliver no packets at all while the stall's bus time passes
};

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
    std::uint16_t Register(std::uint16_t index) const;
    void SetRegister(std::uint16_t index, std::uint16_t value);
    BusChip* Chip(std::uint8_t address);  // null when no such chip is fitted
    const TwoWireBus& Bus() const { return bus_; }

    const std::vector<ControlTransferRecord>& Transfers() const { return transfers_; }
    void ClearTransfers();
    // Whether control transfers are logged (they are unless turned off). A camera that serves a
    // program for hours (the live view, the V4L2 layer) and whose log nobody reads turns it off:
    // the log would otherwise grow with every stream start and control change.
    void LogTransfers(bool log);

    // Faults: the Nth control transfer from now fails (1 = the next; 0 = off), or every transfer
    // to one register. A failed transfer has no effect on the model.
    void FailNthTransfer(unsigned n);
    void FailRegister(std::uint16_t index);
    // Packet faults count packets that carry frame data, from the next one on. A failed packet
    // has status kUsbdStatusCrcError and length 0; a dropped one arrives empty with success; a
    // corrupted one has some of its bytes changed (never its first two, so that no false frame
    // start appears).
    void FailPackets(unsigned count);
    void DropPackets(unsigned count);
    void CorruptPackets(unsigned count);
    // For the next `milliseconds` of bus time the stream stalls.
    void StallStream(unsigned milliseconds, StallKind kind = StallKind::kEmptyPackets);
    // The camera is gone: every transfer, selection and read fails from now on.
    void Unplug();
    // Clears the transfer and packet faults and any stall (an unplugged camera stays unplugged).
    void ClearFaults();

    // Alternate settings the host has bandwidth for: bit a set grants setting a (2 to 16).
    void GrantAlternateSettings(std::uint32_t mask);
    // Grants the settings whose packets fit in `bytesPerMillisecond` (one packet a millisecond).
    void GrantBandwidth(unsigned bytesPerMillisecond);
    unsigned AlternateSetting() const;

    // The scene: the moving test scene (the default), or a PNG, JPEG or YUV4MPEG2 file (its
    // frames in turn), scaled to what the sensor captures. False with *error set when the file
    // cannot be used; the scene is then unchanged.
    bool SetSource(const std::string& path, std::string* error = nullptr);
    void UseTestScene();
    // The scene stands still: every frame shows its first picture. A still scene (this, or a
    // file of one picture) is encoded once for each capture set-up (geometry, tables, the
    // source's picture controls; the last few are kept) and sent again whenever that set-up
    // comes back, as a real still scene would give the same frame; harnesses that stream many
    // frames rely on it for their speed.
    void FreezeScene();

    // Bus time: milliseconds of packets sent. Virtual by default (reads return at once); in real
    // time a read returns when the wall clock has caught up with its last packet.
    void SetRealtime(bool realtime);
    std::uint64_t BusTimeMs() const;
    // Frames started since the camera was made (also the scene's frame number of the next one).
    std::uint64_t FramesStarted() const;
    // The tables the encoder takes from registers 0x40 to 0x7F at the next frame.
    EncoderTables QuantizationTables() const;

  private:
    void NextPacket(std::uint8_t* data, unsigned size, USBD_ISO_PACKET_DESCRIPTOR* packet);
    void StartFrame();
    // What a frame of a still scene is made from, as bytes: the geometry, the tables and the
    // source's picture-control registers.
    std::vector<std::uint8_t> StillFrameKey(const CaptureFormat& format, const BusChip* chip) const;
    bool Capturing() const;
    BusChip* ControlChip();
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

    mutable std::mutex mutex_;
    ImageSource source_;
    std::vector<ControlTransferRecord> transfers_;
    bool logTransfers_ = true;
    unsigned failCountdown_ = 0;
    std::vector<std::uint16_t> failedRegisters_;

    std::uint32_t grantedSettings_ = 0x1FFFC;  // settings 2 to 16
    unsigned alternateSetting_ = 0;
    bool unplugged_ = false;

    // The stream.
    SceneSource scene_;
    bool frozen_ = false;
    // Frames of the still scene for the last few set-ups (a harness switches between sizes and
    // formats), the most recent first.
    struct StillFrame {
        std::vector<std::uint8_t> key;  // what it was made from
        std::vector<std::uint8_t> bytes;
    };
    static constexpr std::size_t kStillFramesKept = 16;
    std::vector<StillFrame> stillFrames_;
    std::vector<std::uint8_t> frame_;  // the frame being sent; empty between frames
    std::size_t sent_ = 0;
    std::uint64_t busTime_ = 0;
    std::uint64_t nextFrameAt_ = 0;
    std::uint64_t framesStarted_ = 0;
    unsigned failPackets_ = 0;
    unsigned dropPackets_ = 0;
    unsigned corruptPackets_ = 0;
    unsigned stallMs_ = 0;
    StallKind stallKind_ = StallKind::kEmptyPackets;
    bool realtime_ = false;
    std::chrono::steady_clock::time_point wallAtBusZero_;
};

}  // namespace sim

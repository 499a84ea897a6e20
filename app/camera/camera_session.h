// One simulated camera brought up through the stream class, used as a kernel-streaming client
// uses a camera: a pin opened with one of its own formats (found by intersection), stream states
// set step by step, frames read through read requests, properties through property requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/camera/pin_format.h"
#include "app/camera/sensors.h"
#include "app/files/frame_files.h"
#include "driver/device_context.h"
#include "platform/ks/stream_class_device.h"
#include "platform/usb/usb_capture_recorder.h"
#include "platform/usb/usb_capture_replay.h"
#include "sim/simulated_camera.h"

class CameraSession {
  public:
    struct Settings {
        // Settings persist in the registry file (else an empty registry in memory).
        bool persistent = true;
        // Bus time paced at one packet a millisecond (else virtual: no waiting).
        bool realtime = false;
        // The settings file's lock held from the load to the session's end, for a short
        // load-change-save that must not lose another process's values (pccam set).
        bool exclusive = false;
        // A camera on the USB bus, by the selector written after "usb:" (else the simulated
        // camera with the sensor given).
        std::string usbDevice;
        // A capture played back, as written after "replay:" (FILE or FILE#BUS-ADDRESS).
        std::string replay;
        // A usbmon capture file to record the camera's traffic into (none when empty).
        std::string recordUsb;
    };

    CameraSession() = default;
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // Loads the driver and brings up a camera fitted with the sensor; false with a message.
    bool Open(const SensorChoice& sensor, const Settings& settings, std::string* error);

    // Opens the pin with its own format of that kind and size; false with a message.
    bool OpenPin(ULONG pin, frame_files::Format format, int width, int height, std::string* error);
    // Moves the open pin's stream to `state` through the states between; false with a message.
    bool SetState(KSSTATE state, std::string* error);
    KSSTATE State() const { return state_; }
    // Closes the open pin (stopping it first).
    void ClosePin();

    // One frame read into `frame` (resized to the bytes the driver returned). The status of the
    // read; *info receives the frame's numbers when it completed. When no frame comes in time the
    // stream must leave the run state to cancel the read: `pause`, when given, does that (under
    // whatever lock its caller changes states with), else the read pauses the stream itself;
    // either way the read returns STATUS_IO_TIMEOUT.
    struct FrameInfo {
        LONGLONG presentationTime;  // 100-ns units of bus time
        LONGLONG duration;
        LONGLONG pictureNumber;
        LONGLONG dropCount;
    };
    NTSTATUS ReadFrame(std::vector<std::uint8_t>* frame, FrameInfo* info,
                       const std::function<void()>& pause = {});

    // The buffer a frame of the open pin's format needs.
    ULONG FrameBufferSize() const { return frameBufferSize_; }
    // Frames a second the open format's frame interval names (what a file's header announces).
    int NominalFps() const { return nominalFps_; }
    ULONG RawFrameLength() const;

    StreamClassDevice* Device() const { return device_.get(); }
    // The simulated camera's model; null when the camera is a USB device (--device usb:...).
    sim::SimulatedCamera* Camera() const { return camera_.get(); }
    UsbCameraDevice* Usb() const { return usb_.get(); }
    // Why a replayed capture stopped the run (a request the recording does not have, or the end
    // of its packets); empty otherwise.
    std::string DeviceFailure() const;
    // Closes the pin and the recording (--record-usb); false with a message when the recording
    // was not written whole.
    bool FinishRecording(std::string* error);
    DeviceContext* Context() const;
    // The image source the driver detected (on a USB camera or in a capture it need not be the
    // one the command was given); null before Open.
    const SensorChoice* DetectedSensor() const;
    HW_STREAM_OBJECT* Stream() const { return stream_; }

  private:
    // Puts the replay's reason in place of a bare status, when there is one.
    void Explain(std::string* error) const;
    // Writes the recording's description (--record-usb) with what is known by now.
    void DescribeRecording();

    std::unique_ptr<sim::SimulatedCamera> camera_;
    std::unique_ptr<UsbCameraDevice> usb_;  // what the camera class drives (camera_ or hardware)
    UsbCaptureReplay* replay_ = nullptr;    // usb_, when it plays a capture
    std::unique_ptr<UsbCaptureRecorder> recorder_;  // between the camera class and usb
    std::unique_ptr<StreamClassDevice> device_;
    HW_STREAM_OBJECT* stream_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    ULONG frameBufferSize_ = 0;
    int nominalFps_ = 30;
    bool persistent_ = false;
    // A replay of a recording of ours: its settings are the registry, in memory.
    bool replayCarriesSettings_ = false;
    usb_capture::Recording recording_;  // what --record-usb's file says of itself
};

using pin_format::SubtypeOf;
// Describes a status for a message: "device not connected (0xC000009D)".
std::string StatusText(NTSTATUS status);

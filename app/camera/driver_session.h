// One camera brought up through the driver on the simulated camera, set up for one format at a
// time, so that frames can be taken through the driver's own raw-frame path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/camera/sensors.h"
#include "app/camera/simd_mode.h"
#include "app/files/frame_files.h"
#include "driver/device_context.h"
#include "platform/ks/stream_class_device.h"
#include "sim/simulated_camera.h"

class DriverSession {
  public:
    DriverSession() = default;
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Loads the driver and initializes a device on a simulated camera fitted with the sensor.
    // On failure returns false with a message in *error.
    bool Open(const SensorChoice& sensor, SimdMode simd, std::string* error);

    // Sets the device up for a format through the stream-class requests, as an application
    // does: the capture pin opened with the format and its stream taken to pause, so that the
    // driver's own bandwidth allocation prepares it; then the quality row chosen through the
    // compression quality property.
    bool Configure(frame_files::Format format, int width, int height, unsigned qualityIndex,
                   std::string* error);

    // Raw frame buffer length the driver reports for the configured format (at the largest
    // isochronous packet size), and the application buffer the format needs for a frame of
    // `frameLength` camera bytes.
    ULONG RawFrameLength() const { return rawFrameLength_; }
    ULONG OutputBufferLength(ULONG frameLength) const;

    // Takes one camera frame through the raw-frame callback; returns the bytes the driver
    // returned to the application (empty when it returned none).
    std::vector<std::uint8_t> ProcessFrame(const std::vector<std::uint8_t>& frame);
    // The same into a buffer the session keeps, allocating and clearing nothing per frame; the
    // bytes returned (*length of them) stay valid until the next call.
    const std::uint8_t* ProcessFrameKept(const std::vector<std::uint8_t>& frame, size_t* length);

    DeviceContext* Context() const { return session_.Context(); }
    StreamClassDevice* Device() const { return session_.Device(); }
    sim::SimulatedCamera* Camera() const { return session_.Camera(); }

  private:
    CameraSession session_;
    bool configured_ = false;
    bool forcedSimd_ = false;
    ULONG rawFrameLength_ = 0;
    std::vector<std::uint8_t> raw_;
    size_t rawDirty_ = 0;  // raw_ is zero from here on
    std::vector<std::uint8_t> output_;
    std::vector<std::uint8_t> frameContext_;
};

// A device with its JPEG decoder set up for a quality, and camera-style frames to feed it.
#pragma once

#include <cstdint>
#include <vector>

#include "jpeg/jpeg_decoder.h"
#include "sim/camera_jpeg_encoder.h"
#include "support/driver_harness.h"

namespace testing_support {

class DecoderDevice {
  public:
    explicit DecoderDevice(ULONG qualityIndex = 0, UsbCameraDevice* usb = nullptr);
    ~DecoderDevice();

    DeviceContext* Context() { return harness_.Context(); }
    JpegDecoder* Decoder() { return harness_.Context()->decoder; }

    // Decodes into a buffer of `bufferSize` bytes (0: 640x480 4:2:2, the largest the camera
    // needs). Result as DecodeJpegFrame's; `planes` gets the buffer's first totalBytes bytes.
    ULONG Decode(const std::vector<std::uint8_t>& frame,
                 std::vector<std::uint8_t>* planes = nullptr, ULONG bufferSize = 0,
                 ULONG* totalBytes = nullptr);

  private:
    DriverHarness harness_;
};

// A camera frame of the picture (no tables in the stream).
std::vector<std::uint8_t> CameraFrame(const sim::Picture& picture, ULONG qualityIndex,
                                      unsigned restartInterval = 0);
// The same frame completed with the row's DQT segments and the DHT block after its SOI, as the
// pass-through completes it: a stream any decoder reads.
std::vector<std::uint8_t> CompleteFrame(const std::vector<std::uint8_t>& frame, ULONG qualityIndex);

// A picture of smooth shapes, soft shading and noise, closer to a camera's view than test bars.
sim::Picture MakeNaturalPicture(int width, int height, unsigned seed = 1);

}  // namespace testing_support

// A device set up for one uncompressed format as a bandwidth allocation leaves it, with decoded
// planes to convert: for the converter tests and benchmarks.
#pragma once

#include <vector>

#include "driver/device_context.h"

namespace testing_support {

struct ConvertFormat {
    ULONG compression;  // 0 (RGB), FOURCC_I420 or FOURCC_YUY2
    ULONG bitCount;     // 16 or 24 for RGB
    ULONG sensorKind;
    ULONG width;
    ULONG height;
};

class ConvertDevice {
  public:
    ConvertDevice() = default;
    ~ConvertDevice();
    ConvertDevice(const ConvertDevice&) = delete;
    ConvertDevice& operator=(const ConvertDevice&) = delete;

    // Records the format, the chroma form, the geometry and the inserted rows, builds the colour
    // tables of an RGB format, and sizes the decode buffer (one field for the video decoder at
    // 640x480), the raw frame buffer and the frame buffer.
    void Setup(const ConvertFormat& format);

    // Fills the decoded planes with reproducible noise over the whole 0..255 range.
    void FillRandom(unsigned seed);
    // Fills every sample of the decoded planes with one triple.
    void FillUniform(UCHAR y, UCHAR u, UCHAR v);

    // Converts the decoded planes into frame() (its full length offered), returning the count.
    ULONG Convert();

    DeviceContext& device() { return device_; }
    SensorInfo& sensor() { return sensor_; }
    std::vector<UCHAR>& decoded() { return decoded_; }
    std::vector<UCHAR>& raw() { return raw_; }
    std::vector<UCHAR>& frame() { return frame_; }
    // Rows of the decoded luma plane (240 for the video decoder's 640x480 field).
    ULONG decodedRows() const { return decodedRows_; }
    // Bytes of the converted frame.
    ULONG frameBytes() const { return frameBytes_; }

  private:
    void FreeTables();

    DeviceContext device_{};
    SensorInfo sensor_{};
    std::vector<UCHAR> decoded_;
    std::vector<UCHAR> raw_;
    std::vector<UCHAR> frame_;
    ULONG decodedRows_ = 0;
    ULONG frameBytes_ = 0;
};

}  // namespace testing_support

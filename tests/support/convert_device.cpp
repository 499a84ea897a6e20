/*
 * Builds by hand the device state that converting a decoded frame needs, and holds the buffers it
 * reads and writes. Setup must come first: it fills in device_ and sizes the buffers, then
 * FillRandom or FillUniform writes the decoded planes and Convert turns them into frame_. device_
 * keeps raw pointers to sensor_ and into decoded_, so the decoded vector must not be reallocated
 * between Setup and Convert.
 */
#include "support/convert_device.h"

#include <algorithm>
#include <random>

#include "capture/frame_geometry.h"
#include "convert/color_tables.h"
#include "convert/converter_rows.h"
#include "frames/decoded_output.h"
#include "platform/ks/ks_video.h"

namespace testing_support {

namespace {

constexpr ULONG kCaptureControlBase[5] = {0x0000, 0x30A8, 0x30A0, 0x00A0, 0x12B8};

}  // namespace

ConvertDevice::~ConvertDevice() {
    FreeTables();
}

void ConvertDevice::FreeTables() {
    FreeRgb555Table(&device_);
    FreeRgb24Tables(&device_);
}

void ConvertDevice::Setup(const ConvertFormat& format) {
    // The tables go first, because clearing device_ would lose what the free functions need to
    // find them.
    FreeTables();
    device_ = DeviceContext{};
    InitializeDeviceState(&device_);
    sensor_.kind = format.sensorKind;
    sensor_.fullFrames = format.sensorKind == SensorKindSaa7111 ? 0 : 1;
    sensor_.uprightRows = format.sensorKind == SensorKindSanyo ? 1 : 0;
    sensor_.captureControl = kCaptureControlBase[format.sensorKind <= 4 ? format.sensorKind : 0];
    device_.sensorInfo = &sensor_;
    device_.width = format.width;
    device_.height = format.height;
    device_.compression = format.compression;
    device_.bitCount = format.bitCount;
    device_.compressionControl = 0x0013;
    const bool yuv420 = format.width > 160;
    // Bit 1 is set in both cases and bit 0 follows the chroma form: base 0x30A8 becomes 0x30AB
    // above 160 pixels wide and 0x30AA otherwise.
    device_.captureControl =
        static_cast<USHORT>((sensor_.captureControl & ~1u) | 2u | (yuv420 ? 1u : 0u));
    // Doubled so that I420's one and a half bytes stay an integer: 320x240 gives 320 * 240 * 3 / 2
    // = 115200 bytes.
    ULONG bytesPerPixelTimes2 = 3;
    if (format.compression == 0) {
        bytesPerPixelTimes2 = format.bitCount / 4;
        if (format.bitCount == 16) {
            BuildRgb555Table(&device_);
        } else if (format.bitCount == 24) {
            BuildRgb24Tables(&device_);
        }
    } else if (format.compression == FOURCC_YUY2) {
        bytesPerPixelTimes2 = 4;
    }
    frameBytes_ = format.width * format.height * bytesPerPixelTimes2 / 2;
    device_.imageSize = frameBytes_;
    ComputeFrameGeometry(&device_);
    FillInsertedRowFlags(&device_);
    SelectConverterRows(&device_);
    decodedRows_ = CapturePixelCount(&device_) / format.width;
    const ULONG pixels = format.width * decodedRows_;
    decoded_.assign(yuv420 ? pixels * 3 / 2 : pixels * 2, 0);
    device_.decodeBuffer = decoded_.data();
    device_.decodeBufferSize = static_cast<ULONG>(decoded_.size());
    raw_.assign(std::max<size_t>(614400, format.width * format.height * 2), 0);
    frame_.assign(frameBytes_, 0);
}

void ConvertDevice::FillRandom(unsigned seed) {
    std::mt19937 random(seed);
    for (UCHAR& sample : decoded_) {
        sample = static_cast<UCHAR>(random());
    }
}

void ConvertDevice::FillUniform(UCHAR y, UCHAR u, UCHAR v) {
    // What follows the luma splits evenly into U and V, which serves both chroma forms: a quarter
    // of the luma size each in 4:2:0, half in 4:2:2.
    const size_t luma = static_cast<size_t>(device_.width) * decodedRows_;
    const size_t chroma = (decoded_.size() - luma) / 2;
    std::fill(decoded_.begin(), decoded_.begin() + luma, y);
    std::fill(decoded_.begin() + luma, decoded_.begin() + luma + chroma, u);
    std::fill(decoded_.begin() + luma + chroma, decoded_.end(), v);
}

ULONG ConvertDevice::Convert() {
    return ConvertDecodedFrame(&device_, raw_.data(), static_cast<ULONG>(raw_.size()),
                               frame_.data(), static_cast<ULONG>(frame_.size()));
}

}  // namespace testing_support

/*
 * Runs the driver inside this process against a simulated camera and passes whole raw frames
 * through its conversion. Open loads the driver and creates camera and device, Configure prepares
 * a format and sizes the buffers, and ProcessFrame or ProcessFrameKept converts frames after that,
 * in this order. The raw frame, frame context and output buffers are kept from one frame to the
 * next, which spares work but means that a pointer from ProcessFrameKept holds only until the next
 * call or the end of the session.
 */
#include "app/driver_session.h"

#include <algorithm>
#include <cstring>

#include "capture/capture_format.h"
#include "convert/frame_preparation.h"
#include "driver/driver_entry.h"
#include "frames/frame_callbacks.h"
#include "frames/jpeg_table_data.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/kernel/cpu_features.h"
#include "sim/iso_packetizer.h"

namespace {

// Each entry ties the name the user types to the kind the driver has to detect and the source the
// simulated camera plays.
constexpr SensorChoice kSensors[] = {
    {"saa7111", SensorKindSaa7111, sim::ImageSource::kSaa7111},
    {"ov7620", SensorKindOv7620, sim::ImageSource::kOv7620},
    {"sanyo", SensorKindSanyo, sim::ImageSource::kSanyo},
    {"hei", SensorKindHei, sim::ImageSource::kHei},
};

// The largest isochronous packet: what the driver's bandwidth choice gets from a host with room.
constexpr ULONG kPacketSize = sim::PacketSizeOfAlternateSetting(2);
// 640-wide decoded formats use the raw frame as scratch for a whole 4:2:0 frame.
constexpr ULONG kScratchRawSize = 614400;

// Sizes are counted per two pixels because the 12-bit formats take one and a half bytes a pixel.
// I420 at 320x240 gives 76800 * 3 / 2 = 115200 bytes.
struct FormatBits {
    frame_files::Format format;
    ULONG compression;
    USHORT bitCount;
    ULONG bytesPerTwoPixels;  // biSizeImage = W*H*this/2
};
// RGB555 and RGB24 share a compression value and differ by bit count. Configure uses its match
// without a null test, so each format needs an entry here.
constexpr FormatBits kFormatBits[] = {
    {frame_files::Format::kTjpg, FOURCC_TJPG, 12, 3},
    {frame_files::Format::kI420, FOURCC_I420, 12, 3},
    {frame_files::Format::kYuy2, FOURCC_YUY2, 16, 4},
    {frame_files::Format::kRgb555, KS_BI_RGB, 16, 4},
    {frame_files::Format::kRgb24, KS_BI_RGB, 24, 6},
};

}  // namespace

// Names must match exactly. The result points into the static table and needs no freeing; an
// unknown name gives null.
const SensorChoice* FindSensor(const std::string& name) {
    for (const SensorChoice& sensor : kSensors) {
        if (name == sensor.name) {
            return &sensor;
        }
    }
    return nullptr;
}

// The order matters: releasing the format needs the device's context, and the device holds a
// pointer to the camera, so it goes while the camera still exists.
DriverSession::~DriverSession() {
    ReleaseFormat();
    device_.reset();
    if (forcedSimd_) {
        cpu::ClearForcedMmx();
    }
}

DeviceContext* DriverSession::Context() const {
    return device_ ? static_cast<DeviceContext*>(device_->DeviceContext()) : nullptr;
}

bool DriverSession::Open(const SensorChoice& sensor, SimdMode simd, std::string* error) {
    if (simd == SimdMode::kOn && !cpu::HasMmx()) {
        *error = "this processor has no SIMD path for the driver (--simd on)";
        return false;
    }
    // Set before the driver loads. The flag records that this session forced the setting, so that
    // the destructor undoes it only then.
    if (simd == SimdMode::kOff) {
        cpu::ForceMmx(false);
        forcedSimd_ = true;
    }
    if (!NT_SUCCESS(DriverEntry(nullptr, nullptr))) {
        *error = "the driver did not load";
        return false;
    }
    camera_ = std::make_unique<sim::SimulatedCamera>(sensor.source, sensor.kind == SensorKindSaa7111);
    device_ = StreamClassDevice::Create(camera_.get());
    if (device_ == nullptr || !NT_SUCCESS(device_->Initialize())) {
        *error = "the device did not initialize";
        return false;
    }
    // The driver finds the sensor by itself while initializing. Comparing the kinds keeps a
    // session from going on with a different sensor than the one asked for.
    if (Context()->sensorInfo->kind != static_cast<ULONG>(sensor.kind)) {
        *error = std::string("the driver did not detect the ") + sensor.name + " sensor";
        return false;
    }
    return true;
}

bool DriverSession::Configure(frame_files::Format format, int width, int height,
                              unsigned qualityIndex, std::string* error) {
    // Also clears the configured flag, so if the steps below fail, frames are turned away until a
    // later call succeeds.
    ReleaseFormat();
    const FormatBits* bits = nullptr;
    for (const FormatBits& candidate : kFormatBits) {
        if (candidate.format == format) {
            bits = &candidate;
        }
    }
    DeviceContext* context = Context();
    KS_BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bits->bitCount;
    header.biCompression = bits->compression;
    header.biSizeImage = static_cast<ULONG>(width) * static_cast<ULONG>(height) * bits->bytesPerTwoPixels / 2;
    NTSTATUS status = PrepareCaptureFormat(context, &header);
    if (!NT_SUCCESS(status)) {
        *error = "the driver could not be set up for this format";
        return false;
    }
    // Set only once the driver has accepted the format, so ReleaseFormat gives back nothing that
    // was not prepared.
    configured_ = true;
    context->settings->qualityIndex = qualityIndex;
    ProgramCompressionQuality(context, qualityIndex);

    ULONG size = RawPictureSize(context);
    if (context->width == 640 && context->compression != FOURCC_TJPG) {
        size = kScratchRawSize;
    }
    // Rounds up to whole packets. If a packet held 1000 bytes, a size of 2500 would become 3000.
    rawFrameLength_ = (size + kPacketSize - 1) / kPacketSize * kPacketSize;
    raw_.assign(rawFrameLength_, 0);
    rawDirty_ = 0;
    frameContext_.assign(usbcamd::Registered().frameContextSize, 0);
    return true;
}

ULONG DriverSession::OutputBufferLength(ULONG frameLength) const {
    const DeviceContext* context = Context();
    // TJPG output is the camera's frame with tables inserted, so its size follows the frame. The
    // decoded formats have a fixed size.
    if (context->compression == FOURCC_TJPG) {
        return frameLength + kInsertedTableBytes;
    }
    return context->imageSize;
}

std::vector<std::uint8_t> DriverSession::ProcessFrame(const std::vector<std::uint8_t>& frame) {
    size_t length = 0;
    const std::uint8_t* bytes = ProcessFrameKept(frame, &length);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

const std::uint8_t* DriverSession::ProcessFrameKept(const std::vector<std::uint8_t>& frame, size_t* length) {
    *length = 0;
    // A refused frame gives length 0. The pointer may then be null or lead to an older result, so
    // the length decides.
    if (!configured_ || frame.size() > rawFrameLength_) {
        return output_.data();
    }
    // The raw frame serves the converters as scratch: start from the camera's bytes and zeros
    // every time, clearing only what the last frame and its conversion left behind.
    if (!frame.empty()) {  // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(raw_.data(), frame.data(), frame.size());
    }
    // If the last round left 5000 bytes in use and this frame has 3000, the 2000 bytes from offset
    // 3000 on are cleared.
    if (rawDirty_ > frame.size()) {
        std::memset(raw_.data() + frame.size(), 0, rawDirty_ - frame.size());
    }
    const size_t scratch = RawFrameScratchBytes(Context());
    // Whichever reaches further, the frame or the conversion's scratch area, is what the next call
    // must clear, up to the buffer's end.
    rawDirty_ = std::min<size_t>(std::max(frame.size(), scratch), raw_.size());
    auto* frameContext = reinterpret_cast<FrameContext*>(frameContext_.data());
    frameContext->byteCount = static_cast<ULONG>(frame.size());
    const size_t outputLength = OutputBufferLength(static_cast<ULONG>(frame.size()));
    // The buffer grows but does not shrink, so repeated frames of one size allocate nothing after
    // the first.
    if (output_.size() < outputLength) {
        output_.resize(outputLength);
    }
    ULONG returned = 0;
    const ULONG packets = (static_cast<ULONG>(frame.size()) + kPacketSize - 1) / kPacketSize;
    CamProcessRawVideoFrameEx(device_->Camera()->BusDeviceObject(), Context(), frameContext,
                              output_.data(), static_cast<ULONG>(outputLength), raw_.data(),
                              rawFrameLength_, packets, &returned,
                              static_cast<ULONG>(frame.size()), 0);
    *length = returned <= outputLength ? returned : 0;
    // A returned count larger than the buffer was turned into 0 above, so the length stays within
    // the buffer.
    return output_.data();
}

void DriverSession::ReleaseFormat() {
    // The flag makes a second call do nothing, which the destructor relies on when no format is in
    // force.
    if (configured_ && Context() != nullptr) {
        ReleaseCaptureFormat(Context());
    }
    configured_ = false;
}

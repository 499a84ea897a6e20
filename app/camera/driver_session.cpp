#include "app/camera/driver_session.h"

#include <algorithm>
#include <cstring>

#include "app/camera/control_catalog.h"
#include "convert/frame_preparation.h"
#include "frames/frame_callbacks.h"
#include "frames/jpeg_table_data.h"
#include "platform/kernel/cpu_features.h"
#include "sim/iso_packetizer.h"

namespace {

// The largest isochronous packet: what the driver's bandwidth choice gets from a host with room.
constexpr ULONG kPacketSize = sim::PacketSizeOfAlternateSetting(2);

}  // namespace

DriverSession::~DriverSession() {
    session_.ClosePin();
    if (forcedSimd_) {
        cpu::ClearForcedMmx();
    }
}

bool DriverSession::Open(const SensorChoice& sensor, SimdMode simd, std::string* error) {
    if (simd == SimdMode::kOn && !cpu::HasMmx()) {
        *error = "this processor has no SIMD path for the driver (--simd on)";
        return false;
    }
    if (simd == SimdMode::kOff) {
        cpu::ForceMmx(false);
        forcedSimd_ = true;
    }
    // A recorded frame needs no stored settings: the device starts from the driver's defaults.
    CameraSession::Settings settings;
    settings.persistent = false;
    return session_.Open(sensor, settings, error);
}

bool DriverSession::Configure(frame_files::Format format, int width, int height,
                              unsigned qualityIndex, std::string* error) {
    configured_ = false;
    if (!session_.OpenPin(0, format, width, height, error) ||
        !session_.SetState(KSSTATE_PAUSE, error)) {
        return false;
    }
    // The quality whose index is the row: index = quality / 2000, except that 10000 is row 4.
    const LONG quality = static_cast<LONG>(qualityIndex * 2000 + (qualityIndex >= 5 ? 1 : 0));
    const NTSTATUS status = controls::Set(*session_.Device(), *controls::Find("quality"), quality);
    if (!NT_SUCCESS(status) || Context()->settings->qualityIndex != qualityIndex) {
        *error = "the driver did not take quality row " + std::to_string(qualityIndex) + ": " +
                 StatusText(status);
        return false;
    }
    rawFrameLength_ = session_.RawFrameLength();
    raw_.assign(rawFrameLength_, 0);
    rawDirty_ = 0;
    frameContext_.assign(usbcamd::Registered().frameContextSize, 0);
    configured_ = true;
    return true;
}

ULONG DriverSession::OutputBufferLength(ULONG frameLength) const {
    const DeviceContext* context = Context();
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

const std::uint8_t* DriverSession::ProcessFrameKept(const std::vector<std::uint8_t>& frame,
                                                    size_t* length) {
    *length = 0;
    if (!configured_ || frame.size() > rawFrameLength_) {
        return output_.data();
    }
    // The raw frame serves the converters as scratch: start from the camera's bytes and zeros
    // every time, clearing only what the last frame and its conversion left behind.
    if (!frame.empty()) {  // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(raw_.data(), frame.data(), frame.size());
    }
    if (rawDirty_ > frame.size()) {
        std::memset(raw_.data() + frame.size(), 0, rawDirty_ - frame.size());
    }
    const size_t scratch = RawFrameScratchBytes(Context());
    rawDirty_ = std::min<size_t>(std::max(frame.size(), scratch), raw_.size());
    auto* frameContext = reinterpret_cast<FrameContext*>(frameContext_.data());
    // The frame begins as the camera class begins one: its first packet through the packet
    // callback, then the new-frame callback, so the driver takes it as coded with the tables it
    // holds now.
    if (!frame.empty()) {
        USBD_ISO_PACKET_DESCRIPTOR first{
            0, static_cast<ULONG>(std::min<size_t>(frame.size(), kPacketSize)), 0};
        BOOLEAN complete = FALSE;
        ULONG packetFlag = 0;
        ULONG validOffset = 0;
        CamProcessUSBPacketEx(Device()->Camera()->BusDeviceObject(), Context(), nullptr, nullptr,
                              nullptr, &first, raw_.data(), &complete, &packetFlag, &validOffset);
        ULONG frameLength = rawFrameLength_;
        CamNewVideoFrameEx(Context(), frameContext, 0, &frameLength);
    }
    frameContext->byteCount = static_cast<ULONG>(frame.size());
    const size_t outputLength = OutputBufferLength(static_cast<ULONG>(frame.size()));
    if (output_.size() < outputLength) {
        output_.resize(outputLength);
    }
    ULONG returned = 0;
    const ULONG packets = (static_cast<ULONG>(frame.size()) + kPacketSize - 1) / kPacketSize;
    CamProcessRawVideoFrameEx(Device()->Camera()->BusDeviceObject(), Context(), frameContext,
                              output_.data(), static_cast<ULONG>(outputLength), raw_.data(),
                              rawFrameLength_, packets, &returned, static_cast<ULONG>(frame.size()),
                              0);
    *length = returned <= outputLength ? returned : 0;
    return output_.data();
}

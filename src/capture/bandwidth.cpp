/*
 * Runs a stream's start and stop against the device. Starting records the format, computes the
 * bridge registers into the shadow, programs them, and only then asks the host for isochronous
 * bandwidth; a failure in any of these steps releases the frame buffers again. Stored settings and
 * tuner state are applied last, on a stream that already has its bandwidth. Stopping goes back to
 * alternate setting 0, frees the buffers, mutes the audio and clears control bits in the bridge.
 * Only stream 0 drives this work; other streams read the format it recorded.
 */
#include "capture/bandwidth.h"

#include "capture/bridge_setup.h"
#include "capture/capture_format.h"
#include "capture/tuner_restore.h"
#include "hw/register_access.h"
#include "hw/waveform_port.h"
#include "platform/kernel/clock.h"
#include "platform/ks/ks_video.h"
#include "settings/apply_settings.h"

namespace {

// Frames of 640-wide decoded formats use the raw frame buffer as scratch for line doubling.
constexpr ULONG kWideFrameRawSize = 614400;
constexpr ULONG kWideFrameWidth = 640;
constexpr LONGLONG kFreeWait100ns = -100 * 10000;  // 100 ms, relative

// Returns 0 when the device was never configured or has no pipes. Callers test for that before
// they divide by the result.
ULONG PacketSize(const DeviceContext* device) {
    const USBD_INTERFACE_INFORMATION* info = device->interfaceInfo;
    return (info != nullptr && info->NumberOfPipes > 0) ? info->Pipes[0].MaximumPacketSize : 0;
}

// At 640x480 the scratch size is 640 * 480 * 2 = 614400 bytes, more than the 460800 of a full
// 4:2:0 picture, so the raw picture size alone would be too small for these formats.
bool NeedsWideScratch(const DeviceContext* device) {
    return device->width == kWideFrameWidth && device->compression != FOURCC_TJPG;
}

}  // namespace

NTSTATUS SelectBandwidth(DeviceContext* device) {
    if (device->interfaceInfo == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;  // never configured: nothing to select on
    }
    // The candidate is written into the device's own interface record, so after success that
    // record names the granted setting.
    for (UCHAR setting = kFirstAlternateSetting; setting <= kLastAlternateSetting; ++setting) {
        device->interfaceInfo->AlternateSetting = setting;
        if (NT_SUCCESS(USBCAMD_SelectAlternateInterface(device, device->interfaceInfo))) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CamAllocateBandwidth(DEVICE_OBJECT*, PVOID deviceContext, ULONG* rawFrameLength,
                              PVOID format) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    USHORT unused = 0;
    ReadRegister(device, kSerialPortRegister, &unused);
    ReadRegister(device, kSerialPortRegister, &unused);
    *rawFrameLength = 0;

    const auto* videoFormat = static_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    // Must come first: the register computation reads the width, height and control values
    // recorded here.
    NTSTATUS status = PrepareCaptureFormat(device, &videoFormat->VideoInfoHeader.bmiHeader);
    if (NT_SUCCESS(status)) {
        ComputeCaptureRegisters(device);
        status = ProgramCaptureRegisters(device);
    }
    if (NT_SUCCESS(status)) {
        status = SelectBandwidth(device);
    }
    if (!NT_SUCCESS(status)) {
        // The camera class frees nothing after a failed allocation: leave nothing behind.
        ReleaseCaptureFormat(device);
        return status;
    }

    const ULONG packet = PacketSize(device);
    if (packet != 0) {
        // Rounds up to whole packets: 320x240 in 4:2:0 is 115200 bytes, and with 1023-byte packets
        // that gives 113 packets, or 115599 bytes.
        const ULONG size = NeedsWideScratch(device) ? kWideFrameRawSize : RawPictureSize(device);
        *rawFrameLength = (size + packet - 1) / packet * packet;
    }
    status = LoadAndApplySettings(device);
    device->qualityLoadPending = 0;
    RestoreTunerAndAudio(device);
    return status;
}

// Streams other than 0 touch no hardware and ignore the format passed in; their length follows
// from the width, height and capture control that stream 0 recorded last.
NTSTATUS CamAllocateBandwidthEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                ULONG* rawFrameLength, PVOID format, ULONG streamNumber) {
    if (streamNumber == 0) {
        return CamAllocateBandwidth(busDeviceObject, deviceContext, rawFrameLength, format);
    }
    const auto* device = static_cast<const DeviceContext*>(deviceContext);
    const ULONG packet = PacketSize(device);
    if (packet != 0) {
        // The still pin reckons its length apart from the capture pin, as the driver always has:
        // from the whole picture (RawPictureSize counts the video decoder's 240-row field) and
        // one packet more than the whole packets that fit, where the capture pin rounds up. Both
        // hold any frame the shared stream sends.
        ULONG size = device->width * device->height;
        // With 512-byte packets, 320x240 in 4:2:0 is 115200 bytes, exactly 225 packets, and the
        // result is 226 packets or 115712 bytes.
        size = (device->captureControl & kCaptureYuv420) ? size * 3 / 2 : size * 2;
        if (NeedsWideScratch(device)) {
            size = kWideFrameRawSize;
        }
        *rawFrameLength = (size / packet + 1) * packet;
    }
    return STATUS_SUCCESS;
}

// The returned status is that of the alternate setting alone; the later steps run whatever it was.
NTSTATUS CamFreeBandwidth(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (device->interfaceInfo != nullptr) {
        device->interfaceInfo->AlternateSetting = 0;
        status = USBCAMD_SelectAlternateInterface(device, device->interfaceInfo);
    }
    // Freed only after the alternate setting has been changed, since setting 0 of a USB interface
    // carries no isochronous traffic that would still need the buffers.
    ReleaseCaptureFormat(device);

    LARGE_INTEGER interval;
    interval.QuadPart = kFreeWait100ns;
    // Puts the calling thread to sleep, so this callback must run at APC_LEVEL or below.
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    const UCHAR mute = 0x43;
    WaveformWrite(device, kTvAudioBusAddress, &mute, 1);

    USHORT* shadow = device->bridgeRegisterShadow;
    ReadRegister(device, kSerialPortRegister, &shadow[kSerialPortRegister]);
    ReadRegister(device, kBridgeControlRegister, &shadow[kBridgeControlRegister]);
    // Keeps the high byte and clears the low one: 0x4010, the two bits ProgramCaptureRegisters
    // sets, becomes 0x4000. The register is read back first so that the mask applies to its
    // current value.
    shadow[kBridgeControlRegister] &= 0xFF00;
    WriteRegister(device, kBridgeControlRegister, shadow[kBridgeControlRegister]);
    return status;
}

// Other streams were given no bandwidth of their own, so closing one must leave the video stream
// running.
NTSTATUS CamFreeBandwidthEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                            ULONG streamNumber) {
    return streamNumber == 0 ? CamFreeBandwidth(busDeviceObject, deviceContext) : STATUS_SUCCESS;
}

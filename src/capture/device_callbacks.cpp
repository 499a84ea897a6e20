/*
 * Creates, configures and removes the per-device records that the streaming code relies on.
 * Initialization allocates the settings and sensor records and detects the sensor; configuration
 * keeps a private copy of the USB interface description, which bandwidth selection later edits and
 * submits. Removal frees all three records. Initialization must succeed before a stream starts,
 * because the capture code reads the settings and sensor records without checking them.
 */
#include "capture/device_callbacks.h"

#include <cstring>

#include "hw/sensor_detection.h"
#include "platform/kernel/cpu_features.h"
#include "platform/kernel/pool.h"

namespace {

// Pipe configuration handed back at configuration: one multiplexed pipe for video and stills.
constexpr USBCAMD_Pipe_Config_Descriptor kPipeConfig[2] = {
    {USBCAMD_VIDEO_STILL_STREAM, USBCAMD_MULTIPLEX_PIPE},
    {0, 0},
};

}  // namespace

NTSTATUS CamInitialize(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    device->settings = static_cast<CameraSettings*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CameraSettings), POOL_TAG_WDM));
    device->sensorInfo = static_cast<SensorInfo*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SensorInfo), POOL_TAG_WDM));
    if (device->settings == nullptr || device->sensorInfo == nullptr) {
        // Every other callback relies on both records: fail the device instead.
        FreePoolAndClear(device->settings);
        FreePoolAndClear(device->sensorInfo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives uninitialized. Both records are zeroed before state setup and sensor
    // detection, which then fill in their fields.
    std::memset(device->settings, 0, sizeof(CameraSettings));
    std::memset(device->sensorInfo, 0, sizeof(SensorInfo));
    InitializeDeviceState(device);
    // Stays set until CamAllocateBandwidth has loaded the stored settings for the first stream.
    device->qualityLoadPending = 1;
    DetectSensor(device, &device->sensorInfo->kind);
    // A global, not a device field: all devices share the one result.
    processorHasMmx = cpu::HasMmx() ? 1 : 0;
    return STATUS_SUCCESS;
}

// The stream must have been stopped before this, since CamFreeBandwidth still uses the interface
// and sensor records.
NTSTATUS CamUnInitialize(DEVICE_OBJECT*, PVOID deviceContext) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    FreePoolAndClear(device->sensorInfo);
    FreePoolAndClear(device->settings);
    FreePoolAndClear(device->interfaceInfo);
    return STATUS_SUCCESS;
}

// Replaces the stored interface description. The old copy goes first, so a null or rejected
// interface leaves the device unconfigured and SelectBandwidth then refuses to start a stream.
NTSTATUS CamConfigure(DEVICE_OBJECT*, PVOID deviceContext, USBD_INTERFACE_INFORMATION* interface,
                      USB_CONFIGURATION_DESCRIPTOR*, LONG* dataPipeIndex, LONG* syncPipeIndex) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    FreePoolAndClear(device->interfaceInfo);
    if (interface == nullptr) {
        return STATUS_SUCCESS;
    }
    // The copy and the first pipe's fields must lie inside the record the caller describes.
    if (interface->NumberOfPipes == 0 ||
        interface->Length < UsbInterfaceInformationSize(interface->NumberOfPipes)) {
        return STATUS_INVALID_PARAMETER;
    }
    device->interfaceInfo = static_cast<USBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPool, interface->Length, POOL_TAG_WDM));
    *dataPipeIndex = 0;
    *syncPipeIndex = -1;  // no sync pipe
    // Both pipe indexes are already set at this point, even if the allocation failed.
    if (device->interfaceInfo == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller's record is edited before it is copied, so the caller and the device hold the
    // same alternate setting and the same transfer limit of 32768 bytes.
    interface->AlternateSetting = 0;
    interface->Pipes[0].MaximumTransferSize = 0x8000;
    // Copies Length bytes rather than the structure's size, because the pipe entries run on past
    // its declared end.
    std::memcpy(device->interfaceInfo, interface, interface->Length);
    return STATUS_SUCCESS;
}

// The extended form describes pipes through pipeConfig, so the two indexes from CamConfigure are
// dropped. With a null interface, pipeConfig and the stream count are left untouched.
NTSTATUS CamConfigureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                        USBD_INTERFACE_INFORMATION* interface,
                        USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeConfigCount,
                        USBCAMD_Pipe_Config_Descriptor* pipeConfig, USB_DEVICE_DESCRIPTOR*) {
    LONG dataPipe = 0;
    LONG syncPipe = 0;
    NTSTATUS status = CamConfigure(busDeviceObject, deviceContext, interface, configuration,
                                   &dataPipe, &syncPipe);
    if (interface == nullptr) {
        return status;
    }
    // Video and still, both carried by the one multiplexed pipe.
    static_cast<DeviceContext*>(deviceContext)->streamCount = 2;
    // The table has two entries; a larger count is filled only as far as the table goes.
    for (ULONG i = 0; i < pipeConfigCount && i < 2; ++i) {
        pipeConfig[i] = kPipeConfig[i];
    }
    // The configuration's own status, so a failure is still reported although the pipe table was
    // filled.
    return status;
}

NTSTATUS CamSaveState(DEVICE_OBJECT*, PVOID) {
    return STATUS_SUCCESS;
}

NTSTATUS CamRestoreState(DEVICE_OBJECT*, PVOID) {
    return STATUS_SUCCESS;
}

/*
 * Registers the driver with the camera class, passing the per-device and per-frame record sizes
 * and the request callback.
 */
#include "driver/driver_entry.h"

#include "driver/device_context.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    return static_cast<NTSTATUS>(USBCAMD_DriverEntry(driverObject, registryPath,
                                                     sizeof(DeviceContext), sizeof(FrameContext),
                                                     ReceivePacket));
}

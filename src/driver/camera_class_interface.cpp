/*
 * Asks the class device object for its direct-call interface with a synchronous plug and play
 * request and copies a usable answer into the device context. The answer lands in a temporary pool
 * buffer, which is released on every path after its allocation.
 */
#include "driver/camera_class_interface.h"

#include <cstring>

#include "platform/kernel/pool.h"

NTSTATUS QueryCameraClassInterface(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* device =
        static_cast<DeviceContext*>(USBCAMD_AdapterReceivePacket(srb, nullptr, nullptr, FALSE));
    auto* answer = static_cast<USBCAMD_INTERFACE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USBCAMD_INTERFACE), POOL_TAG_WDM));
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed so that a request that could not be built, or that failed without writing, leaves the
    // pipe-state entry null and ends as version 0.
    std::memset(answer, 0, sizeof(USBCAMD_INTERFACE));

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device->classDeviceObject, nullptr, 0,
                                            nullptr, &event, &ioStatus);
    if (irp != nullptr) {
        // A plug and play request must start out as not supported, so that it fails by itself if
        // no driver handles it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->RequestorMode = KernelMode;
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &GUID_USBCAMD_INTERFACE;
        next->Parameters.QueryInterface.Size = sizeof(USBCAMD_INTERFACE);
        next->Parameters.QueryInterface.Version = USBCAMD_VERSION_200;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(answer);
        next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        // The event and the status block live on this stack, so a pending request must finish
        // before the function goes on.
        if (IofCallDriver(device->classDeviceObject, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
    }

    // Without the pipe-state entry the interface counts as absent, whatever else it holds.
    if (answer->USBCAMD_SetIsoPipeState != nullptr) {
        device->usbcamdInterface = *answer;
    } else {
        device->usbcamdInterface.Version = 0;
    }
    ExFreePool(answer);
    return STATUS_SUCCESS;
}

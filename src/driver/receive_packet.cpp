#include "driver/callback_tables.h"
#include "driver/device_context.h"
#include "driver/driver_entry.h"

void ReceivePacket(HW_STREAM_REQUEST_BLOCK* srb) {
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE: {
            PVOID context = USBCAMD_AdapterReceivePacket(srb, nullptr, nullptr, FALSE);
            USBCAMD_InitializeNewInterface(context, &CameraCallbackTable2, USBCAMD_VERSION_200,
                                           USBCAMD_CamControlFlag_AssociatedFormat |
                                               USBCAMD_CamControlFlag_EnableDeviceEvents);
            USBCAMD_AdapterReceivePacket(srb, &CameraCallbackTable, nullptr, TRUE);
            break;
        }
        default:
            USBCAMD_AdapterReceivePacket(srb, &CameraCallbackTable, nullptr, TRUE);
            break;
    }
}

// The routines the driver installs in each stream object at open: the camera class calls them
// before its own handling of every stream request.
#include "driver/stream_requests.h"

#include "driver/format_matching.h"
#include "driver/stream_formats.h"

void StreamControlRequest(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* completed) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    *completed = TRUE;
    srb->Status = STATUS_SUCCESS;
    const ULONG streamNumber =
        srb->StreamObject != nullptr ? srb->StreamObject->StreamNumber : kPinCount;
    switch (srb->Command) {
        case SRB_PROPOSE_DATA_FORMAT:
            if (!FormatInFormats(srb->CommandData.OpenFormat, streamNumber)) {
                srb->Status = STATUS_NO_MATCH;
            }
            break;
        case SRB_SET_DATA_FORMAT:
            if (!FormatInFormats(srb->CommandData.OpenFormat, streamNumber)) {
                srb->Status = STATUS_NO_MATCH;
            } else if (device->usbcamdInterface.Version != 0 &&
                       device->usbcamdInterface.USBCAMD_SetVideoFormat != nullptr) {
                // The camera class switches the stream; its answer does not change ours.
                device->usbcamdInterface.USBCAMD_SetVideoFormat(deviceContext, srb);
                srb->Status = STATUS_SUCCESS;
            }
            break;
        case SRB_GET_DATA_FORMAT:
            srb->Status = STATUS_NOT_IMPLEMENTED;
            break;
        default:
            *completed = FALSE;  // the camera class handles it, stream properties included
            break;
    }
    if (*completed) {
        StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
    }
}

void StreamDataRequest(HW_STREAM_REQUEST_BLOCK*, PVOID, BOOLEAN*) {}

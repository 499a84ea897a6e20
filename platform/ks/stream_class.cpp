/*
 * Records completed requests in their blocks and, for stream requests only, calls the block's
 * completion routine; null blocks and the other notification types are ignored.
 */
#include "platform/ks/stream_class.h"

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, PVOID,
                                   HW_STREAM_REQUEST_BLOCK* srb) {
    if (type == DeviceRequestComplete && srb != nullptr) {
        ++srb->CompletionCount;
    }
}

void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                                   HW_STREAM_OBJECT*, HW_STREAM_REQUEST_BLOCK* srb) {
    if (type == StreamRequestComplete && srb != nullptr) {
        ++srb->CompletionCount;
        // The routine runs last because a woken client may reuse the block.
        if (srb->CompletionRoutine != nullptr) {
            srb->CompletionRoutine(srb);
        }
    }
}

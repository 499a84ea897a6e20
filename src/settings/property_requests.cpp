#include "settings/property_requests.h"

// The per-set handlers are not in yet: every request is refused, and nothing is changed.
NTSTATUS HandleDevicePropertyRequest(DeviceContext*, HW_STREAM_REQUEST_BLOCK* srb, BOOLEAN) {
    srb->ActualBytesTransferred = 0;
    return srb->Status = STATUS_NOT_IMPLEMENTED;
}

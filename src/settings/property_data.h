// Access to the data record of a device property request. The record is read into a local copy
// and written back whole, so that a client's buffer of any alignment is safe and members a
// handler does not fill keep what the client sent.
#pragma once

#include <cstring>

#include "driver/device_context.h"

// False when the request carries no data of at least the record's size.
template <typename Record>
bool ReadPropertyData(const HW_STREAM_REQUEST_BLOCK* srb, Record* record) {
    const STREAM_PROPERTY_DESCRIPTOR* info = srb->CommandData.PropertyInfo;
    if (info == nullptr || info->PropertyInfo == nullptr ||
        info->PropertyOutputSize < sizeof(Record)) {
        return false;
    }
    std::memcpy(record, info->PropertyInfo, sizeof(Record));
    return true;
}

// Writes the answer of a get back and completes it: success, the record's size returned.
template <typename Record>
NTSTATUS ReturnPropertyData(HW_STREAM_REQUEST_BLOCK* srb, const Record& record) {
    std::memcpy(srb->CommandData.PropertyInfo->PropertyInfo, &record, sizeof(Record));
    srb->ActualBytesTransferred = sizeof(Record);
    return srb->Status = STATUS_SUCCESS;
}

inline ULONG PropertyId(const HW_STREAM_REQUEST_BLOCK* srb) {
    return srb->CommandData.PropertyInfo->Property->Id;
}

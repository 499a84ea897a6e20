// An application's direct access to the serial bus (any device on it) and to the bridge
// registers, through the serial transfer and register access property sets. Every buffer the
// request names is an address in the application's space and is probed before any traffic.
#pragma once

#include "driver/device_context.h"

// Id 0 writes (and records the TV state the write sets), id 1 reads with the write bytes as the
// sub-address. STATUS_INVALID_PARAMETER, with no traffic, for a buffer the application cannot
// access for its count, a count of 0, or data shorter than the record.
NTSTATUS SetSerialTransfer(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);
// Id 0 writes the 16-bit value at the pointer, id 1 reads into it. STATUS_UNSUCCESSFUL when the
// control transfer failed; STATUS_INVALID_PARAMETER, with no traffic, for a bad pointer.
NTSTATUS SetRegisterAccess(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

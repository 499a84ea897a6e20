// Device property requests (get and set) routed by property set.
#pragma once

#include "driver/device_context.h"

// Writes the request's status (and, for gets, its byte count) itself; returns that status.
NTSTATUS HandleDevicePropertyRequest(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb,
                                     BOOLEAN isSet);

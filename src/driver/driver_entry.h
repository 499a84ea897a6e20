// The driver's load entry point and the request callback through which device requests enter.
#pragma once

#include "platform/usbcamd/usbcamd.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
void ReceivePacket(HW_STREAM_REQUEST_BLOCK* srb);

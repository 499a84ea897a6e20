// Starting and stopping capture on the bridge; the Ex forms act for the capture pin (stream 0)
// only, since the still pin shares its stream.
#pragma once

#include "driver/device_context.h"

NTSTATUS CamStartCapture(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamStopCapture(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamStartCaptureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CamStopCaptureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext, ULONG streamNumber);

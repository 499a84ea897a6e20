// The camera-class callbacks that set a device up and tear it down.
#pragma once

#include "driver/device_context.h"

NTSTATUS CamInitialize(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamUnInitialize(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamConfigure(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                      USBD_INTERFACE_INFORMATION* interface,
                      USB_CONFIGURATION_DESCRIPTOR* configuration, LONG* dataPipeIndex,
                      LONG* syncPipeIndex);
NTSTATUS CamConfigureEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                        USBD_INTERFACE_INFORMATION* interface,
                        USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG pipeConfigCount,
                        USBCAMD_Pipe_Config_Descriptor* pipeConfig,
                        USB_DEVICE_DESCRIPTOR* deviceDescriptor);
// Power transitions keep nothing: the next stream start programs everything anew.
NTSTATUS CamSaveState(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamRestoreState(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);

// Bandwidth allocation and release: setting the device up for a stream's format (bridge, decode
// buffers, alternate setting, stored settings, tuner state) and tearing it down again.
#pragma once

#include "driver/device_context.h"

constexpr UCHAR kFirstAlternateSetting = 2;
constexpr UCHAR kLastAlternateSetting = 16;

// Tries alternate settings 2 to 16 (largest packets first) until the host grants one;
// STATUS_INSUFFICIENT_RESOURCES when it grants none.
NTSTATUS SelectBandwidth(DeviceContext* device);

NTSTATUS CamAllocateBandwidth(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                              ULONG* rawFrameLength, PVOID format);
// Stream 0 as above; any other stream (the still pin shares the capture stream) only gets its
// raw frame length from the last video allocation.
NTSTATUS CamAllocateBandwidthEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                ULONG* rawFrameLength, PVOID format, ULONG streamNumber);
NTSTATUS CamFreeBandwidth(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
NTSTATUS CamFreeBandwidthEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                            ULONG streamNumber);

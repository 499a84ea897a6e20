// The USB camera class: the services the minidriver calls and the callback tables it registers.
#pragma once

#include "platform/ks/stream_class.h"
#include "platform/usb/usb_types.h"

struct IRP;

struct DEVICE_OBJECT {
    ULONG Type;
    PVOID DeviceExtension;
    // Answers IRPs sent to this object (IofCallDriver); null: requests are not supported.
    NTSTATUS (*Dispatch)(DEVICE_OBJECT* self, IRP* irp);
    PVOID Context;
};
struct DRIVER_OBJECT {
    ULONG Type;
};
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    wchar_t* Buffer;
};

struct USBCAMD_Pipe_Config_Descriptor {
    UCHAR StreamAssociation;
    UCHAR PipeConfigFlags;
};
constexpr UCHAR USBCAMD_VIDEO_STREAM = 0x1;
constexpr UCHAR USBCAMD_STILL_STREAM = 0x2;
constexpr UCHAR USBCAMD_VIDEO_STILL_STREAM = USBCAMD_VIDEO_STREAM | USBCAMD_STILL_STREAM;
constexpr UCHAR USBCAMD_DATA_PIPE = 0x1;
constexpr UCHAR USBCAMD_MULTIPLEX_PIPE = 0x2;
constexpr UCHAR USBCAMD_SYNC_PIPE = 0x4;
constexpr UCHAR USBCAMD_DONT_CARE_PIPE = 0x8;

constexpr ULONG USBCAMD_VERSION_200 = 0x200;
constexpr ULONG USBCAMD_CamControlFlag_NoVideoRawProcessing = 0x1;
constexpr ULONG USBCAMD_CamControlFlag_NoStillRawProcessing = 0x2;
constexpr ULONG USBCAMD_CamControlFlag_AssociatedFormat = 0x4;
constexpr ULONG USBCAMD_CamControlFlag_EnableDeviceEvents = 0x8;

// Callback signatures, version 1.
using PCAM_INITIALIZE_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
using PCAM_CONFIGURE_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                            USBD_INTERFACE_INFORMATION* interface,
                                            USB_CONFIGURATION_DESCRIPTOR* configuration,
                                            LONG* dataPipeIndex, LONG* syncPipeIndex);
using PCAM_PROCESS_PACKET_ROUTINE = ULONG (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                              PVOID currentFrameContext,
                                              USBD_ISO_PACKET_DESCRIPTOR* syncPacket,
                                              PVOID syncBuffer,
                                              USBD_ISO_PACKET_DESCRIPTOR* dataPacket,
                                              PVOID dataBuffer, BOOLEAN* frameComplete,
                                              BOOLEAN* nextFrameIsStill);
using PCAM_NEW_FRAME_ROUTINE = void (*)(PVOID deviceContext, PVOID frameContext);
using PCAM_PROCESS_RAW_FRAME_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject,
                                                    PVOID deviceContext, PVOID frameContext,
                                                    PVOID frameBuffer, ULONG frameLength,
                                                    PVOID rawFrameBuffer, ULONG rawFrameLength,
                                                    ULONG numberOfPackets, ULONG* bytesReturned);
using PCAM_START_CAPTURE_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);
using PCAM_ALLOCATE_BW_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                              ULONG* rawFrameLength, PVOID format);
using PCAM_FREE_BW_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext);

// Version 2 (the Ex forms).
using PCAM_CONFIGURE_ROUTINE_EX = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                               USBD_INTERFACE_INFORMATION* interface,
                                               USB_CONFIGURATION_DESCRIPTOR* configuration,
                                               ULONG pipeConfigCount,
                                               USBCAMD_Pipe_Config_Descriptor* pipeConfig,
                                               USB_DEVICE_DESCRIPTOR* deviceDescriptor);
using PCAM_PROCESS_PACKET_ROUTINE_EX = ULONG (*)(DEVICE_OBJECT* busDeviceObject,
                                                 PVOID deviceContext, PVOID currentFrameContext,
                                                 USBD_ISO_PACKET_DESCRIPTOR* syncPacket,
                                                 PVOID syncBuffer,
                                                 USBD_ISO_PACKET_DESCRIPTOR* dataPacket,
                                                 PVOID dataBuffer, BOOLEAN* frameComplete,
                                                 ULONG* packetFlag, ULONG* validDataOffset);
using PCAM_NEW_FRAME_ROUTINE_EX = void (*)(PVOID deviceContext, PVOID frameContext,
                                           ULONG streamNumber, ULONG* frameLength);
using PCAM_PROCESS_RAW_FRAME_ROUTINE_EX = NTSTATUS (*)(
    DEVICE_OBJECT* busDeviceObject, PVOID deviceContext, PVOID frameContext, PVOID frameBuffer,
    ULONG frameLength, PVOID rawFrameBuffer, ULONG rawFrameLength, ULONG numberOfPackets,
    ULONG* bytesReturned, ULONG actualRawFrameLength, ULONG streamNumber);
using PCAM_START_CAPTURE_ROUTINE_EX = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject,
                                                   PVOID deviceContext, ULONG streamNumber);
using PCAM_ALLOCATE_BW_ROUTINE_EX = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject,
                                                 PVOID deviceContext, ULONG* rawFrameLength,
                                                 PVOID format, ULONG streamNumber);
using PCAM_FREE_BW_ROUTINE_EX = NTSTATUS (*)(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                             ULONG streamNumber);
using PCAM_STOP_CAPTURE_ROUTINE_EX = PCAM_START_CAPTURE_ROUTINE_EX;

// Thirteen slots each; slot 0 is a signature word the minidriver leaves 0.
struct USBCAMD_DEVICE_DATA {
    ULONG Sig;
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE CamProcessUSBPacket;
    PCAM_NEW_FRAME_ROUTINE CamNewVideoFrame;
    PCAM_PROCESS_RAW_FRAME_ROUTINE CamProcessRawVideoFrame;
    PCAM_START_CAPTURE_ROUTINE CamStartCapture;
    PCAM_START_CAPTURE_ROUTINE CamStopCapture;
    PCAM_CONFIGURE_ROUTINE CamConfigure;
    PCAM_INITIALIZE_ROUTINE CamSaveState;
    PCAM_INITIALIZE_ROUTINE CamRestoreState;
    PCAM_ALLOCATE_BW_ROUTINE CamAllocateBandwidth;
    PCAM_FREE_BW_ROUTINE CamFreeBandwidth;
};

struct USBCAMD_DEVICE_DATA2 {
    ULONG Sig;
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE_EX CamProcessUSBPacketEx;
    PCAM_NEW_FRAME_ROUTINE_EX CamNewVideoFrameEx;
    PCAM_PROCESS_RAW_FRAME_ROUTINE_EX CamProcessRawVideoFrameEx;
    PCAM_START_CAPTURE_ROUTINE_EX CamStartCaptureEx;
    PCAM_STOP_CAPTURE_ROUTINE_EX CamStopCaptureEx;
    PCAM_CONFIGURE_ROUTINE_EX CamConfigureEx;
    PCAM_INITIALIZE_ROUTINE CamSaveState;
    PCAM_INITIALIZE_ROUTINE CamRestoreState;
    PCAM_ALLOCATE_BW_ROUTINE_EX CamAllocateBandwidthEx;
    PCAM_FREE_BW_ROUTINE_EX CamFreeBandwidthEx;
};

// The camera class's direct-call interface (the INTERFACE header, then five entries).
using PFN_USBCAMD_SetVideoFormat = NTSTATUS (*)(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb);
struct USBCAMD_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
    PVOID USBCAMD_WaitOnDeviceEvent;
    PVOID USBCAMD_BulkReadWrite;
    PFN_USBCAMD_SetVideoFormat USBCAMD_SetVideoFormat;
    PVOID USBCAMD_SetIsoPipeState;
    PVOID USBCAMD_CancelBulkReadWrite;
};

using PHW_RECEIVE_DEVICE_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);

// Services.
ULONG USBCAMD_DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath,
                          ULONG deviceContextSize, ULONG frameContextSize,
                          PHW_RECEIVE_DEVICE_SRB receivePacket);
PVOID USBCAMD_AdapterReceivePacket(HW_STREAM_REQUEST_BLOCK* srb,
                                   USBCAMD_DEVICE_DATA* deviceData,
                                   DEVICE_OBJECT** deviceObject, BOOLEAN needsCompletion);
NTSTATUS USBCAMD_InitializeNewInterface(PVOID deviceContext, PVOID deviceData, ULONG version,
                                        ULONG cameraControlFlags);
NTSTATUS USBCAMD_ControlVendorCommand(PVOID deviceContext, UCHAR request, USHORT value,
                                      USHORT index, PVOID buffer, ULONG* bufferLength,
                                      BOOLEAN getData, PVOID commandComplete,
                                      PVOID commandContext);
NTSTATUS USBCAMD_SelectAlternateInterface(PVOID deviceContext,
                                          USBD_INTERFACE_INFORMATION* requestInterface);

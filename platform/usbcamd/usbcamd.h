// The USB camera class: the services the minidriver calls and the callback tables it registers.
#pragma once

#include "platform/kernel/io.h"
#include "platform/ks/stream_class.h"
#include "platform/usb/usb_types.h"

// CamConfigureEx receives an array of these, one for each pipe, with the count passed beside it.
// This class passes a single zeroed entry.
struct USBCAMD_Pipe_Config_Descriptor {
    UCHAR StreamAssociation;
    UCHAR PipeConfigFlags;
};
// Stream bits for StreamAssociation. They combine, so a pipe that carries both kinds has the value
// 0x3.
constexpr UCHAR USBCAMD_VIDEO_STREAM = 0x1;
constexpr UCHAR USBCAMD_STILL_STREAM = 0x2;
constexpr UCHAR USBCAMD_VIDEO_STILL_STREAM = USBCAMD_VIDEO_STREAM | USBCAMD_STILL_STREAM;
// Separate bits for PipeConfigFlags, numbered independently of the stream bits above: 0x1 means a
// data pipe here and a video stream there.
constexpr UCHAR USBCAMD_DATA_PIPE = 0x1;
constexpr UCHAR USBCAMD_MULTIPLEX_PIPE = 0x2;
constexpr UCHAR USBCAMD_SYNC_PIPE = 0x4;
constexpr UCHAR USBCAMD_DONT_CARE_PIPE = 0x8;

// Compared for equality, both when a minidriver registers its version 2 table and when a client
// asks for the direct-call interface. A higher number is refused just like a lower one.
constexpr ULONG USBCAMD_VERSION_200 = 0x200;
// Separate bits, combined into the cameraControlFlags argument of USBCAMD_InitializeNewInterface
// and stored along with the version 2 table.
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
    // With 8-byte pointers this word is padded to 8 bytes, so the first routine sits at offset 8
    // and the table takes 8 + 12 * 8 = 104 bytes.
    ULONG Sig;
    // Used when no version 2 table is registered. A null entry is skipped and counts as success.
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    // Also called when configuration fails after a successful initialize, so it has to cope with a
    // device that was never configured.
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE CamProcessUSBPacket;
    PCAM_NEW_FRAME_ROUTINE CamNewVideoFrame;
    // Its rawFrameLength argument is the capacity of the raw buffer, not the amount of data in it.
    // The number of packets is passed separately, and the result size goes back through
    // bytesReturned.
    PCAM_PROCESS_RAW_FRAME_ROUTINE CamProcessRawVideoFrame;
    // Has no stream number, so it is called for stream 0 alone. The same holds for the stop and
    // bandwidth routines of this table.
    PCAM_START_CAPTURE_ROUTINE CamStartCapture;
    PCAM_START_CAPTURE_ROUTINE CamStopCapture;
    PCAM_CONFIGURE_ROUTINE CamConfigure;
    PCAM_INITIALIZE_ROUTINE CamSaveState;
    PCAM_INITIALIZE_ROUTINE CamRestoreState;
    // Without this routine or its version 2 form, stream 0 cannot leave stop, because the request
    // ends as STATUS_NOT_SUPPORTED. The other optional routines are skipped when null.
    PCAM_ALLOCATE_BW_ROUTINE CamAllocateBandwidth;
    PCAM_FREE_BW_ROUTINE CamFreeBandwidth;
};

struct USBCAMD_DEVICE_DATA2 {
    // The slots follow the order of the version 1 table, but most signatures differ, so the two
    // tables cannot stand in for each other. For configuration, bandwidth and capture, a null
    // entry here falls back to version 1.
    ULONG Sig;
    // No fallback for this entry or the next: once this table is registered, a null here means the
    // step is skipped even if version 1 has a routine.
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    // Reports through a flag word and a data offset where version 1 has a single BOOLEAN for a
    // still frame.
    PCAM_PROCESS_PACKET_ROUTINE_EX CamProcessUSBPacketEx;
    PCAM_NEW_FRAME_ROUTINE_EX CamNewVideoFrameEx;
    // Called without a null test once this table is registered, so the slot has to be filled. It
    // receives the actual raw length as well as the capacity: a 600000-byte buffer holding 450000
    // bytes passes both numbers.
    PCAM_PROCESS_RAW_FRAME_ROUTINE_EX CamProcessRawVideoFrameEx;
    // Takes the stream number, so unlike version 1 it is also called for streams other than 0.
    PCAM_START_CAPTURE_ROUTINE_EX CamStartCaptureEx;
    PCAM_STOP_CAPTURE_ROUTINE_EX CamStopCaptureEx;
    PCAM_CONFIGURE_ROUTINE_EX CamConfigureEx;
    PCAM_INITIALIZE_ROUTINE CamSaveState;
    PCAM_INITIALIZE_ROUTINE CamRestoreState;
    // The format argument is the camera class's own copy. It is released when the stream closes or
    // its format is replaced, so a minidriver should not keep the pointer.
    PCAM_ALLOCATE_BW_ROUTINE_EX CamAllocateBandwidthEx;
    PCAM_FREE_BW_ROUTINE_EX CamFreeBandwidthEx;
};

// The camera class's direct-call interface: the INTERFACE header, then five entries. Larger
// than on the 32-bit system it was made for (pointers are 8 bytes here): sizes come from sizeof.
inline constexpr GUID GUID_USBCAMD_INTERFACE = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};

using PFNUSBCAMD_WaitOnDeviceEvent = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex,
                                                  PVOID buffer, ULONG bufferLength,
                                                  PVOID eventComplete, PVOID eventContext,
                                                  BOOLEAN loopBack);
using PFNUSBCAMD_BulkReadWrite = NTSTATUS (*)(PVOID deviceContext, USHORT pipeIndex, PVOID buffer,
                                              ULONG bufferLength, PVOID commandComplete,
                                              PVOID commandContext);
using PFNUSBCAMD_SetVideoFormat = NTSTATUS (*)(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb);
using PFNUSBCAMD_SetIsoPipeState = NTSTATUS (*)(PVOID deviceContext, ULONG pipeStateFlags);
using PFNUSBCAMD_CancelBulkReadWrite = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex);
// Kept for the name other code already uses.
using PFN_USBCAMD_SetVideoFormat = PFNUSBCAMD_SetVideoFormat;

// The one bit that is tested. USBCAMD_START_STREAM is 0, so a start cannot be detected by masking
// with it; it shows as the stop bit being clear.
constexpr ULONG USBCAMD_STOP_STREAM = 0x1;
constexpr ULONG USBCAMD_START_STREAM = 0x0;

// With 8-byte pointers this is 72 bytes: two 2-byte fields, 4 bytes of padding and eight pointers.
// A client buffer smaller than that is refused.
struct USBCAMD_INTERFACE {
    USHORT Size;
    USHORT Version;
    // The device context, to be passed as the first argument of the entries below.
    PVOID Context;
    // The table is handed out with one reference already taken, so the holder owes one
    // InterfaceDereference even if it never calls this.
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
    PFNUSBCAMD_WaitOnDeviceEvent USBCAMD_WaitOnDeviceEvent;
    PFNUSBCAMD_BulkReadWrite USBCAMD_BulkReadWrite;
    // Runs the same code as a set-format stream request, but returns the status directly and does
    // not complete the request block.
    PFNUSBCAMD_SetVideoFormat USBCAMD_SetVideoFormat;
    PFNUSBCAMD_SetIsoPipeState USBCAMD_SetIsoPipeState;
    PFNUSBCAMD_CancelBulkReadWrite USBCAMD_CancelBulkReadWrite;
};

// The minidriver's per-stream routines, stored in the stream object at open. The camera class
// calls them first; a routine that leaves `completed` FALSE lets the camera class handle the
// request itself.
using PCAM_STREAM_REQUEST_ROUTINE = void (*)(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext,
                                             BOOLEAN* completed);
// The stream object's packet slots carry these routines from the minidriver to the camera class;
// a routine is always called through its own type.
inline PHW_RECEIVE_STREAM_PACKET StreamRoutineToSlot(PCAM_STREAM_REQUEST_ROUTINE routine) {
    // A function pointer converted to another function type and back keeps its value, but calling
    // it through the wrong type is undefined. The step through a plain void function type is one
    // that compilers warning about mismatched casts commonly accept.
    return reinterpret_cast<PHW_RECEIVE_STREAM_PACKET>(reinterpret_cast<void (*)()>(routine));
}
// Reverse of StreamRoutineToSlot. An empty slot comes back as a null routine, which the packet
// routines test for before calling.
inline PCAM_STREAM_REQUEST_ROUTINE StreamRoutineFromSlot(PHW_RECEIVE_STREAM_PACKET slot) {
    return reinterpret_cast<PCAM_STREAM_REQUEST_ROUTINE>(reinterpret_cast<void (*)()>(slot));
}

using PHW_RECEIVE_DEVICE_SRB = void (*)(HW_STREAM_REQUEST_BLOCK* srb);

// Services.
ULONG USBCAMD_DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath,
                          ULONG deviceContextSize, ULONG frameContextSize,
                          PHW_RECEIVE_DEVICE_SRB receivePacket);
// The minidriver calls this from its own receive routine. It returns the device context, and
// needsCompletion decides whether the camera class also handles and completes the request.
PVOID USBCAMD_AdapterReceivePacket(HW_STREAM_REQUEST_BLOCK* srb,
                                   USBCAMD_DEVICE_DATA* deviceData,
                                   DEVICE_OBJECT** deviceObject, BOOLEAN needsCompletion);
// The deviceData pointer has to be a USBCAMD_DEVICE_DATA2: it is untyped here and cast without a
// check of its contents.
NTSTATUS USBCAMD_InitializeNewInterface(PVOID deviceContext, PVOID deviceData, ULONG version,
                                        ULONG cameraControlFlags);
// getData chooses the direction, and bufferLength may be null when no data is carried.
NTSTATUS USBCAMD_ControlVendorCommand(PVOID deviceContext, UCHAR request, USHORT value,
                                      USHORT index, PVOID buffer, ULONG* bufferLength,
                                      BOOLEAN getData, PVOID commandComplete,
                                      PVOID commandContext);
// requestInterface is both input and output: the interface and setting numbers are read, and the
// first pipe's packet size is written on success.
NTSTATUS USBCAMD_SelectAlternateInterface(PVOID deviceContext,
                                          USBD_INTERFACE_INFORMATION* requestInterface);

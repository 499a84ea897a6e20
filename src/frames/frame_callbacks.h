// The camera-class callbacks that see every isochronous packet and every completed raw frame.
#pragma once

#include "driver/device_context.h"

// A packet with a USB error returns 0. With compression on, a packet starting FF D8 sets
// *frameComplete: it belongs to the next frame, and its length is held for CamNewVideoFrameEx.
// Otherwise *frameComplete is not written.
ULONG CamProcessUSBPacketEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                            PVOID currentFrameContext, USBD_ISO_PACKET_DESCRIPTOR* syncPacket,
                            PVOID syncBuffer, USBD_ISO_PACKET_DESCRIPTOR* dataPacket,
                            PVOID dataBuffer, BOOLEAN* frameComplete, ULONG* packetFlag,
                            ULONG* validDataOffset);
// Shares the packet logic of the Ex form and reports *nextFrameIsStill as FALSE every time.
ULONG CamProcessUSBPacket(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                          PVOID currentFrameContext, USBD_ISO_PACKET_DESCRIPTOR* syncPacket,
                          PVOID syncBuffer, USBD_ISO_PACKET_DESCRIPTOR* dataPacket,
                          PVOID dataBuffer, BOOLEAN* frameComplete, BOOLEAN* nextFrameIsStill);

// Relies on the length and table generation stored by the packet that began the frame, so it must
// follow that packet.
void CamNewVideoFrameEx(PVOID deviceContext, PVOID frameContext, ULONG streamNumber,
                        ULONG* frameLength);
void CamNewVideoFrame(PVOID deviceContext, PVOID frameContext);

// Forwards to CamProcessRawVideoFrame; the last two arguments are ignored.
NTSTATUS CamProcessRawVideoFrameEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                   PVOID frameContext, PVOID frameBuffer, ULONG frameLength,
                                   PVOID rawFrameBuffer, ULONG rawFrameLength,
                                   ULONG numberOfPackets, ULONG* bytesReturned,
                                   ULONG actualRawFrameLength, ULONG streamNumber);
// Returns STATUS_SUCCESS even for a dropped frame; *bytesReturned of 0 is the sign.
NTSTATUS CamProcessRawVideoFrame(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                 PVOID frameContext, PVOID frameBuffer, ULONG frameLength,
                                 PVOID rawFrameBuffer, ULONG rawFrameLength,
                                 ULONG numberOfPackets, ULONG* bytesReturned);

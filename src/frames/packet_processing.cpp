// Frame boundaries in the isochronous stream.
//
// The camera starts every frame with a packet whose first two bytes are a JPEG start-of-image
// marker. Nothing else marks a frame: its end is known only when the next one begins.
#include "frames/frame_callbacks.h"

#include <atomic>

namespace {

ULONG ProcessPacket(DeviceContext* device, FrameContext* frame,
                    const USBD_ISO_PACKET_DESCRIPTOR* packet, const UCHAR* data,
                    BOOLEAN* frameComplete) {
    if (packet->Status < 0) {
        return 0;  // a USB error: nothing of this packet is kept
    }
    const ULONG length = packet->Length;
    if (device->compressionControl & kCompressionOn) {
        if (length == 0) {
            return 0;
        }
        if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
            *frameComplete = TRUE;
            device->firstPacketLength = length;
            device->nextFrameGeneration =
                std::atomic_ref<LONG>(device->tableGeneration).load(std::memory_order_acquire);
            return length;
        }
    }
    if (frame != nullptr) {
        frame->byteCount += length;
    }
    return length;
}

}  // namespace

ULONG CamProcessUSBPacketEx(DEVICE_OBJECT*, PVOID deviceContext, PVOID currentFrameContext,
                            USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                            USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID dataBuffer,
                            BOOLEAN* frameComplete, ULONG* packetFlag, ULONG* validDataOffset) {
    *packetFlag = 0;
    *validDataOffset = 0;
    return ProcessPacket(static_cast<DeviceContext*>(deviceContext),
                         static_cast<FrameContext*>(currentFrameContext), dataPacket,
                         static_cast<const UCHAR*>(dataBuffer), frameComplete);
}

ULONG CamProcessUSBPacket(DEVICE_OBJECT*, PVOID deviceContext, PVOID currentFrameContext,
                          USBD_ISO_PACKET_DESCRIPTOR*, PVOID,
                          USBD_ISO_PACKET_DESCRIPTOR* dataPacket, PVOID dataBuffer,
                          BOOLEAN* frameComplete, BOOLEAN* nextFrameIsStill) {
    *nextFrameIsStill = FALSE;
    return ProcessPacket(static_cast<DeviceContext*>(deviceContext),
                         static_cast<FrameContext*>(currentFrameContext), dataPacket,
                         static_cast<const UCHAR*>(dataBuffer), frameComplete);
}

void CamNewVideoFrameEx(PVOID deviceContext, PVOID frameContext, ULONG, ULONG*) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    // The count includes the packet that began the frame.
    static_cast<FrameContext*>(frameContext)->byteCount = device->firstPacketLength;
    device->frameGeneration = device->nextFrameGeneration;
}

void CamNewVideoFrame(PVOID deviceContext, PVOID frameContext) {
    // The version-1 path restarts the count too, so its frames do not grow without end.
    CamNewVideoFrameEx(deviceContext, frameContext, 0, nullptr);
}

// Completed raw frames: the "TJPG" pass-through, or decoding for the other formats.
#include <atomic>
#include <cstring>

#include "frames/decoded_output.h"
#include "frames/frame_callbacks.h"
#include "frames/jpeg_table_data.h"

namespace {

// Completes a table-less camera frame of `length` bytes into a JPEG stream: the start-of-image
// marker, the quantization row, the Huffman block, then the rest of the frame. A frame that would
// not fit the application's buffer, or that reaches past the raw data, is dropped (0 bytes) rather
// than delivered cut short; so is one too short to hold its start-of-image marker.
ULONG BuildPassThroughFrame(const DeviceContext* device, ULONG length, const UCHAR* raw,
                            ULONG rawLength, UCHAR* out, ULONG outLength) {
    if (length < 2 || length > rawLength) {
        return 0;
    }
    const ULONG total = length + kInsertedTableBytes;
    if (total < length || total > outLength) {
        return 0;
    }
    ULONG index = 0;
    if (device->settings != nullptr) {  // a property request may change it meanwhile
        index =
            std::atomic_ref<ULONG>(device->settings->qualityIndex).load(std::memory_order_relaxed);
    }
    const ULONG row = QualityRowFor(index);
    std::memcpy(out, raw, 2);
    std::memcpy(out + 2, QualityDqtBlocks[row], kQualityRowBytes);
    std::memcpy(out + 2 + kQualityRowBytes, StandardDhtBlock, kStandardDhtBytes);
    std::memcpy(out + 2 + kInsertedTableBytes, raw + 2, length - 2);
    return total;
}

}  // namespace

NTSTATUS CamProcessRawVideoFrame(DEVICE_OBJECT*, PVOID deviceContext, PVOID frameContext,
                                 PVOID frameBuffer, ULONG frameLength, PVOID rawFrameBuffer,
                                 ULONG rawFrameLength, ULONG, ULONG* bytesReturned) {
    auto* device = static_cast<DeviceContext*>(deviceContext);
    auto* frame = static_cast<FrameContext*>(frameContext);
    auto* raw = static_cast<UCHAR*>(rawFrameBuffer);
    auto* out = static_cast<UCHAR*>(frameBuffer);
    ULONG count;
    if (device->frameGeneration !=
        std::atomic_ref<LONG>(device->tableGeneration).load(std::memory_order_acquire)) {
        count = 0;  // coded with the tables before a quality change: no picture to give
    } else if (device->compression == FOURCC_TJPG) {
        count =
            BuildPassThroughFrame(device, frame->byteCount, raw, rawFrameLength, out, frameLength);
    } else {
        count = ProduceDecodedFrame(device, raw, rawFrameLength, out, frameLength);
    }
    *bytesReturned = count;
    return STATUS_SUCCESS;
}

NTSTATUS CamProcessRawVideoFrameEx(DEVICE_OBJECT* busDeviceObject, PVOID deviceContext,
                                   PVOID frameContext, PVOID frameBuffer, ULONG frameLength,
                                   PVOID rawFrameBuffer, ULONG rawFrameLength,
                                   ULONG numberOfPackets, ULONG* bytesReturned, ULONG, ULONG) {
    return CamProcessRawVideoFrame(busDeviceObject, deviceContext, frameContext, frameBuffer,
                                   frameLength, rawFrameBuffer, rawFrameLength, numberOfPackets,
                                   bytesReturned);
}

/*
 * Works out where the planes and rows of a raw picture lie, so that converters can walk it from
 * the last row upwards. Everything derives from the recorded width, height and chroma bit, and
 * must be recomputed when one of them changes. The pixel count also sizes the decode buffer and
 * the bridge's memory layout, which keeps the three in agreement.
 */
#include "capture/frame_geometry.h"

namespace {

constexpr ULONG kFieldFrameRows = 480;
constexpr ULONG kFieldRows = 240;

// The rows rebuilt from their neighbours: 50 of the 288, spread evenly over the frame.
constexpr USHORT kInsertedRows[] = {6,   12,  18,  24,  29,  35,  41,  47,  52,  58,  64,  69,  74,
                                    80,  85,  91,  97,  103, 108, 114, 120, 125, 131, 137, 143, 147,
                                    153, 159, 164, 170, 176, 181, 187, 193, 199, 204, 210, 216, 220,
                                    226, 232, 237, 243, 249, 255, 260, 266, 272, 277, 283};
// Catches an entry lost or added when the list is edited.
static_assert(sizeof(kInsertedRows) / sizeof(kInsertedRows[0]) == 50);

// Without a sensor record the picture counts as a full frame.
bool IsField(const DeviceContext* device) {
    return device->height == kFieldFrameRows && device->sensorInfo != nullptr &&
           device->sensorInfo->fullFrames == 0;
}

}  // namespace

ULONG CapturePixelCount(const DeviceContext* device) {
    return device->width * (IsField(device) ? kFieldRows : device->height);
}

// For 320x240 in 4:2:0, f is 160 and g is 80. The U plane starts at 76800 and V at 96000; the last
// row pair is 119, so its luma starts at 119 * 640 = 76160 and its chroma at 119 * 160 = 19040.
// Each step-back spans two pairs: 1280 luma bytes and 320 chroma bytes.
void ComputeFrameGeometry(DeviceContext* device) {
    const ULONG height = device->height;
    const ULONG f = (device->width + 1) >> 1;
    const ULONG g = (device->width + 3) >> 2;
    const ULONG pixels = CapturePixelCount(device);
    device->halfWidth = device->width / 2;
    device->yPlaneOffset = 0;
    device->uPlaneOffset = pixels;
    if (device->captureControl & kCaptureYuv420) {
        // 4:2:0: walked a luma row pair and a chroma row at a time.
        const ULONG lastPair =
            IsField(device) ? kFieldRows / 2 - 1 : (height >= 2 ? height / 2 - 1 : 0);
        device->vPlaneOffset = pixels + pixels / 4;
        device->lastLumaRowOffset = lastPair * 4 * f;
        device->lastChromaRowOffset = lastPair * 2 * g;
        device->lumaStepBack = 8 * f;
        device->chromaStepBack = 4 * g;
    } else {
        // The guard keeps a height of 0 from wrapping the unsigned subtraction. In this 4:2:2
        // layout each luma row has its own chroma row, so the step-backs span two single rows.
        const ULONG lastRow = height >= 1 ? height - 1 : 0;
        device->vPlaneOffset = pixels + pixels / 2;
        device->lastLumaRowOffset = 2 * f * lastRow;
        device->lastChromaRowOffset = 2 * g * lastRow;
        device->lumaStepBack = 4 * f;
        device->chromaStepBack = 4 * g;
    }
}

// Clears every flag before setting the listed ones, so repeated calls give the same result. The
// array must reach at least row 283.
void FillInsertedRowFlags(DeviceContext* device) {
    for (USHORT& flag : device->insertedRowFlags) {
        flag = 0;
    }
    for (USHORT row : kInsertedRows) {
        device->insertedRowFlags[row] = 1;
    }
}

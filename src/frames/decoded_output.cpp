/*
 * Turns one compressed camera frame into the uncompressed picture the application asked for.
 * ProduceDecodedFrame decodes the raw frame into a target, then either finishes the planes where
 * they lie or hands the decode buffer to ConvertDecodedFrame, which picks a converter. The decode
 * must come first: the 4:2:0 converters are given the raw frame as scratch once its compressed
 * data has been used. A result of 0 at any stage means no picture and is passed up as it is.
 */
#include "frames/decoded_output.h"

#include "convert/rgb_output.h"
#include "convert/yuv_output.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/ks/ks_video.h"

namespace {

constexpr ULONG kCompressionRgb = 0;
// Frames this narrow come as 4:2:2, all others as 4:2:0.
constexpr ULONG kYuv422Width = 160;

}  // namespace

ULONG ConvertDecodedFrame(DeviceContext* device, UCHAR* rawFrame, ULONG rawFrameLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength) {
    UCHAR* source = device->decodeBuffer;
    // Without a decode buffer the source length is 0 too, so the pair never claims bytes behind a
    // null pointer.
    const ULONG sourceLength = source != nullptr ? device->decodeBufferSize : 0;
    // The RGB cases choose the chroma form by this flag, the I420 and YUY2 cases by the width.
    const bool yuv420 = (device->captureControl & kCaptureYuv420) != 0;
    const bool narrow = device->width == kYuv422Width;
    switch (device->compression) {
        case kCompressionRgb:
            if (device->bitCount == 24) {
                return yuv420 ? ConvertYuv420ToRgb24(device, source, sourceLength, frameBuffer,
                                                     frameBufferLength, rawFrame, rawFrameLength)
                              : ConvertYuv422ToRgb24(device, source, sourceLength, frameBuffer,
                                                     frameBufferLength);
            }
            if (device->bitCount == 16) {
                return yuv420 ? ConvertYuv420ToRgb555(device, source, sourceLength, frameBuffer,
                                                      frameBufferLength, rawFrame, rawFrameLength)
                              : ConvertYuv422ToRgb555(device, source, sourceLength, frameBuffer,
                                                      frameBufferLength);
            }
            // RGB exists in 24 and 16 bits only; another bit count gives no picture.
            return 0;
        case FOURCC_I420:
            return narrow ? ConvertYuv422ToI420(device, source, sourceLength, frameBuffer,
                                                frameBufferLength)
                          : ConvertYuv420ToI420(device, source, sourceLength, frameBuffer,
                                                frameBufferLength, rawFrame, rawFrameLength);
        case FOURCC_YUY2:
            return narrow ? ConvertYuv422ToYuy2(device, source, sourceLength, frameBuffer,
                                                frameBufferLength)
                          : ConvertYuv420ToYuy2(device, source, sourceLength, frameBuffer,
                                                frameBufferLength, rawFrame, rawFrameLength);
        default:
            return 0;
    }
}

namespace {

// Where the frame is decoded to: the frame buffer itself when the output is the decoded planes as
// they lie, else the decode buffer.
UCHAR* DecodeTarget(DeviceContext* device, UCHAR* frameBuffer, ULONG frameBufferLength) {
    // I420 holds chroma at half height, so only 4:2:0 planes can stay as decoded; frames 160 wide
    // have full-height 4:2:2 chroma and must go through the converter.
    if (device->compression == FOURCC_I420 && device->width != kYuv422Width) {
        if (UCHAR* inPlace = I420DecodeTarget(device, frameBuffer, frameBufferLength)) {
            return inPlace;
        }
    }
    return device->decodeBuffer;
}

}  // namespace

ULONG ProduceDecodedFrame(DeviceContext* device, UCHAR* rawFrame, ULONG rawFrameLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength) {
    if (device->decoder == nullptr || device->decodeBuffer == nullptr) {
        return 0;  // no stream was set up for a decoded format
    }
    ULONG planeBytes = 0;  // not needed: the format fixes the plane layout
    UCHAR* const target = DecodeTarget(device, frameBuffer, frameBufferLength);
    if (DecodeJpegFrame(device->decoder, rawFrame, rawFrameLength, target, device->decodeBufferSize,
                        &planeBytes) == 0) {
        // Stopping here keeps planes left from an earlier frame from being converted and delivered
        // as this one.
        return 0;
    }
    // A target other than the decode buffer means the planes are already in the application's
    // frame, so there is nothing in the decode buffer to convert.
    if (target != device->decodeBuffer) {
        return FinishI420InPlace(device, frameBuffer);
    }
    return ConvertDecodedFrame(device, rawFrame, rawFrameLength, frameBuffer, frameBufferLength);
}

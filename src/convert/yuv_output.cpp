/*
 * Turns decoded planar frames into YUY2 or I420 frames. Each of the four converters first checks
 * the output buffer, then has its source described as DecodedPlanes, and only then writes through
 * WriteYuy2 or WriteI420, so a refusal at either step returns 0 before those writers run. A second
 * route for I420 avoids the copy: I420DecodeTarget is asked before decoding whether the frame
 * buffer can take the planes directly, and FinishI420InPlace is called after the decode into it.
 */
#include "convert/yuv_output.h"

#include <cstring>

#include "convert/converter_rows.h"
#include "convert/frame_preparation.h"
#include "convert/planar_driver.h"
#include "convert/simd_state.h"
#include "convert/yuy2_rows.h"

namespace {

ULONG WriteYuy2(DeviceContext* device, const DecodedPlanes& planes, UCHAR* frameBuffer) {
    const RowOrder order =
        OrientationOf(SensorKindOf(device), OutputFamily::TopDownYuv, planes.height);
    // Two bytes per pixel with no padding between rows: 352 x 288 gives a stride of 704 and a
    // frame of 202752 bytes.
    const ULONG stride = 2 * planes.width;
    // The SIMD rows give the scalar rows' bytes; like all SIMD work they run only where the driver
    // may use SIMD registers and with the floating-point state saved, else the scalar rows run.
    const ConverterRows& rows = ConverterRowsOf(device);
    // The order of the tests matters: the floating-point state is saved last, once SIMD rows are
    // known to be usable. A failed save has run nothing, so the scalar call below still writes the
    // whole frame.
    if (processorHasMmx != 0 && rows.level != SimdLevel::None && RunWithSimdState([&] {
            ConvertPlanarRows(planes, order, rows.yuy2, nullptr, frameBuffer, stride, 2,
                              rows.yuy2Mirrored, rows.yuy2Pair);
        })) {
        return stride * planes.height;
    }
    ConvertPlanarRows(planes, order, Yuy2Row, nullptr, frameBuffer, stride, 2, nullptr,
                      Yuy2RowPair);
    return stride * planes.height;
}

// True when output row n is source row n, read left to right, so that a plane can be taken as it
// lies.
bool IsUnchanged(const RowOrder& order) {
    return !order.mirrored && order.firstRow == 0 && order.rowStep == 1;
}

// Writes the luma plane and the two chroma planes of W/2 x H/2, the chroma rows taken from the
// source in `chromaOrder`.
ULONG WriteI420(DeviceContext* device, const DecodedPlanes& planes, const RowOrder& chromaOrder,
                UCHAR* frameBuffer) {
    const ULONG width = planes.width;
    const ULONG height = planes.height;
    const ULONG chromaWidth = width / 2;
    const ULONG chromaRows = height / 2;
    // The luma order is the same for both sources and is worked out here. The chroma order comes
    // from the caller, because a 4:2:2 source has twice the chroma rows I420 keeps.
    const RowOrder lumaOrder =
        OrientationOf(SensorKindOf(device), OutputFamily::TopDownYuv, height);
    // At 352 x 288: 101376 luma bytes and 25344 for each chroma plane, 152064 in all.
    const ULONG lumaBytes = width * height;
    const ULONG chromaBytes = chromaWidth * chromaRows;
    // Rows in order and unmirrored, planes back to back: the prepared frame already is the I420
    // frame, one block copy.
    if (IsUnchanged(lumaOrder) && IsUnchanged(chromaOrder) && planes.lumaStride == width &&
        planes.chromaStride == chromaWidth && planes.u == planes.y + lumaBytes &&
        planes.v == planes.u + chromaBytes) {
        std::memcpy(frameBuffer, planes.y, lumaBytes + 2 * chromaBytes);
        return lumaBytes + 2 * chromaBytes;
    }
    // The output planes are packed Y, U, V, each starting where the one before ends.
    UCHAR* u = frameBuffer + lumaBytes;
    UCHAR* v = u + chromaBytes;
    CopyPlaneRows(planes.y, planes.lumaStride, width, height, lumaOrder, frameBuffer, width);
    CopyPlaneRows(planes.u, planes.chromaStride, chromaWidth, chromaRows, chromaOrder, u,
                  chromaWidth);
    CopyPlaneRows(planes.v, planes.chromaStride, chromaWidth, chromaRows, chromaOrder, v,
                  chromaWidth);
    return lumaBytes + 2 * chromaBytes;
}

// The size factor is doubled so that I420's one and a half bytes per pixel stays an integer: 3 for
// I420, 4 for YUY2. A computed size of 0 counts as not fitting.
bool OutputFits(const DeviceContext* device, ULONG bytesPerPixelTimes2, const UCHAR* frameBuffer,
                ULONG frameBufferLength) {
    const ULONG bytes = ConvertedFrameBytes(device, bytesPerPixelTimes2);
    return bytes != 0 && frameBuffer != nullptr && frameBufferLength >= bytes;
}

}  // namespace

ULONG ConvertYuv420ToYuy2(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                          ULONG scratchLength) {
    DecodedPlanes planes;
    // The output is checked first, so a buffer that is too short leaves the source and scratch
    // untouched.
    if (!OutputFits(device, 4, frameBuffer, frameBufferLength) ||
        !PrepareYuv420Frame(device, source, sourceLength, scratch, scratchLength, &planes)) {
        return 0;
    }
    return WriteYuy2(device, planes, frameBuffer);
}

ULONG ConvertYuv422ToYuy2(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength) {
    DecodedPlanes planes;
    if (!OutputFits(device, 4, frameBuffer, frameBufferLength) ||
        !LocateYuv422Frame(device, source, sourceLength, &planes)) {
        return 0;
    }
    return WriteYuy2(device, planes, frameBuffer);
}

ULONG ConvertYuv420ToI420(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                          ULONG scratchLength) {
    DecodedPlanes planes;
    if (!OutputFits(device, 3, frameBuffer, frameBufferLength) ||
        !PrepareYuv420Frame(device, source, sourceLength, scratch, scratchLength, &planes)) {
        return 0;
    }
    // The order is taken for half the height, since a 4:2:0 chroma plane has that many rows.
    const RowOrder chromaOrder =
        OrientationOf(SensorKindOf(device), OutputFamily::TopDownYuv, planes.height / 2);
    return WriteI420(device, planes, chromaOrder, frameBuffer);
}

ULONG ConvertYuv422ToI420(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                          UCHAR* frameBuffer, ULONG frameBufferLength) {
    DecodedPlanes planes;
    if (!OutputFits(device, 3, frameBuffer, frameBufferLength) ||
        !LocateYuv422Frame(device, source, sourceLength, &planes)) {
        return 0;
    }
    return WriteI420(device, planes, I420ChromaRowsFrom422(SensorKindOf(device), planes.height),
                     frameBuffer);
}

// Null means the caller must decode elsewhere and convert with a copy. A nonzero scratch need also
// refuses, because FinishI420InPlace passes no scratch buffer.
UCHAR* I420DecodeTarget(const DeviceContext* device, UCHAR* frameBuffer, ULONG frameBufferLength) {
    const ULONG width = device->width;
    const ULONG height = device->height;
    const ULONG bytes = DecodedFrameBytes(width, height, ChromaForm::Yuv420);
    // The decode buffer is exactly the frame, so a frame buffer that fits the frame holds it.
    if (bytes == 0 || device->decodeBuffer == nullptr || device->decodeBufferSize != bytes ||
        !OutputFits(device, 3, frameBuffer, frameBufferLength) ||
        RawFrameScratchBytes(device) != 0) {
        return nullptr;
    }
    const ULONG kind = SensorKindOf(device);
    // Luma and chroma are tested with their own row counts; either one reordered or mirrored would
    // need the copy.
    if (!IsUnchanged(OrientationOf(kind, OutputFamily::TopDownYuv, height)) ||
        !IsUnchanged(OrientationOf(kind, OutputFamily::TopDownYuv, height / 2))) {
        return nullptr;
    }
    return frameBuffer;
}

ULONG FinishI420InPlace(DeviceContext* device, UCHAR* frameBuffer) {
    DecodedPlanes planes;
    // The decode buffer's size serves as the source length because I420DecodeTarget required it to
    // equal the frame's size.
    if (!PrepareYuv420Frame(device, frameBuffer, device->decodeBufferSize, nullptr, 0, &planes)) {
        return 0;
    }
    return planes.width * planes.height * 3 / 2;
}

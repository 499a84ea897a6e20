/*
 * Works out from frame size, chroma form and sensor kind where each plane starts and in which
 * order its rows are read. Sizes are validated before they are multiplied, and a byte count of 0
 * carries a refusal from DecodedFrameBytes to LocateDecodedPlanes. The row-order functions do not
 * check their row count, so callers pass one that is already valid.
 */
#include "convert/decoded_frame.h"

#include "driver/device_context.h"

bool FrameDimensionsValid(ULONG width, ULONG height) {
    return width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0 &&
           width <= kMaxFrameDimension && height <= kMaxFrameDimension;
}

ULONG DecodedFrameBytes(ULONG width, ULONG height, ChromaForm form) {
    if (!FrameDimensionsValid(width, height)) {
        return 0;
    }
    const ULONG luma = width * height;
    // At 640x480 luma is 307200 bytes, giving 460800 for 4:2:0 and 614400 for 4:2:2.
    return form == ChromaForm::Yuv420 ? luma + luma / 2 : 2 * luma;
}

BOOLEAN LocateDecodedPlanes(const UCHAR* buffer, ULONG bufferLength, ULONG width, ULONG height,
                            ChromaForm form, DecodedPlanes* planes) {
    const ULONG total = DecodedFrameBytes(width, height, form);
    // On refusal `planes` is left unwritten, so it must not be used after FALSE.
    if (buffer == nullptr || total == 0 || bufferLength < total) {
        return FALSE;
    }
    const ULONG luma = width * height;
    // What follows luma splits evenly into U and V: at 352x288 in 4:2:0, U starts at 101376 and V
    // 25344 bytes later, at 126720.
    const ULONG chromaPlane = (total - luma) / 2;
    planes->y = buffer;
    planes->u = buffer + luma;
    planes->v = buffer + luma + chromaPlane;
    planes->width = width;
    planes->height = height;
    planes->lumaStride = width;
    planes->chromaStride = width / 2;
    planes->chromaRowShift = form == ChromaForm::Yuv420 ? 1 : 0;
    return TRUE;
}

RowOrder OrientationOf(ULONG sensorKind, OutputFamily family, ULONG rows) {
    const LONG last = static_cast<LONG>(rows) - 1;
    const RowOrder forward{0, 1, false};
    const RowOrder backward{last, -1, false};
    if (sensorKind == SensorKindHei) {
        return family == OutputFamily::BottomUpRgb ? RowOrder{last, -1, true}
                                                   : RowOrder{0, 1, true};
    }
    // The Sanyo sensor delivers its rows the other way up from the rest.
    const bool upright = sensorKind == SensorKindSanyo;
    // The bottom-up layout and the Sanyo row order are both reversals and cancel out, so that
    // pairing reads forward.
    if (family == OutputFamily::BottomUpRgb) {
        return upright ? forward : backward;
    }
    return upright ? backward : forward;
}

RowOrder I420ChromaRowsFrom422(ULONG sensorKind, ULONG rows) {
    if (sensorKind == SensorKindHei) {
        return RowOrder{0, 2, true};
    }
    if (sensorKind == SensorKindSanyo) {
        // With 120 rows this reads 118, 116 and so on down to 0, while the default below reads 1,
        // 3 up to 119. Either way rows / 2 steps stay inside the plane.
        return RowOrder{static_cast<LONG>(rows) - 2, -2, false};
    }
    return RowOrder{1, 2, false};
}

#include "convert/planar_driver.h"

#include <cstring>

namespace {

// Mirrored rows are converted in pieces of this many pixels through reversed copies on the stack.
constexpr ULONG kMirrorPiece = 64;

void ReverseBytes(const UCHAR* source, ULONG count, UCHAR* out) {
    for (ULONG i = 0; i < count; ++i) {
        out[i] = source[count - 1 - i];
    }
}

void ConvertMirroredRow(const UCHAR* y, const UCHAR* u, const UCHAR* v, ULONG width,
                        RowKernel kernel, const void* context, UCHAR* out, ULONG bytesPerPixel) {
    UCHAR luma[kMirrorPiece];
    UCHAR cu[kMirrorPiece / 2];
    UCHAR cv[kMirrorPiece / 2];
    // Output columns x0 .. x0 + n - 1 come from source columns width - x0 - n .. width - x0 - 1;
    // with width, x0 and n even those start on a chroma pair, so chroma reverses the same way.
    for (ULONG x0 = 0; x0 < width; x0 += kMirrorPiece) {
        const ULONG n = width - x0 < kMirrorPiece ? width - x0 : kMirrorPiece;
        const ULONG start = width - x0 - n;
        ReverseBytes(y + start, n, luma);
        ReverseBytes(u + start / 2, n / 2, cu);
        ReverseBytes(v + start / 2, n / 2, cv);
        kernel(luma, cu, cv, out + x0 * bytesPerPixel, n, context);
    }
}

}  // namespace

void ConvertPlanarRows(const DecodedPlanes& planes, const RowOrder& order, RowKernel kernel,
                       const void* context, UCHAR* out, ULONG outStride, ULONG bytesPerPixel,
                       RowKernel mirroredKernel, RowPairKernel pairKernel) {
    const bool pairs = pairKernel != nullptr && !order.mirrored && planes.chromaRowShift == 1;
    LONG row = order.firstRow;
    for (ULONG m = 0; m < planes.height; ++m, row += order.rowStep, out += outStride) {
        const ULONG sourceRow = static_cast<ULONG>(row);
        const ULONG chromaRow = sourceRow >> planes.chromaRowShift;
        const UCHAR* y = planes.y + sourceRow * planes.lumaStride;
        const UCHAR* u = planes.u + chromaRow * planes.chromaStride;
        const UCHAR* v = planes.v + chromaRow * planes.chromaStride;
        // The next output row from the other luma row of this chroma row: both in one pass.
        const ULONG nextRow = static_cast<ULONG>(row + order.rowStep);
        if (pairs && m + 1 < planes.height && (nextRow >> 1) == chromaRow) {
            pairKernel(y, planes.y + nextRow * planes.lumaStride, u, v, out, out + outStride,
                       planes.width, context);
            ++m;
            row += order.rowStep;
            out += outStride;
        } else if (order.mirrored && mirroredKernel != nullptr) {
            mirroredKernel(y, u, v, out, planes.width, context);
        } else if (order.mirrored) {
            ConvertMirroredRow(y, u, v, planes.width, kernel, context, out, bytesPerPixel);
        } else {
            kernel(y, u, v, out, planes.width, context);
        }
    }
}

void CopyPlaneRows(const UCHAR* source, ULONG sourceStride, ULONG width, ULONG rows,
                   const RowOrder& order, UCHAR* out, ULONG outStride) {
    if (!order.mirrored && order.rowStep == 1 && order.firstRow == 0 && sourceStride == width &&
        outStride == width) {
        std::memcpy(out, source, static_cast<size_t>(width) * rows);  // unchanged: one block
        return;
    }
    LONG row = order.firstRow;
    for (ULONG m = 0; m < rows; ++m, row += order.rowStep, out += outStride) {
        const UCHAR* line = source + static_cast<ULONG>(row) * sourceStride;
        if (order.mirrored) {
            ReverseBytes(line, width, out);
        } else {
            std::memcpy(out, line, width);
        }
    }
}

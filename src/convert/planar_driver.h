// The per-frame driver over row kernels: walks the output rows in memory order, finds each one's
// source row from the orientation, and mirrors by feeding the kernel reversed samples.
#pragma once

#include "convert/decoded_frame.h"
#include "convert/row_kernel.h"

// Writes planes.height output rows of planes.width pixels, outStride bytes apart. The order must
// name rows inside the planes (OrientationOf does); planes.width must be even when mirrored.
// A `mirroredKernel`, when given, converts a row from its end itself (output column x from source
// column width - 1 - x) and takes the mirrored rows instead of the reversed copies. A
// `pairKernel`, when given, takes the unmirrored rows two at a time wherever two consecutive output
// rows come from the two luma rows of one chroma row.
void ConvertPlanarRows(const DecodedPlanes& planes, const RowOrder& order, RowKernel kernel,
                       const void* context, UCHAR* out, ULONG outStride, ULONG bytesPerPixel,
                       RowKernel mirroredKernel = nullptr, RowPairKernel pairKernel = nullptr);

// Copies `rows` rows of `width` bytes from a plane, in the given order, reversing each row when
// mirrored.
void CopyPlaneRows(const UCHAR* source, ULONG sourceStride, ULONG width, ULONG rows,
                   const RowOrder& order, UCHAR* out, ULONG outStride);

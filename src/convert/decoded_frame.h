// Where the planes of a decoded frame lie, and which source row feeds each output row.
#pragma once

#include "platform/kernel/types.h"

// Larger frames are refused before any size arithmetic, which then cannot overflow.
constexpr ULONG kMaxFrameDimension = 4096;

enum class ChromaForm {
    Yuv420,  // chroma row c serves luma rows 2c and 2c + 1
    Yuv422,  // chroma row r serves luma row r
};

// Y, then U, then V, rows top to bottom; chroma sample k of a row covers luma columns 2k, 2k + 1.
struct DecodedPlanes {
    const UCHAR* y;
    const UCHAR* u;
    const UCHAR* v;
    ULONG width;
    ULONG height;
    ULONG lumaStride;
    ULONG chromaStride;
    ULONG chromaRowShift;  // luma row r takes chroma row r >> chromaRowShift
};

// Both dimensions even, non-zero and at most kMaxFrameDimension.
bool FrameDimensionsValid(ULONG width, ULONG height);
// Bytes of the three planes back to back; 0 for dimensions that are not valid.
ULONG DecodedFrameBytes(ULONG width, ULONG height, ChromaForm form);
// FALSE when the dimensions are not valid or the buffer cannot hold the planes.
BOOLEAN LocateDecodedPlanes(const UCHAR* buffer, ULONG bufferLength, ULONG width, ULONG height,
                            ChromaForm form, DecodedPlanes* planes);

// Output row m (memory order) takes source row firstRow + m * rowStep; when mirrored, output
// column x takes source column width - 1 - x.
struct RowOrder {
    LONG firstRow;
    LONG rowStep;
    bool mirrored;
};

enum class OutputFamily {
    BottomUpRgb,  // RGB555, RGB24: memory row 0 is the bottom of the picture
    TopDownYuv,   // YUY2, I420
};

// The orientation of each sensor kind over `rows` rows. Kinds 1 and 2 (and any unknown kind) put
// source row 0 at the top of the picture, kind 3 at the bottom, kind 4 at the top mirrored.
RowOrder OrientationOf(ULONG sensorKind, OutputFamily family, ULONG rows);

// The chroma rows an I420 frame keeps from a 4:2:2 source of `rows` chroma rows: every other one,
// chosen and ordered per sensor kind.
RowOrder I420ChromaRowsFrom422(ULONG sensorKind, ULONG rows);

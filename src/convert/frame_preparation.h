// What every converter does before its first pixel: line doubling of the video decoder's field,
// smoothing of the rows the bridge inserted at 352x288, and finding the planes to convert.
#pragma once

#include "convert/decoded_frame.h"
#include "driver/device_context.h"

// Builds a width x (2 * fieldRows) 4:2:0 frame at `frame` from a width x fieldRows 4:2:0 field:
// row 2k is field row k, row 2k + 1 the rounded-down average of field rows k and k + 1 (the last
// one a copy of the row above), each field chroma row serving two frame chroma rows. The caller
// makes sure `field` and `frame` hold their planes.
void DoubleFieldLines(const UCHAR* field, ULONG width, ULONG fieldRows, UCHAR* frame);

// Rewrites each flagged luma row in place as the rounded-down average of its neighbours. Rows 0
// and rows - 1 have no two neighbours and are never rewritten; flags beyond flagCount are clear.
void SmoothInsertedRows(const USHORT* flags, ULONG flagCount, UCHAR* luma, ULONG width, ULONG rows);

// The sensor kind of the device, 0 when it has no sensor record.
ULONG SensorKindOf(const DeviceContext* device);

// Prepares a decoded 4:2:0 frame of the device's negotiated size and finds its planes. The
// video decoder's 640x480 frames arrive as one 240-row field and are doubled into `scratch`; at
// 352 wide the inserted rows are smoothed in `source`. FALSE when the size is not valid or a
// buffer is too short for it: the frame is then not converted.
BOOLEAN PrepareYuv420Frame(const DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* scratch, ULONG scratchLength, DecodedPlanes* planes);

// Bytes at the start of the raw frame that converting a frame may overwrite (the doubled field
// frame), 0 when the raw frame is only read.
ULONG RawFrameScratchBytes(const DeviceContext* device);

// Finds the planes of a decoded 4:2:2 frame; no preparation applies at 160 wide.
BOOLEAN LocateYuv422Frame(const DeviceContext* device, const UCHAR* source, ULONG sourceLength,
                          DecodedPlanes* planes);

// Bytes of a converted frame of the device's size at `bytesPerPixelTimes2` / 2 bytes per pixel;
// 0 when the size is not valid. Converters write exactly this many bytes.
ULONG ConvertedFrameBytes(const DeviceContext* device, ULONG bytesPerPixelTimes2);

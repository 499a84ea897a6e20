// Plane geometry and block placement. The planes are 8-bit, one per frame component, back to back
// in increasing component identifier order; a plane's width is also its row stride.
#pragma once

#include "jpeg/decoder_records.h"

// Plane sizes and offsets, the MCU grid, totalPlaneBytes. Fails the frame when the planes do not
// fit the decode buffer.
void ComputePlaneGeometry(JpegDecoder* d);
void ComputeScanGeometry(JpegDecoder* d);
// Whether the planes the frame header describes lie inside the decode buffer.
bool PlanesFitBuffer(const JpegDecoder* d);

// Where the current MCU of component c starts in its plane, as a row and column; false when the
// planes are unusable or c has none.
struct McuPlacement {
    ULONG row;
    ULONG column;
};
bool PlaceMcu(const JpegDecoder* d, LONG c, McuPlacement* placement);
// Row addresses of block (y, x) of component c in the MCU placed at `placement`; false (nothing to
// write) when the block would not lie wholly inside its plane.
bool BlockRowAddresses(const JpegDecoder* d, LONG c, const McuPlacement& placement, LONG y, LONG x,
                       UCHAR* rows[8]);
void AdvanceBlockPosition(JpegDecoder* d, LONG j, LONG y, LONG x, LONG vCount, LONG hCount);

// Marker handling and the four headers the decoder reads (frame, scan, restart interval, line
// count). Every count and identifier is checked before it indexes a record.
#pragma once

#include "jpeg/decoder_records.h"

// Code of the marker found and handled, or -1 when data starts here or nothing can be read.
LONG ReadMarker(JpegDecoder* d);
LONG ProcessMarker(JpegDecoder* d);
// -1 when no marker is where one is required; else 0 after a run of markers.
LONG ParseMarkers(JpegDecoder* d);
// The code of the marker at the read position without consuming it, or 0.
LONG PeekMarker(JpegDecoder* d);

void ParseFrameHeader(JpegDecoder* d);
void ParseScanHeader(JpegDecoder* d);
void ParseRestartInterval(JpegDecoder* d);
void ParseLineCount(JpegDecoder* d);

// Format matching against the pins' ranges and data intersection.
#pragma once

#include "driver/device_context.h"

// TRUE when the format (a KS_DATAFORMAT_VIDEOINFOHEADER) matches one of the pin's ranges in
// major type, subtype, specifier, width, height and image size.
BOOLEAN FormatInFormats(const KSDATAFORMAT* format, ULONG streamNumber);
BOOLEAN SameDataRange(const KSDATARANGE* a, const KSDATARANGE* b);
// Bytes of a bitmap of this depth and size with rows padded to four bytes; the height's sign
// (bottom-up or top-down) does not matter.
ULONG BitmapImageSize(USHORT bitCount, LONG width, LONG height);
// Turns the client's range into a format of the pin; writes the request's status and byte count.
NTSTATUS DataIntersection(HW_STREAM_REQUEST_BLOCK* srb);

// The per-device colour lookup tables of the table path: RGB555 words and the RGB24 terms.
#pragma once

#include "driver/device_context.h"

constexpr ULONG kRgb555TableEntries = 32768;
constexpr ULONG kRgb555TableBytes = kRgb555TableEntries * sizeof(USHORT);
constexpr ULONG kRgb24TermEntries = 256;
constexpr ULONG kRgb24TermTableBytes = kRgb24TermEntries * sizeof(LONG);

// The RGB24 term tables: entry s is ((s - offset) x gain) >> 10, the shift an arithmetic one.
constexpr LONG kLumaTermOffset = 16;
constexpr LONG kChromaTermOffset = 128;
constexpr LONG kLumaTermGain = 1192;
constexpr LONG kVToRedTermGain = 1634;
constexpr LONG kUToBlueTermGain = 2065;
constexpr LONG kUToGreenTermGain = 401;
constexpr LONG kVToGreenTermGain = 833;

// BT.601 video range in fixed point with gains scaled by 1024; the word is x RRRRR GGGGG BBBBB.
USHORT Rgb555FromYuv(UCHAR y, UCHAR u, UCHAR v);

// Index of the entry that converts a sample triple: the top five bits of Y, U and V.
inline ULONG Rgb555TableIndex(UCHAR y, UCHAR u, UCHAR v) {
    return static_cast<ULONG>(y >> 3) << 10 | static_cast<ULONG>(u >> 3) << 5 | (v >> 3);
}

// FALSE when the table already exists (left as it is) or cannot be allocated.
BOOLEAN BuildRgb555Table(DeviceContext* device);
// FALSE when any of the five term tables already exists (nothing is done) or an allocation
// failed; tables that were allocated stay in their fields for the normal free.
BOOLEAN BuildRgb24Tables(DeviceContext* device);

// Release the tables of one bit count; each pointer is null afterwards.
void FreeRgb555Table(DeviceContext* device);
void FreeRgb24Tables(DeviceContext* device);

// TRUE when every table the RGB24 table path reads exists.
BOOLEAN HasRgb24Tables(const DeviceContext* device);

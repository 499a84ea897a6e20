// The JPEG decoder: one per device, decoding the camera's table-less baseline frames into planes.
#pragma once

#include "driver/device_context.h"

// Allocates the device's decoder records (no tables yet: frames fail until tables are built).
void AllocateJpegDecoder(DeviceContext* device);
// Frees the records and every table; no decode may run afterwards until the next allocation.
void ReleaseJpegDecoder(DeviceContext* device);

// Decodes one frame into Y, U and V planes at decodeBuffer, which holds decodeBufferSize bytes.
// Returns 1 when the frame was decoded, 0 when it failed. When the stream was read to its end the
// total plane size is stored through totalBytesOut, whatever the result.
ULONG DecodeJpegFrame(JpegDecoder* decoder, const UCHAR* frame, ULONG frameLength,
                      UCHAR* decodeBuffer, ULONG decodeBufferSize, ULONG* totalBytesOut);

// Builds the decoder's tables for a quality index and writes the quantization tables to the
// bridge. TRUE when all register writes succeeded.
BOOLEAN ProgramCompressionQuality(DeviceContext* device, ULONG qualityIndex);

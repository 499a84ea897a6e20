// RGB555 and RGB24 output: bottom-up bitmaps from decoded frames, by lookup tables or by the SIMD
// colour arithmetic.
//
// Every converter writes exactly one frame of the device's negotiated size into `frameBuffer`
// and returns its byte count, or writes nothing and returns 0 when the buffer is shorter than the
// frame, the decoded planes do not fit their buffer, or the table the frame needs is missing.
// `scratch` is the raw frame buffer, free once its frame has been decoded.
#pragma once

#include "convert/converter_rows.h"
#include "convert/decoded_frame.h"
#include "driver/device_context.h"

ULONG ConvertYuv420ToRgb555(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                            UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                            ULONG scratchLength);
ULONG ConvertYuv422ToRgb555(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                            UCHAR* frameBuffer, ULONG frameBufferLength);
ULONG ConvertYuv420ToRgb24(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                           ULONG scratchLength);
ULONG ConvertYuv422ToRgb24(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* frameBuffer, ULONG frameBufferLength);

// A whole 4:2:0 frame through the SIMD colour arithmetic, rows placed by `variant`, with the
// given rows' kernels. The caller has saved the floating-point state.
void SimdYuv420ToRgb555(const DecodedPlanes& planes, UCHAR* out, ULONG outStride,
                        const RowOrder& variant, const ConverterRows& rows);
void SimdYuv420ToRgb24(const DecodedPlanes& planes, UCHAR* out, ULONG outStride,
                       const RowOrder& variant, const ConverterRows& rows);

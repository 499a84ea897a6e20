/*
 * Turns decoded YUV planes into RGB555 or RGB24 frames. Each public converter hands a constant
 * format descriptor to the shared 4:2:0 or 4:2:2 routine, which checks the output buffer, obtains
 * the planes and passes them to ConvertRgb. That tries up to three paths in turn: the SIMD colour
 * arithmetic (4:2:0 sources), vector rows that reproduce the table results, then the table rows
 * themselves. The last two require the device's tables.
 */
#include "convert/rgb_output.h"

#include "convert/color_tables.h"
#include "convert/frame_preparation.h"
#include "convert/planar_driver.h"
#include "convert/simd_state.h"
#include "convert/table_color_rows.h"

namespace {

// Holds what differs between the output formats, so that ConvertRgb states the choice of path once
// for both.
struct RgbFormat {
    ULONG bytesPerPixel;
    void (*simdFrame)(const DecodedPlanes&, UCHAR*, ULONG, const RowOrder&, const ConverterRows&);
    RowKernel tableRow;
    RowPairKernel tableRowPair;  // null: every row on its own
    bool (*hasTables)(const DeviceContext*);
    // The table path's bytes from vector registers, where the device's rows have such kernels
    // (null members: none for this format).
    RowKernel ConverterRows::*vectorTableRow;
    // ConvertRgb dereferences this after testing only vectorTableRow, so a format sets both
    // members or neither.
    RowPairKernel ConverterRows::*vectorTableRowPair;
};

bool HasRgb555Table(const DeviceContext* device) {
    return device->rgb555Table != nullptr;
}
bool HasRgb24TermTables(const DeviceContext* device) {
    return HasRgb24Tables(device) != FALSE;
}

// Without vector table rows, a frame that misses the SIMD arithmetic goes straight to
// TableRgb555Row, one row at a time.
constexpr RgbFormat kRgb555{
    2, SimdYuv420ToRgb555, TableRgb555Row, nullptr, HasRgb555Table, nullptr, nullptr};
constexpr RgbFormat kRgb24{3,
                           SimdYuv420ToRgb24,
                           TableRgb24Row,
                           TableRgb24RowPair,
                           HasRgb24TermTables,
                           &ConverterRows::tableRgb24,
                           &ConverterRows::tableRgb24Pair};

// Frames this narrow always take the table path.
constexpr ULONG kTableOnlyWidth = 160;

// Relies on its callers having checked the buffer length. When RunWithSimdState returns false, the
// next path is tried.
ULONG ConvertRgb(const RgbFormat& format, DeviceContext* device, const DecodedPlanes& planes,
                 bool simdAllowed, UCHAR* frameBuffer) {
    const ULONG bytes = planes.width * planes.height * format.bytesPerPixel;
    const ULONG stride = planes.width * format.bytesPerPixel;
    const RowOrder order =
        OrientationOf(SensorKindOf(device), OutputFamily::BottomUpRgb, planes.height);
    // The width test is strict: 160 pixels still go to the tables, 161 may use SIMD.
    // RunWithSimdState comes last, so it is not called when another condition fails.
    if (simdAllowed && processorHasMmx != 0 && planes.width > kTableOnlyWidth &&
        RunWithSimdState([&] {
            format.simdFrame(planes, frameBuffer, stride, order, ConverterRowsOf(device));
        })) {
        return bytes;
    }
    // The table path; also taken for a frame whose floating-point state could not be saved.
    if (!format.hasTables(device)) {
        // This covers the vector rows too: they read no table, yet a frame without its tables ends
        // here.
        return 0;
    }
    if (format.vectorTableRow != nullptr && processorHasMmx != 0) {
        const ConverterRows& rows = ConverterRowsOf(device);
        const RowKernel row = rows.*format.vectorTableRow;
        // A null kernel skips RunWithSimdState altogether. The context is null because these rows
        // compute the table terms instead of looking them up.
        if (row != nullptr && RunWithSimdState([&] {
                ConvertPlanarRows(planes, order, row, nullptr, frameBuffer, stride,
                                  format.bytesPerPixel, nullptr, rows.*format.vectorTableRowPair);
            })) {
            return bytes;
        }
    }
    // The device is the context here, because these kernels look up its tables.
    ConvertPlanarRows(planes, order, format.tableRow, device, frameBuffer, stride,
                      format.bytesPerPixel, nullptr, format.tableRowPair);
    return bytes;
}

ULONG ConvertYuv420ToRgb(const RgbFormat& format, DeviceContext* device, UCHAR* source,
                         ULONG sourceLength, UCHAR* frameBuffer, ULONG frameBufferLength,
                         UCHAR* scratch, ULONG scratchLength) {
    const ULONG bytes = ConvertedFrameBytes(device, 2 * format.bytesPerPixel);
    DecodedPlanes planes;
    // A zero size needs its own test: no unsigned length is below 0, so the length comparison
    // would let it through. A short buffer fails before PrepareYuv420Frame runs.
    if (bytes == 0 || frameBuffer == nullptr || frameBufferLength < bytes ||
        !PrepareYuv420Frame(device, source, sourceLength, scratch, scratchLength, &planes)) {
        return 0;
    }
    return ConvertRgb(format, device, planes, true, frameBuffer);
}

ULONG ConvertYuv422ToRgb(const RgbFormat& format, DeviceContext* device, UCHAR* source,
                         ULONG sourceLength, UCHAR* frameBuffer, ULONG frameBufferLength) {
    const ULONG bytes = ConvertedFrameBytes(device, 2 * format.bytesPerPixel);
    DecodedPlanes planes;
    if (bytes == 0 || frameBuffer == nullptr || frameBufferLength < bytes ||
        !LocateYuv422Frame(device, source, sourceLength, &planes)) {
        return 0;
    }
    // False rules out the SIMD colour arithmetic, but RGB24 may still take the vector table rows.
    return ConvertRgb(format, device, planes, false, frameBuffer);
}

}  // namespace

ULONG ConvertYuv420ToRgb555(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                            UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                            ULONG scratchLength) {
    return ConvertYuv420ToRgb(kRgb555, device, source, sourceLength, frameBuffer, frameBufferLength,
                              scratch, scratchLength);
}

ULONG ConvertYuv422ToRgb555(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                            UCHAR* frameBuffer, ULONG frameBufferLength) {
    return ConvertYuv422ToRgb(kRgb555, device, source, sourceLength, frameBuffer,
                              frameBufferLength);
}

ULONG ConvertYuv420ToRgb24(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* frameBuffer, ULONG frameBufferLength, UCHAR* scratch,
                           ULONG scratchLength) {
    return ConvertYuv420ToRgb(kRgb24, device, source, sourceLength, frameBuffer, frameBufferLength,
                              scratch, scratchLength);
}

ULONG ConvertYuv422ToRgb24(DeviceContext* device, UCHAR* source, ULONG sourceLength,
                           UCHAR* frameBuffer, ULONG frameBufferLength) {
    return ConvertYuv422ToRgb(kRgb24, device, source, sourceLength, frameBuffer, frameBufferLength);
}

// The null context suits kernels that work from constant gains and look nothing up.
void SimdYuv420ToRgb555(const DecodedPlanes& planes, UCHAR* out, ULONG outStride,
                        const RowOrder& variant, const ConverterRows& rows) {
    ConvertPlanarRows(planes, variant, rows.rgb555, nullptr, out, outStride, 2, nullptr,
                      rows.rgb555Pair);
}

void SimdYuv420ToRgb24(const DecodedPlanes& planes, UCHAR* out, ULONG outStride,
                       const RowOrder& variant, const ConverterRows& rows) {
    ConvertPlanarRows(planes, variant, rows.rgb24, nullptr, out, outStride, 3, nullptr,
                      rows.rgb24Pair);
}

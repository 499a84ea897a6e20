// The row kernels a device's converters run, chosen once when the device's output format is set
// up: those of the widest vector extension the processor reports, down to the scalar rows.
//
// Whether vector registers may be used at all for a frame is decided per frame as before (the
// driver-wide MMX flag and a saved floating-point state); this only says which kernels run then.
#pragma once

#include "convert/row_kernel.h"
#include "driver/device_context.h"

enum class SimdLevel : ULONG {
    None,   // scalar rows
    Sse2,   // sixteen (colour) and thirty-two (YUY2) pixels per step
    Ssse3,  // byte shuffles for RGB24 and mirrored YUY2
    Avx2,   // thirty-two and sixty-four pixels per step, two rows per chroma row
};

struct ConverterRows {
    SimdLevel level;
    RowKernel rgb555;
    RowPairKernel rgb555Pair;  // null where the level has no pair row
    RowKernel rgb24;
    RowPairKernel rgb24Pair;
    RowKernel yuy2;
    RowPairKernel yuy2Pair;
    RowKernel yuy2Mirrored;  // null: mirrored rows go through reversed copies
    // The RGB24 table path's arithmetic, byte for byte, in vector registers; null where the level
    // has none (the table rows then run).
    RowKernel tableRgb24 = nullptr;
    RowPairKernel tableRgb24Pair = nullptr;
};

// The widest level this processor runs (detected once), lowered to the cap while one is set.
SimdLevel ProcessorSimdLevel();
// Tests and benchmarks: act as if the processor stopped at `cap` (SimdLevel::Avx2 lifts it).
// Devices set up afterwards take the capped level.
void CapSimdLevel(SimdLevel cap);

// The rows of a level, or of the next lower one this build has.
const ConverterRows& ConverterRowsFor(SimdLevel level);

// Records in the device the rows of this processor's level.
void SelectConverterRows(DeviceContext* device);
// The rows the device recorded; this processor's when it has recorded none.
const ConverterRows& ConverterRowsOf(const DeviceContext* device);

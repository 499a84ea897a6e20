/*
 * Chooses the row functions that suit both the processor and the build. The processor is examined
 * once, an adjustable cap may lower the result, and the final level indexes a static array of
 * ready-made sets. A device keeps a pointer into that array, so it owns nothing and its choice
 * stays put when the cap changes later.
 */
#include "convert/converter_rows.h"

#include <atomic>

#include "convert/simd_color_math.h"
#include "convert/yuy2_rows.h"
#include "platform/kernel/cpu_features.h"

namespace {

// Starts at the highest level, which means no cap.
std::atomic<ULONG> gCap{static_cast<ULONG>(SimdLevel::Avx2)};

SimdLevel DetectedLevel() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's query also checks that the system saves the 256-bit registers.
    if (__builtin_cpu_supports("avx2")) {
        return SimdLevel::Avx2;
    }
    if (__builtin_cpu_supports("ssse3")) {
        return SimdLevel::Ssse3;
    }
#endif
    return cpu::HasSse2() ? SimdLevel::Sse2 : SimdLevel::None;
}

// Starts from the scalar rows and lays each level reached over the previous one. A level whose
// functions are null in this build is passed over, and rows.level then names the set really taken,
// which can be lower than the one asked for.
ConverterRows RowsOf(SimdLevel level) {
    ConverterRows rows{SimdLevel::None, SimdRgb555RowScalar,
                       nullptr,         SimdRgb24RowScalar,
                       nullptr,         Yuy2Row,
                       nullptr,         nullptr};
    if (level >= SimdLevel::Sse2 && SimdRgb555RowSse2 != nullptr) {
        rows = ConverterRows{SimdLevel::Sse2, SimdRgb555RowSse2, nullptr, SimdRgb24RowSse2,
                             nullptr,         Yuy2RowSse2,       nullptr, Yuy2MirroredRowSse2};
    }
    if (level >= SimdLevel::Ssse3 && SimdRgb24RowSsse3 != nullptr) {
        rows.level = SimdLevel::Ssse3;
        // Only these two rows change; RGB555 and plain YUY2 keep what the lower level put there.
        rows.rgb24 = SimdRgb24RowSsse3;
        rows.yuy2Mirrored = Yuy2MirroredRowSsse3;
    }
    if (level >= SimdLevel::Avx2 && SimdRgb555RowAvx2 != nullptr && Yuy2RowAvx2 != nullptr) {
        rows = ConverterRows{SimdLevel::Avx2,  SimdRgb555RowAvx2,    SimdRgb555RowPairAvx2,
                             SimdRgb24RowAvx2, SimdRgb24RowPairAvx2, Yuy2RowAvx2,
                             Yuy2RowPairAvx2,  Yuy2MirroredRowAvx2};
        rows.tableRgb24 = TableRgb24RowAvx2;
        rows.tableRgb24Pair = TableRgb24RowPairAvx2;
    }
    return rows;
}

}  // namespace

SimdLevel ProcessorSimdLevel() {
    // The static makes detection run on the first call only, while the cap is loaded on every call
    // and so takes effect at once.
    static const SimdLevel detected = DetectedLevel();
    const auto cap = static_cast<SimdLevel>(gCap.load());
    return detected < cap ? detected : cap;
}

void CapSimdLevel(SimdLevel cap) {
    gCap = static_cast<ULONG>(cap);
}

const ConverterRows& ConverterRowsFor(SimdLevel level) {
    static const ConverterRows rows[] = {RowsOf(SimdLevel::None), RowsOf(SimdLevel::Sse2),
                                         RowsOf(SimdLevel::Ssse3), RowsOf(SimdLevel::Avx2)};
    // Relies on the enumerators running from 0 to 3 in the order of the array; a new level needs
    // its entry at the matching position.
    return rows[static_cast<ULONG>(level)];
}

void SelectConverterRows(DeviceContext* device) {
    device->converterRows = &ConverterRowsFor(ProcessorSimdLevel());
}

const ConverterRows& ConverterRowsOf(const DeviceContext* device) {
    return device->converterRows != nullptr ? *device->converterRows
                                            : ConverterRowsFor(ProcessorSimdLevel());
}

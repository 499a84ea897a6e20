/*
 * Builds and frees the lookup tables that replace per-pixel multiplication. The RGB555 table maps
 * a 15-bit index of Y, U and V straight to a finished word, while the RGB24 tables hold one
 * product term per sample value, to be summed and clamped by their reader. The tables live in
 * nonpaged pool, with their pointers in the device context. A builder refuses to replace existing
 * tables, so a rebuild needs a free first, and a free must wait until no conversion is still
 * reading them.
 */
#include "convert/color_tables.h"

#include "platform/kernel/pool.h"

namespace {

LONG ClampToByte(LONG value) {
    if (value > 255) {
        value = 255;
    }
    if (value < 0) {
        value = 0;
    }
    return value;
}

// Arithmetic shift: floor division by 1024 for negative terms too.
LONG ScaledTerm(LONG sample, LONG offset, LONG gain) {
    // For sample 0, offset 128 and gain 1634 the product is -209152, or -204.25 after scaling, and
    // the shift gives -205.
    return ((sample - offset) * gain) >> 10;
}

LONG* AllocateTermTable() {
    return static_cast<LONG*>(
        ExAllocatePoolWithTag(NonPagedPool, kRgb24TermTableBytes, POOL_TAG_WDM));
}

}  // namespace

USHORT Rgb555FromYuv(UCHAR yIn, UCHAR uIn, UCHAR vIn) {
    const LONG y = static_cast<LONG>(yIn) - 16;
    const LONG u = static_cast<LONG>(uIn) - 128;
    const LONG v = static_cast<LONG>(vIn) - 128;
    // The terms are summed before the single shift, so rounding happens once per channel. Y = 255
    // with neutral chroma gives 239 * 1192 >> 10 = 278, which is why the clamp is needed.
    const LONG r = ClampToByte((1192 * y + 1634 * v) >> 10);
    const LONG g = ClampToByte((1192 * y - 833 * v - 401 * u) >> 10);
    const LONG b = ClampToByte((1192 * y + 2065 * u) >> 10);
    // Keeps the top five bits of each channel: 255, 255, 255 becomes 0x7C00 | 0x03E0 | 0x001F =
    // 0x7FFF.
    return static_cast<USHORT>((r & 0xF8) << 7 | (g & 0xF8) << 2 | (b & 0xF8) >> 3);
}

BOOLEAN BuildRgb555Table(DeviceContext* device) {
    if (device->rgb555Table != nullptr) {
        return FALSE;
    }
    device->rgb555TableSize = kRgb555TableBytes;
    auto* table = static_cast<USHORT*>(
        ExAllocatePoolWithTag(NonPagedPool, device->rgb555TableSize, POOL_TAG_WDM));
    if (table == nullptr) {
        return FALSE;
    }
    for (ULONG i = 0; i < kRgb555TableEntries; ++i) {
        // Undoes the packing of Rgb555TableIndex, with the three dropped low bits as zero. Index
        // 0x4210 unpacks to 16, 16, 16, hence samples 128, 128, 128, and its entry is a grey of
        // 130 per channel, stored as 0x4210.
        table[i] = Rgb555FromYuv(static_cast<UCHAR>(((i >> 10) & 31) * 8),
                                 static_cast<UCHAR>(((i >> 5) & 31) * 8),
                                 static_cast<UCHAR>((i & 31) * 8));
    }
    // Stored only after the last entry is filled, so a non-null pointer stands for a complete
    // table.
    device->rgb555Table = table;
    return TRUE;
}

BOOLEAN BuildRgb24Tables(DeviceContext* device) {
    // One leftover table from a failed build is enough to refuse; FreeRgb24Tables has to run
    // before another attempt.
    if (device->yTable != nullptr || device->vToRedTable != nullptr ||
        device->uToBlueTable != nullptr || device->uToGreenTable != nullptr ||
        device->vToGreenTable != nullptr) {
        return FALSE;
    }
    device->yTable = AllocateTermTable();
    device->vToRedTable = AllocateTermTable();
    device->uToBlueTable = AllocateTermTable();
    device->uToGreenTable = AllocateTermTable();
    device->vToGreenTable = AllocateTermTable();
    if (!HasRgb24Tables(device)) {
        return FALSE;
    }
    for (LONG i = 0; i < static_cast<LONG>(kRgb24TermEntries); ++i) {
        device->yTable[i] = ScaledTerm(i, kLumaTermOffset, kLumaTermGain);
        device->vToRedTable[i] = ScaledTerm(i, kChromaTermOffset, kVToRedTermGain);
        device->uToBlueTable[i] = ScaledTerm(i, kChromaTermOffset, kUToBlueTermGain);
        // Both green gains are positive, so a reader must subtract these two terms from the luma
        // term, as Rgb555FromYuv does.
        device->uToGreenTable[i] = ScaledTerm(i, kChromaTermOffset, kUToGreenTermGain);
        device->vToGreenTable[i] = ScaledTerm(i, kChromaTermOffset, kVToGreenTermGain);
    }
    return TRUE;
}

void FreeRgb555Table(DeviceContext* device) {
    FreePoolAndClear(device->rgb555Table);
}

void FreeRgb24Tables(DeviceContext* device) {
    FreePoolAndClear(device->yTable);
    FreePoolAndClear(device->vToRedTable);
    FreePoolAndClear(device->uToBlueTable);
    FreePoolAndClear(device->uToGreenTable);
    FreePoolAndClear(device->vToGreenTable);
}

BOOLEAN HasRgb24Tables(const DeviceContext* device) {
    return device->yTable != nullptr && device->vToRedTable != nullptr &&
           device->uToBlueTable != nullptr && device->uToGreenTable != nullptr &&
           device->vToGreenTable != nullptr;
}

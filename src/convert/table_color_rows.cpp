#include "convert/table_color_rows.h"

#include "convert/color_tables.h"

namespace {

inline UCHAR Clamp(LONG value) {
    return static_cast<UCHAR>(value > 255 ? 255 : (value < 0 ? 0 : value));
}

}  // namespace

void TableRgb555Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                    const void* context) {
    const USHORT* table = static_cast<const DeviceContext*>(context)->rgb555Table;
    for (ULONG x = 0; x < width; ++x) {
        const USHORT word = table[Rgb555TableIndex(y[x], u[x / 2], v[x / 2])];
        out[2 * x] = static_cast<UCHAR>(word);
        out[2 * x + 1] = static_cast<UCHAR>(word >> 8);
    }
}

void TableRgb24Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                   const void* context) {
    const auto* device = static_cast<const DeviceContext*>(context);
    for (ULONG x = 0; x < width; ++x) {
        const LONG luma = device->yTable[y[x]];
        const UCHAR cu = u[x / 2];
        const UCHAR cv = v[x / 2];
        out[3 * x] = Clamp(luma + device->uToBlueTable[cu]);
        out[3 * x + 1] = Clamp(luma - device->vToGreenTable[cv] - device->uToGreenTable[cu]);
        out[3 * x + 2] = Clamp(luma + device->vToRedTable[cv]);
    }
}

#include "convert/table_color_rows.h"

#include "convert/color_tables.h"

namespace {

// The clamp to 0..255 as a look-up: a luma term plus or minus chroma terms of the tables lies in
// [-278, 535], inside the table's [-kClampLow, 1024 - kClampLow). (The mask keeps any other value
// inside the table too.)
constexpr LONG kClampLow = 320;
struct ClampTable {
    UCHAR bytes[1024];
    constexpr ClampTable() : bytes() {
        for (LONG i = 0; i < 1024; ++i) {
            const LONG v = i - kClampLow;
            bytes[i] = static_cast<UCHAR>(v > 255 ? 255 : (v < 0 ? 0 : v));
        }
    }
};
constexpr ClampTable kClampTable;

inline UCHAR Clamp(LONG value) {
    return kClampTable.bytes[(value + kClampLow) & 1023];
}

}  // namespace

void TableRgb555Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                    const void* context) {
    // The table's address in a local: the byte stores below may alias the device record, so a
    // read through it would be repeated for every pixel.
    const USHORT* const table = static_cast<const DeviceContext*>(context)->rgb555Table;
    for (ULONG x = 0; x < width; ++x) {
        const USHORT word = table[Rgb555TableIndex(y[x], u[x / 2], v[x / 2])];
        out[2 * x] = static_cast<UCHAR>(word);
        out[2 * x + 1] = static_cast<UCHAR>(word >> 8);
    }
}

namespace {

// The five term tables, read once per row (the byte stores may alias the device record).
struct Rgb24Terms {
    const LONG* luma;
    const LONG* uBlue;
    const LONG* uGreen;
    const LONG* vGreen;
    const LONG* vRed;
    explicit Rgb24Terms(const void* context) {
        const auto* device = static_cast<const DeviceContext*>(context);
        luma = device->yTable;
        uBlue = device->uToBlueTable;
        uGreen = device->uToGreenTable;
        vGreen = device->vToGreenTable;
        vRed = device->vToRedTable;
    }
};

// One chroma sample's terms, shared by the pixels that take it.
struct ChromaTerms {
    LONG blue;
    LONG green;  // subtracted: vToGreen, then uToGreen
    LONG red;
};

inline ChromaTerms TermsOf(const Rgb24Terms& t, UCHAR cu, UCHAR cv) {
    return {t.uBlue[cu], t.vGreen[cv] + t.uGreen[cu], t.vRed[cv]};
}

inline void WriteRgb24(LONG luma, const ChromaTerms& c, UCHAR* out) {
    out[0] = Clamp(luma + c.blue);
    out[1] = Clamp(luma - c.green);
    out[2] = Clamp(luma + c.red);
}

// Pixels x and x + 1 of a row (x even), which share chroma sample x / 2.
inline void WriteRgb24Pair(const Rgb24Terms& t, const UCHAR* y, ULONG x, const ChromaTerms& c,
                           UCHAR* out) {
    WriteRgb24(t.luma[y[x]], c, out + 3 * x);
    WriteRgb24(t.luma[y[x + 1]], c, out + 3 * x + 3);
}

}  // namespace

void TableRgb24Row(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out, ULONG width,
                   const void* context) {
    const Rgb24Terms t(context);
    ULONG x = 0;
    for (; x + 1 < width; x += 2) {
        WriteRgb24Pair(t, y, x, TermsOf(t, u[x / 2], v[x / 2]), out);
    }
    if (x < width) {
        WriteRgb24(t.luma[y[x]], TermsOf(t, u[x / 2], v[x / 2]), out + 3 * x);
    }
}

void TableRgb24RowPair(const UCHAR* y0, const UCHAR* y1, const UCHAR* u, const UCHAR* v,
                       UCHAR* out0, UCHAR* out1, ULONG width, const void* context) {
    const Rgb24Terms t(context);
    ULONG x = 0;
    for (; x + 1 < width; x += 2) {
        const ChromaTerms c = TermsOf(t, u[x / 2], v[x / 2]);
        WriteRgb24Pair(t, y0, x, c, out0);
        WriteRgb24Pair(t, y1, x, c, out1);
    }
    if (x < width) {
        const ChromaTerms c = TermsOf(t, u[x / 2], v[x / 2]);
        WriteRgb24(t.luma[y0[x]], c, out0 + 3 * x);
        WriteRgb24(t.luma[y1[x]], c, out1 + 3 * x);
    }
}

/*
 * Builds, at compile time, the JPEG quantization and Huffman segments declared in the header. The
 * two standard quantization tables are put into zig-zag order first, and most quality rows are
 * then derived from them by division and by overwriting chosen positions. BuildTableData writes
 * each row as two DQT segments and the Huffman tables as four DHT segments, through a Writer that
 * tracks the offset. Since all positions in the derived tables are zig-zag positions, the
 * reordering has to come before any other step.
 */
#include "frames/jpeg_table_data.h"

#include <array>
#include <cstddef>

namespace {

using Table = std::array<UCHAR, 64>;

// The example quantization tables of the JPEG standard, in natural (row-major) order.
constexpr Table kLuminanceNatural = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr Table kChrominanceNatural = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Natural index of each zig-zag position, found by walking the anti-diagonals.
constexpr std::array<UCHAR, 64> ZigZagToNatural() {
    std::array<UCHAR, 64> order{};
    int position = 0;
    // An 8 by 8 block has 15 anti-diagonals, with row + column from 0 to 14.
    for (int sum = 0; sum < 15; ++sum) {
        for (int step = 0; step <= sum; ++step) {
            // Even diagonals run up and to the right, odd ones down and to the left.
            int row = (sum % 2 == 0) ? sum - step : step;
            int col = sum - row;
            // Long diagonals leave the block: for sum 8, row 8 column 0 and row 0 column 8 are
            // skipped and 7 cells remain. In all exactly 64 cells pass, so position never overruns
            // the table. The order starts 0, 1, 8, 16, 9, 2.
            if (row < 8 && col < 8) {
                order[position++] = static_cast<UCHAR>(row * 8 + col);
            }
        }
    }
    return order;
}
constexpr std::array<UCHAR, 64> kZigZag = ZigZagToNatural();

constexpr Table ZigZag(const Table& natural) {
    Table out{};
    for (int i = 0; i < 64; ++i) {
        out[i] = natural[kZigZag[i]];
    }
    return out;
}

// Rounding up keeps a nonzero step from becoming 0, which a quantizer cannot use: 11 divided by 2
// gives (11 + 1) / 2 = 6, and 10 divided by 4 gives 13 / 4 = 3.
constexpr Table DivideRoundingUp(const Table& table, int divisor) {
    Table out{};
    for (int i = 0; i < 64; ++i) {
        out[i] = static_cast<UCHAR>((table[i] + divisor - 1) / divisor);
    }
    return out;
}

// Position 0 is the DC coefficient; the table is passed by value, so the caller's copy keeps its
// own step.
constexpr Table WithDc8(Table table) {
    table[0] = 8;
    return table;
}

// Overwrites every step from this zig-zag position on with 127, whatever it was; it is not a
// limit. From 56 this covers the last 8 positions, the highest frequencies.
constexpr Table Clamp127From(Table table, int from) {
    for (int i = from; i < 64; ++i) {
        table[i] = 127;
    }
    return table;
}

constexpr Table kK1 = ZigZag(kLuminanceNatural);
constexpr Table kK2 = ZigZag(kChrominanceNatural);

// Already in zig-zag order: QualityRows uses it without passing it through ZigZag.
constexpr Table kListA = {6,  5,  5,  6,  5,  5,  7,  6,  6,  6,  8,  8,  7,  8,  10, 17,
                          11, 10, 10, 10, 10, 21, 15, 16, 13, 17, 25, 22, 25, 25, 24, 22,
                          24, 23, 27, 36, 39, 33, 27, 29, 37, 29, 23, 24, 34, 46, 34, 37,
                          40, 41, 43, 44, 43, 26, 33, 48, 51, 46, 42, 50, 39, 43, 43, 42};

constexpr Table ListB() {
    Table out = {8, 8, 8, 10, 9, 10, 20, 17, 17, 20, 42, 28, 24, 28};
    // The initializer sets positions 0 to 13 and leaves the rest 0, so this loop must fill
    // everything from 14 on.
    for (int i = 14; i < 64; ++i) {
        out[i] = 42;
    }
    return out;
}

constexpr Table Row4Luminance() {
    Table out = DivideRoundingUp(kK1, 4);
    // Position 26 is row 1, column 5, where the standard table has 58; the division gives 61 / 4 =
    // 15, and this row needs 14 instead.
    out[26] = 14;
    return out;
}

constexpr Table Row10Luminance() {
    Table out = DivideRoundingUp(kK1, 2);
    // Halving gives 8 at positions 0 and 6 already, so the first ten steps all become 8. Position
    // 14 is lowered, from 24 / 2 = 12.
    for (int position : {1, 2, 3, 4, 5, 7, 8, 9, 14}) {
        out[position] = 8;
    }
    return Clamp127From(out, 55);
}

struct RowTables {
    Table luminance;
    Table chrominance;
};

// The order here is the quality index, so moving a row changes what an index means. Rows 0 and 11
// are the undivided standard tables, and QualityRowFor sends every index past the end to row 11.
// Rows 5 to 10 have DC steps of at least 8 and end in 127s.
constexpr std::array<RowTables, kQualityRowCount> QualityRows() {
    const Table row1L = DivideRoundingUp(kK1, 2), row1C = DivideRoundingUp(kK2, 2);
    const Table row3L = DivideRoundingUp(kK1, 3), row3C = DivideRoundingUp(kK2, 3);
    const Table row4L = Row4Luminance(), row4C = DivideRoundingUp(kK2, 4);
    const Table row5L = Clamp127From(WithDc8(row4L), 56);
    const Table k2Clamped = Clamp127From(kK2, 56);
    return {{
        {kK1, kK2},
        {row1L, row1C},
        {kListA, ListB()},
        {row3L, row3C},
        {row4L, row4C},
        {row5L, Clamp127From(WithDc8(row3C), 56)},
        {row5L, Clamp127From(WithDc8(row4C), 56)},
        {Clamp127From(row1L, 56), k2Clamped},
        {Clamp127From(WithDc8(row3L), 56), k2Clamped},
        {row5L, k2Clamped},
        {Row10Luminance(), Clamp127From(row1C, 56)},
        {kK1, kK2},
    }};
}

// The typical Huffman tables of the JPEG standard: 16 code-length counts, then the symbols.
constexpr UCHAR kDcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr UCHAR kDcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Both DC tables use these symbols; only their code lengths differ.
constexpr UCHAR kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr UCHAR kAcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr UCHAR kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr UCHAR kAcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr UCHAR kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

template <size_t N>
constexpr size_t SumCounts(const UCHAR (&bits)[N]) {
    size_t sum = 0;
    for (UCHAR b : bits) {
        sum += b;
    }
    return sum;
}
// A reader of a DHT segment takes as many symbols as the 16 counts add up to, so a mismatch would
// shift everything after it.
static_assert(SumCounts(kDcLuminanceBits) == 12 && SumCounts(kDcChrominanceBits) == 12);
static_assert(SumCounts(kAcLuminanceBits) == 162 && SumCounts(kAcChrominanceBits) == 162);

// Has no bounds check of its own. It runs during constant evaluation, where a write past the end
// of the target array fails the build; a block left short would go unnoticed and keep zero bytes.
struct Writer {
    UCHAR* out;
    size_t at = 0;
    constexpr void Byte(UCHAR b) { out[at++] = b; }
    template <size_t N>
    constexpr void Bytes(const UCHAR (&bytes)[N]) {
        for (UCHAR b : bytes) {
            Byte(b);
        }
    }
    constexpr void Bytes(const Table& table) {
        for (UCHAR b : table) {
            Byte(b);
        }
    }
};

template <size_t N>
constexpr void WriteDht(Writer& w, UCHAR classAndId, const UCHAR (&bits)[16], const UCHAR (&values)[N]) {
    // The length counts itself, the class and id byte, the 16 counts and the symbols, but not the
    // marker: 31 for a DC table, 181 for an AC table. With markers that is 2 * 33 + 2 * 183 = 432
    // bytes.
    const size_t length = 2 + 1 + 16 + N;
    w.Byte(0xFF);
    w.Byte(0xC4);
    w.Byte(static_cast<UCHAR>(length >> 8));
    w.Byte(static_cast<UCHAR>(length & 0xFF));
    // The high half is the class, 0 for DC and 1 for AC; the low half is the table number.
    w.Byte(classAndId);
    w.Bytes(bits);
    w.Bytes(values);
}

constexpr void WriteDqt(Writer& w, UCHAR tableId, const Table& zigzagValues) {
    w.Byte(0xFF);
    w.Byte(0xDB);
    w.Byte(0x00);
    w.Byte(0x43);  // length 67: itself, Pq/Tq and 64 values
    w.Byte(tableId);
    w.Bytes(zigzagValues);
}

// Since a segment is read up to the next 0xFF, no length, count, step or symbol may be 0xFF; the
// largest here is the symbol 0xFA.
constexpr JpegTableData BuildTableData() {
    JpegTableData data{};
    const auto rows = QualityRows();
    for (ULONG row = 0; row < kQualityRowCount; ++row) {
        // A new writer for each row restarts the offset, so every row begins at its own 138-byte
        // block.
        Writer w{data.qualityDqtBlocks[row]};
        WriteDqt(w, 0x00, rows[row].luminance);
        WriteDqt(w, 0x01, rows[row].chrominance);
    }
    Writer w{data.standardDhtBlock};
    WriteDht(w, 0x00, kDcLuminanceBits, kDcValues);
    WriteDht(w, 0x10, kAcLuminanceBits, kAcLuminanceValues);
    WriteDht(w, 0x01, kDcChrominanceBits, kDcValues);
    WriteDht(w, 0x11, kAcChrominanceBits, kAcChrominanceValues);
    data.terminator = 0xFF;
    return data;
}

}  // namespace

// constinit makes the build fail if the tables could not be computed at compile time, so they are
// ready before any code runs.
constinit const JpegTableData kJpegTableData = BuildTableData();

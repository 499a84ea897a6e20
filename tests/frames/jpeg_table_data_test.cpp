/*
 * Checks the stored JPEG quantization and Huffman tables against the standard's example tables.
 * Row 2 is compared with literal lists; the other rows are rebuilt by Derive from a RowRule and
 * libjpeg's copies of the example tables, which StandardTables provides. Luminance and Chrominance
 * turn a row number into the address of its 64 values, which are stored in zig-zag order.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "frames/jpeg_table_data.h"

namespace {

// The 5 skipped bytes are the segment header: two of marker, two of length and one for precision
// and table id.
const UCHAR* Luminance(int row) { return QualityDqtBlocks[row] + 5; }
const UCHAR* Chrominance(int row) { return QualityDqtBlocks[row] + kDqtSegmentBytes + 5; }

TEST(JpegTableData, RowsAreTwoDqtSegmentsAndLieBeforeTheHuffmanBlockAndTerminator) {
    // The length 0x43 is 67: 2 bytes for itself, 1 for precision and id, and 64 values. The two
    // headers differ only in the id.
    const UCHAR lumHeader[] = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    const UCHAR chromHeader[] = {0xFF, 0xDB, 0x00, 0x43, 0x01};
    for (ULONG row = 0; row < kQualityRowCount; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(std::memcmp(QualityDqtBlocks[row], lumHeader, 5), 0);
        EXPECT_EQ(std::memcmp(QualityDqtBlocks[row] + kDqtSegmentBytes, chromHeader, 5), 0);
    }
    // The three parts must follow each other without a gap, so a member or padding added between
    // them would fail here.
    const UCHAR* base = &QualityDqtBlocks[0][0];
    EXPECT_EQ(StandardDhtBlock, base + kQualityRowCount * kQualityRowBytes);
    EXPECT_EQ(&kJpegTableData.terminator, StandardDhtBlock + kStandardDhtBytes);
    EXPECT_EQ(kJpegTableData.terminator, 0xFF);
}

TEST(JpegTableData, StandardTablesInZigZagOrder) {
    // The first zig-zag values of the example tables of the JPEG standard.
    const UCHAR k1[] = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40};
    const UCHAR k2[] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99};
    // Rows 0 and 11 must both hold the example tables unscaled.
    for (int row : {0, 11}) {
        EXPECT_EQ(std::memcmp(Luminance(row), k1, sizeof(k1)), 0);
        EXPECT_EQ(std::memcmp(Chrominance(row), k2, sizeof(k2)), 0);
        EXPECT_EQ(Luminance(row)[63], 99);
    }
}

struct ValueCase {
    int row;
    bool luminance;
    int position;
    int value;
};

class JpegTableValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JpegTableValues, Match) {
    const ValueCase& c = GetParam();
    const UCHAR* table = c.luminance ? Luminance(c.row) : Chrominance(c.row);
    EXPECT_EQ(table[c.position], c.value);
}

// Values worked out by hand from the derivation rules.
INSTANTIATE_TEST_SUITE_P(
    DerivedRows, JpegTableValues,
    ::testing::Values(ValueCase{1, true, 0, 8}, ValueCase{1, true, 1, 6},     // 16/2, 11/2 up
                      ValueCase{1, false, 0, 9}, ValueCase{3, true, 0, 6},    // 17/2 up, 16/3 up
                      ValueCase{3, false, 63, 33}, ValueCase{4, true, 0, 4},  // 99/3, 16/4
                      ValueCase{4, true, 26, 14}, ValueCase{4, true, 25, 10},  // 40/4
                      ValueCase{4, false, 63, 25},                             // 99/4 up
                      ValueCase{5, true, 0, 8}, ValueCase{5, true, 55, 29}, ValueCase{5, true, 56, 127},
                      ValueCase{5, false, 0, 8}, ValueCase{5, false, 1, 6},  // row 3 chroma
                      ValueCase{6, false, 1, 5},                             // row 4 chroma
                      ValueCase{7, true, 0, 8}, ValueCase{7, true, 56, 127}, ValueCase{7, false, 0, 17},
                      ValueCase{8, true, 0, 8}, ValueCase{8, true, 1, 4}, ValueCase{9, true, 26, 14},
                      ValueCase{10, true, 1, 8}, ValueCase{10, true, 6, 8}, ValueCase{10, true, 10, 9},
                      ValueCase{10, true, 14, 8}, ValueCase{10, true, 54, 39},
                      ValueCase{10, true, 55, 127}, ValueCase{10, false, 55, 50},
                      ValueCase{10, false, 56, 127}));

// This row is not derived by a rule, so its values are written out here;
// EveryDerivedRowFollowsItsRule leaves it out.
TEST(JpegTableData, Row2IsListsAAndB) {
    const UCHAR listA[] = {6,  5,  5,  6,  5,  5,  7,  6,  6,  6,  8,  8,  7,  8,  10, 17,
                           11, 10, 10, 10, 10, 21, 15, 16, 13, 17, 25, 22, 25, 25, 24, 22,
                           24, 23, 27, 36, 39, 33, 27, 29, 37, 29, 23, 24, 34, 46, 34, 37,
                           40, 41, 43, 44, 43, 26, 33, 48, 51, 46, 42, 50, 39, 43, 43, 42};
    EXPECT_EQ(std::memcmp(Luminance(2), listA, 64), 0);
    const UCHAR listBHead[] = {8, 8, 8, 10, 9, 10, 20, 17, 17, 20, 42, 28, 24, 28};
    EXPECT_EQ(std::memcmp(Chrominance(2), listBHead, 14), 0);
    for (int i = 14; i < 64; ++i) {
        EXPECT_EQ(Chrominance(2)[i], 42);
    }
}

// A libjpeg-turbo compressor with its defaults: the standard's example tables, independently of ours.
class StandardTables {
public:
    // libjpeg requires this order: the error manager is set before jpeg_create_compress, and the
    // input colour space before jpeg_set_defaults, which reads it. The defaults also install the
    // standard Huffman tables.
    StandardTables() {
        cinfo.err = jpeg_std_error(&errors_);
        jpeg_create_compress(&cinfo);
        cinfo.in_color_space = JCS_YCbCr;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
    }
    ~StandardTables() { jpeg_destroy_compress(&cinfo); }
    jpeg_compress_struct cinfo{};

private:
    // cinfo.err points to this member, so the object has to stay where it was built.
    jpeg_error_mgr errors_{};
};

// The Huffman block must carry libjpeg-turbo's standard tables, segment by segment.
TEST(JpegTableData, HuffmanBlockHoldsTheStandardTables) {
    StandardTables standard;
    jpeg_compress_struct& cinfo = standard.cinfo;
    struct Segment {
        // High half 0 for DC and 1 for AC, low half the table id.
        UCHAR classAndId;
        JHUFF_TBL* table;
    } segments[] = {{0x00, cinfo.dc_huff_tbl_ptrs[0]},
                    {0x10, cinfo.ac_huff_tbl_ptrs[0]},
                    {0x01, cinfo.dc_huff_tbl_ptrs[1]},
                    {0x11, cinfo.ac_huff_tbl_ptrs[1]}};
    const UCHAR* at = StandardDhtBlock;
    for (const Segment& segment : segments) {
        ASSERT_EQ(at[0], 0xFF);
        ASSERT_EQ(at[1], 0xC4);
        // Big-endian, and it counts itself but not the marker, so the next segment starts 2 +
        // length further on. A DC table with 12 symbols has length 2 + 1 + 16 + 12 = 31 and takes
        // 33 bytes.
        const int length = at[2] * 256 + at[3];
        EXPECT_EQ(at[4], segment.classAndId);
        int symbols = 0;
        for (int i = 0; i < 16; ++i) {
            // libjpeg leaves bits[0] unused and keeps the counts for code lengths 1 to 16 at
            // indexes 1 to 16, hence the shift by one.
            EXPECT_EQ(at[5 + i], segment.table->bits[i + 1]);
            symbols += at[5 + i];
        }
        ASSERT_EQ(length, 2 + 1 + 16 + symbols);
        EXPECT_EQ(std::memcmp(at + 21, segment.table->huffval, symbols), 0);
        at += 2 + length;
    }
    EXPECT_EQ(at, StandardDhtBlock + kStandardDhtBytes);
}

// Every row but the listed one, whole, from libjpeg-turbo's copies of the standard's example
// tables and the derivation of each row: divided and rounded up, DC set to 8, 127 from a position
// on, single positions changed.
struct RowRule {
    int divisor;
    bool dc8;
    int from127;  // 64: none
    std::vector<int> positionsAt8;
    int position26;  // 0: as derived
};

struct QualityRow {
    int row;
    RowRule luminance;
    RowRule chrominance;
};

// Returns the 64 values in zig-zag order, from a table that libjpeg keeps in natural order. All
// positions are derived first and the special values are written over them, so the dividing loop
// has to come first.
std::vector<int> Derive(const JQUANT_TBL* natural, const RowRule& rule) {
    // Natural (row-major) index of each zig-zag position.
    static const int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::vector<int> values(64);
    for (int i = 0; i < 64; ++i) {
        // Adding divisor - 1 rounds up: 16 / 3 gives (16 + 2) / 3 = 6.
        values[i] = (natural->quantval[kZigZag[i]] + rule.divisor - 1) / rule.divisor;
    }
    // In row 4 the luminance value at this position comes from 58, which would round up to 15; the
    // table has 14.
    if (rule.position26 != 0) {
        values[26] = rule.position26;
    }
    for (int position : rule.positionsAt8) {
        values[position] = 8;
    }
    if (rule.dc8) {
        values[0] = 8;
    }
    for (int i = rule.from127; i < 64; ++i) {
        values[i] = 127;
    }
    return values;
}

TEST(JpegTableData, EveryDerivedRowFollowsItsRule) {
    StandardTables standard;
    jpeg_compress_struct& cinfo = standard.cinfo;
    // jpeg_set_defaults chooses quality 75, which would give smaller values than the example
    // tables.
    jpeg_set_quality(&cinfo, 50, TRUE);  // scale 100%: the example tables themselves

    const RowRule k{1, false, 64, {}, 0};
    const RowRule row4Luma{4, false, 64, {}, 14};
    const RowRule row5Luma{4, true, 56, {}, 14};
    const RowRule k2From56{1, false, 56, {}, 0};
    // A rule names no table: the checks below pair the first rule with table 0 and the second with
    // table 1, so k can serve for both. k2From56 leaves dc8 off, so the chrominance DC value stays
    // 17 in rows 7, 8 and 9.
    const QualityRow rows[] = {
        {0, k, k},
        {1, {2, false, 64, {}, 0}, {2, false, 64, {}, 0}},
        {3, {3, false, 64, {}, 0}, {3, false, 64, {}, 0}},
        {4, row4Luma, {4, false, 64, {}, 0}},
        {5, row5Luma, {3, true, 56, {}, 0}},
        {6, row5Luma, {4, true, 56, {}, 0}},
        {7, {2, false, 56, {}, 0}, k2From56},
        {8, {3, true, 56, {}, 0}, k2From56},
        {9, row5Luma, k2From56},
        {10, {2, false, 55, {1, 2, 3, 4, 5, 7, 8, 9, 14}, 0}, {2, false, 56, {}, 0}},
        {11, k, k},
    };
    for (const QualityRow& r : rows) {
        SCOPED_TRACE(r.row);
        EXPECT_EQ(std::vector<int>(Luminance(r.row), Luminance(r.row) + 64),
                  Derive(cinfo.quant_tbl_ptrs[0], r.luminance));
        EXPECT_EQ(std::vector<int>(Chrominance(r.row), Chrominance(r.row) + 64),
                  Derive(cinfo.quant_tbl_ptrs[1], r.chrominance));
    }
}

}  // namespace

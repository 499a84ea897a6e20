// Coefficient decoding on hand-made bit strings: how a block ends (EOB, ZRL, the last position, a
// run past it, an invalid code), values and codes beyond the look-up, DC extension, and stuffed
// data where a marker was expected. Every string is decoded bit by bit and through the look-ahead
// window, into both block widths.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"
#include "jpeg/huffman.h"
#include "jpeg/markers.h"

namespace {

// Eight 3-bit codes, 000 to 111, in this order.
constexpr LONG kAcSymbols[] = {0x00, 0xF0, 0x01, 0xE1, 0xF1, 0x02, 0x11, 0x21};
// Codes 00 (category 0) and 01 (category 3).
constexpr LONG kDcSymbols[] = {0x00, 0x03};
// An incomplete table: 00 run 0 size 1, 01 run 1 size 0 (which also ends a block), 100 run 0
// size 10 (value bits beyond the look-up), 101000000000 end of block (longer than the look-up);
// 11... and every other 1010... are no code.
constexpr LONG kMixedAcSymbols[] = {0x01, 0x10, 0x0A, 0x00};
constexpr int kMixedAcLengths[] = {2, 2, 3, 12};

struct Table {
    HuffmanSpec spec{};
    HuffmanDecodeTable decode{};
    Table(const int* lengths, const LONG* symbols, int count) {
        spec.symbolCount = count;
        for (int i = 0; i < count; ++i) {
            spec.codeCounts[lengths[i]] += 1;
            spec.symbols[i] = symbols[i];
        }
        EXPECT_TRUE(DeriveHuffmanTable(&spec, &decode));
    }
    Table(int length, const LONG* symbols, int count)
        : Table(std::vector<int>(static_cast<size_t>(count), length).data(), symbols, count) {}
};

// A decoder reading `bits` ('0'/'1', zero-padded) followed by clean bytes, with `table` current.
class BitSource {
  public:
    BitSource(const std::string& bits, const Table& table, bool reference)
        : decoder_(std::make_unique<JpegDecoder>()) {
        bytes_.assign((bits.size() + 7) / 8 + 8, 0x00);
        for (size_t i = 0; i < bits.size(); ++i) {
            if (bits[i] == '1') {
                bytes_[i / 8] |= static_cast<UCHAR>(0x80 >> (i % 8));
            }
        }
        for (UCHAR b : bytes_) {
            EXPECT_NE(b, 0xFF) << "a test string must not look like a marker";
        }
        JpegDecoder* d = decoder_.get();
        d->inputData = bytes_.data();
        d->inputLength = bytes_.size();
        ResetDecodingState(d);
        d->currentSpec = &table.spec;
        d->currentTable = &table.decode;
        d->useReferenceHuffman = reference;
    }
    JpegDecoder* operator->() { return decoder_.get(); }
    JpegDecoder* get() { return decoder_.get(); }

  private:
    std::vector<UCHAR> bytes_;
    std::unique_ptr<JpegDecoder> decoder_;
};

struct AcCase {
    const char* name;
    std::string bits;
    bool succeeds;
    int zigzag;  // the one coefficient set, or -1
    LONG value;
    bool mixedTable = false;  // kMixedAcSymbols instead of kAcSymbols
};

class AcBlockEnd : public ::testing::TestWithParam<AcCase> {};

TEST_P(AcBlockEnd, OutcomeAndCoefficients) {
    const AcCase& c = GetParam();
    const Table table =
        c.mixedTable ? Table(kMixedAcLengths, kMixedAcSymbols, 4) : Table(3, kAcSymbols, 8);
    for (bool reference : {true, false}) {
        for (bool narrow : {false, true}) {
            SCOPED_TRACE(testing::Message() << "reference " << reference << " narrow " << narrow);
            BitSource source(c.bits, table, reference);
            std::array<LONG, 64> block32;
            std::array<std::int16_t, 64> block16;
            block32.fill(77);  // stale values that decoding must clear
            block16.fill(77);
            const LONG result = narrow ? DecodeAcCoefficients(source.get(), block16.data())
                                       : DecodeAcCoefficients(source.get(), block32.data());
            EXPECT_EQ(result < 64, c.succeeds) << "result " << result;
            if (!c.succeeds) {
                continue;
            }
            EXPECT_EQ(source->errorCode, 0);
            for (int k = 1; k < 64; ++k) {
                const int n = kZigzagToNatural[k];
                const LONG got = narrow ? block16[n] : block32[n];
                EXPECT_EQ(got, k == c.zigzag ? c.value : 0) << "zig-zag position " << k;
            }
        }
    }
}

// Codes: 000 EOB, 001 ZRL, 011 run 14 size 1, 100 run 15 size 1.
INSTANTIATE_TEST_SUITE_P(
    Strings, AcBlockEnd,
    ::testing::Values(AcCase{"EobFirst", "000", true, -1, 0},
                      // k 1 -> 17 -> 33, run 14 to 47 (value +1), then a ZRL to exactly 64.
                      AcCase{"ZrlToExactly64",
                             "001"
                             "001"
                             "011"
                             "1"
                             "001",
                             true, 47, 1},
                      // k 1 -> 49, run 14 to 63 (value -1): the block is full without an EOB.
                      AcCase{"LastPositionWithoutEob",
                             "001001001"
                             "011"
                             "0",
                             true, 63, -1},
                      // k 1 -> 49, run 15 to 64: past the block.
                      AcCase{"RunPastTheLastPosition",
                             "001001001"
                             "100",
                             false, -1, 0},
                      // k 1 -> 49, run 1 to 50 (+1), then run 15 to 66: past the block.
                      AcCase{"RunPastTheLastPositionAfterAValue",
                             "001001001"
                             "110"
                             "1"
                             "100"
                             "1",
                             false, -1, 0},
                      // Size 10 (+512), then run 1 size 0.
                      AcCase{"WideValueThenRunWithoutSizeEnds",
                             "100"
                             "1000000000"
                             "01",
                             true, 1, 512, true},
                      AcCase{"LongEndOfBlock",
                             "00"
                             "0"
                             "101000000000",
                             true, 1, -1, true},
                      AcCase{"InvalidShortCode",
                             "001"
                             "11",
                             false, -1, 0, true},
                      AcCase{"InvalidLongCode", "101000000001", false, -1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DcCase {
    const char* name;
    std::string bits;
    LONG expected;
};

class DcExtension : public ::testing::TestWithParam<DcCase> {};

TEST_P(DcExtension, AddsTheExtendedDifferenceToThePredictor) {
    const Table table(2, kDcSymbols, 2);
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference);
        BitSource source(GetParam().bits, table, reference);
        source->dcPredictorValue = 10;
        EXPECT_EQ(DecodeDcCoefficient(source.get()), GetParam().expected);
        EXPECT_EQ(source->dcPredictorValue, GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Strings, DcExtension,
                         ::testing::Values(DcCase{"CategoryZero", "00", 10},
                                           DcCase{"CategoryThreeBits010",
                                                  "01"
                                                  "010",
                                                  10 - 5},
                                           DcCase{"CategoryThreeBits101",
                                                  "01"
                                                  "101",
                                                  10 + 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MarkerPosition, StuffedFfIsDataStartingWithFf) {
    const UCHAR bytes[] = {0xFF, 0x00, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto d = std::make_unique<JpegDecoder>();
    d->inputData = bytes;
    d->inputLength = sizeof(bytes);
    ResetDecodingState(d.get());
    EXPECT_EQ(ReadMarker(d.get()), -1);
    EXPECT_EQ(ReceiveBits(d.get(), 16), 0xFF5Au);
    EXPECT_EQ(d->errorCode, 0);
}

}  // namespace

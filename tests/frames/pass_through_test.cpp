/*
 * Calls the raw-frame callback directly and checks how it completes a table-less JPEG frame. The
 * output is the two start bytes, the quantization row picked by the quality index, the Huffman
 * block and then the rest of the raw data. The fixture owns the device context, its settings and a
 * 1000-byte raw frame, and Process runs one conversion while guarding the end of the output. A
 * frame that does not fit, or whose count makes no sense, comes back with length 0 but still with
 * a success status.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "frames/frame_callbacks.h"
#include "frames/jpeg_table_data.h"

namespace {

class PassThrough : public ::testing::Test {
protected:
    void SetUp() override {
        device_.compression = FOURCC_TJPG;
        device_.compressionControl = 0x0013;
        device_.settings = &settings_;
        raw_.resize(1000);
        // Since 7 is odd, the pattern repeats only after 256 bytes, so a payload copied from a
        // slightly wrong offset fails the comparison.
        for (size_t i = 0; i < raw_.size(); ++i) {
            raw_[i] = static_cast<UCHAR>(i * 7);
        }
        raw_[0] = 0xFF;
        raw_[1] = 0xD8;
    }

    ULONG Process(ULONG byteCount, ULONG outLength, std::vector<UCHAR>& out) {
        FrameContext frame{byteCount};
        out.assign(outLength + 16, 0xEE);  // the tail catches writes past outLength
        // The nonzero seed shows that a returned 0 was written by the callback.
        ULONG returned = 12345;
        EXPECT_EQ(CamProcessRawVideoFrameEx(nullptr, &device_, &frame, out.data(), outLength, raw_.data(),
                                            static_cast<ULONG>(raw_.size()), 3, &returned, 0, 1),
                  STATUS_SUCCESS);
        for (ULONG i = outLength; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xEE) << "written past the buffer at " << i;
        }
        return returned;
    }

    DeviceContext device_{};
    CameraSettings settings_{};
    std::vector<UCHAR> raw_;
};

TEST_F(PassThrough, InsertsTheRowOfTheQualityIndexAndTheHuffmanBlock) {
    for (ULONG quality : {0u, 4u}) {
        SCOPED_TRACE(quality);
        settings_.qualityIndex = quality;
        std::vector<UCHAR> out;
        const ULONG length = 700;
        // For 700 raw bytes the result is 1270: start marker at 0, quantization row at 2, Huffman
        // block at 140 and the raw data from its third byte on at 572.
        ASSERT_EQ(Process(length, 2000, out), length + 570);
        EXPECT_EQ(out[0], 0xFF);
        EXPECT_EQ(out[1], 0xD8);
        EXPECT_EQ(std::memcmp(out.data() + 2, QualityDqtBlocks[quality], 138), 0);
        EXPECT_EQ(std::memcmp(out.data() + 140, StandardDhtBlock, 432), 0);
        EXPECT_EQ(std::memcmp(out.data() + 572, raw_.data() + 2, length - 2), 0);
    }
}

struct LimitCase {
    const char* name;
    ULONG byteCount;
    ULONG outLength;
    ULONG expect;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from PassThrough.
class PassThroughLimits : public PassThrough, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PassThroughLimits, NeverWritesBeyondAndDropsWhatDoesNotFit) {
    std::vector<UCHAR> out;
    EXPECT_EQ(Process(GetParam().byteCount, GetParam().outLength, out), GetParam().expect);
}

// 1000 raw bytes need 1570 of output, so 1569 drops the whole frame instead of truncating it. A
// count of 2 leaves just the header, 2 + 570 = 572. A count of 1001 exceeds the 1000 raw bytes and
// yields nothing, although the output has room.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassThroughLimits,
    ::testing::Values(LimitCase{"ExactFit", 1000, 1570, 1570},
                      LimitCase{"OneByteShort", 1000, 1569, 0},
                      LimitCase{"TwoBytesIsHeaderAlone", 2, 572, 572},
                      LimitCase{"BelowTwoIsEmpty", 1, 4096, 0},
                      LimitCase{"ZeroIsEmpty", 0, 4096, 0},
                      LimitCase{"CountBeyondRawData", 1001, 4096, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassThrough, QualityIndexBeyondTheTablesUsesTheLastRowAsTheDecoderAndBridgeDo) {
    // 0xFFFFFFFF would be negative in a signed comparison and slip under an upper limit, so it
    // checks that the clamp is unsigned.
    for (ULONG quality : {12u, 0xFFFFFFFFu}) {
        settings_.qualityIndex = quality;
        std::vector<UCHAR> out;
        ASSERT_EQ(Process(500, 2000, out), 500u + 570);
        EXPECT_EQ(std::memcmp(out.data() + 2, QualityDqtBlocks[kQualityRowCount - 1], 138), 0);
    }
}

TEST_F(PassThrough, OtherFormatsGoToTheDecodedPath) {
    device_.compression = FOURCC_I420;
    std::vector<UCHAR> out;
    // No decoder is built in yet: the frame is delivered empty, the status stays success.
    EXPECT_EQ(Process(500, 2000, out), 0u);
}

}  // namespace

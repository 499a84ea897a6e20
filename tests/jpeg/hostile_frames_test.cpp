// Damaged and hostile frames fail cleanly (or decode) and never touch memory outside the frame or
// the decode buffer; the windowed Huffman decoding (and, on one SIMD run, the paired AVX2
// transform) agrees with the bit-by-bit reference on all of them, in result, total and planes.
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/decoder_records.h"
#include "jpeg/idct.h"
#include "support/jpeg_decoding.h"

namespace {

using testing_support::CameraFrame;
using Bytes = std::vector<std::uint8_t>;

// The frame with its SOF0 segment taken out.
Bytes WithoutFrameHeader(const Bytes& frame) {
    for (size_t i = 2; i + 3 < frame.size(); ++i) {
        if (frame[i] == 0xFF && frame[i + 1] == 0xC0) {
            const size_t length = size_t{frame[i + 2]} << 8 | frame[i + 3];
            Bytes out(frame.begin(), frame.begin() + static_cast<long>(i));
            out.insert(out.end(), frame.begin() + static_cast<long>(i + 2 + length), frame.end());
            return out;
        }
    }
    return frame;
}

// The segment of `frame` that starts with marker `code` (0xFF code, its length word and its bytes);
// empty when there is none.
Bytes Segment(const Bytes& frame, std::uint8_t code) {
    for (size_t i = 2; i + 3 < frame.size(); ++i) {
        if (frame[i] == 0xFF && frame[i + 1] == code) {
            const size_t length = size_t{frame[i + 2]} << 8 | frame[i + 3];
            if (i + 2 + length <= frame.size()) {
                return Bytes(frame.begin() + static_cast<long>(i),
                             frame.begin() + static_cast<long>(i + 2 + length));
            }
        }
    }
    return {};
}

// The frame with its frame and scan headers again halfway through its coded data: the decoder
// reads them when it meets them, mid-scan, and starts placing blocks from the planes' start again.
Bytes WithHeadersInData(const Bytes& frame) {
    const Bytes sof = Segment(frame, 0xC0);
    const Bytes sos = Segment(frame, 0xDA);
    const auto start = std::search(frame.begin(), frame.end(), sos.begin(), sos.end());
    if (sof.empty() || sos.empty() || start == frame.end()) {
        return frame;
    }
    const size_t dataStart = static_cast<size_t>(start - frame.begin()) + sos.size();
    size_t at = dataStart + (frame.size() - dataStart) / 2;
    while (at > dataStart && frame[at - 1] == 0xFF) {
        --at;  // not inside a stuffed pair
    }
    Bytes out(frame.begin(), frame.begin() + static_cast<long>(at));
    out.insert(out.end(), sof.begin(), sof.end());
    out.insert(out.end(), sos.begin(), sos.end());
    out.insert(out.end(), frame.begin() + static_cast<long>(at), frame.end());
    return out;
}

struct Outcome {
    ULONG result;
    ULONG total;
    Bytes buffer;
};

class HostileFrames : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override { processorHasMmx = GetParam() == 0 ? 0 : 1; }
    void TearDown() override { processorHasMmx = savedMmx_; }

    // Decodes into a buffer of exactly the planes' size, held in a vector of its own so that any
    // write past it is caught by the address sanitizer.
    Outcome Decode(testing_support::DecoderDevice& device, const Bytes& frame, bool reference) {
        device.Decoder()->useReferenceHuffman = reference;
        // On the last SIMD run the reference also transforms block by block, so the blocks the
        // fast decoding pairs up for AVX2 are checked against single SSE2 transforms.
        device.Decoder()->pairTransforms = !(reference && GetParam() == 3) && ProcessorHasAvx2();
        Outcome outcome{0, 0xFFFFFFFF, Bytes(kBufferBytes, 0x5A)};
        // The frame in its own allocation too: reads past it are caught as well.
        const Bytes copy(frame);
        outcome.result = DecodeJpegFrame(device.Decoder(), copy.empty() ? nullptr : copy.data(),
                                         static_cast<ULONG>(copy.size()), outcome.buffer.data(),
                                         kBufferBytes, &outcome.total);
        return outcome;
    }

    // A decoder keeps headers from frame to frame, so the reference decodes the same history on
    // a decoder of its own.
    void Check(testing_support::DecoderDevice& device, const Bytes& frame) {
        const Outcome fast = Decode(device, frame, false);
        const Outcome reference = Decode(referenceDevice_, frame, true);
        ASSERT_EQ(fast.result, reference.result);
        ASSERT_EQ(fast.total, reference.total);
        ASSERT_TRUE(fast.buffer == reference.buffer);
    }

    static constexpr ULONG kBufferBytes = 96 * 64 * 3 / 2;
    testing_support::DecoderDevice referenceDevice_{2};
    ULONG savedMmx_ = processorHasMmx;
};

TEST_P(HostileFrames, TruncatedAtEveryLength) {
    testing_support::DecoderDevice device(2);
    const Bytes frame = CameraFrame(sim::MakeTestPicture(96, 64), 2, GetParam() % 2 ? 3 : 0);
    for (size_t length = 0; length < frame.size(); ++length) {
        SCOPED_TRACE(length);
        Check(device, Bytes(frame.begin(), frame.begin() + static_cast<long>(length)));
    }
    EXPECT_EQ(Decode(device, frame, false).result, 1u);
}

TEST_P(HostileFrames, BitFlipsAndByteChanges) {
    testing_support::DecoderDevice device(2);
    const Bytes frame = CameraFrame(sim::MakeTestPicture(96, 64), 2, GetParam() % 2 ? 2 : 0);
    std::mt19937 random(GetParam());
    std::uniform_int_distribution<size_t> position(0, frame.size() - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 600; ++trial) {
        SCOPED_TRACE(trial);
        Bytes damaged = frame;
        for (int n = trial % 4; n >= 0; --n) {
            const size_t at = position(random);
            if (trial % 3 == 0) {
                damaged[at] = static_cast<std::uint8_t>(byte(random));
            } else {
                damaged[at] ^= static_cast<std::uint8_t>(1 << bit(random));
            }
        }
        Check(device, damaged);
    }
    // A damaged frame leaves nothing behind: the next good frame decodes.
    EXPECT_EQ(Decode(device, frame, false).result, 1u);
}

// A 48x32 frame whose frame and scan headers come again inside its coded data, met where a block
// has just ended (found by fuzzing): the headers read there start the planes over, and the blocks
// after them go where the general block loop puts them. Decoded whole, then from byte 62 on.
TEST_P(HostileFrames, HeadersMetInsideTheCodedData) {
    const Bytes frame = {
        0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x20, 0x00, 0x30, 0x03, 0x01, 0x22, 0x00,
        0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11,
        0x03, 0x11, 0x00, 0x3F, 0x00, 0xF3, 0xFA, 0x28, 0xA2, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08,
        0x00, 0x20, 0x00, 0x30, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF,
        0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 0xF3, 0xFA,
        0x28, 0xA2, 0x80, 0x0A, 0x28, 0xA2, 0x3F, 0x00, 0xF3, 0xFA, 0x28, 0xA2, 0x80, 0xA2, 0x80,
        0x0A, 0x28, 0xA2, 0x80, 0x0A, 0x28, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0x3F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0x0A, 0x28, 0xA2, 0x80, 0x0A, 0x28, 0xA2, 0x80, 0x0A, 0x28, 0x28, 0x0A,
        0x80, 0x0A, 0x28, 0xA2, 0x80, 0x3F, 0xFF, 0xD9,
    };
    testing_support::DecoderDevice fast(11);
    testing_support::DecoderDevice reference(11);
    for (const size_t start : {size_t{0}, size_t{62}}) {
        SCOPED_TRACE(start);
        const Bytes part(frame.begin() + static_cast<long>(start), frame.end());
        const Outcome a = Decode(fast, part, false);
        const Outcome b = Decode(reference, part, true);
        ASSERT_EQ(a.result, b.result);
        ASSERT_EQ(a.total, b.total);
        ASSERT_TRUE(a.buffer == b.buffer);
    }
}

TEST_P(HostileFrames, RandomBytesAfterHeaders) {
    testing_support::DecoderDevice device(2);
    const Bytes frame = CameraFrame(sim::MakeTestPicture(96, 64), 2);
    size_t scan = 0;
    while (scan + 1 < frame.size() && !(frame[scan] == 0xFF && frame[scan + 1] == 0xDA)) {
        ++scan;
    }
    std::mt19937 random(GetParam() + 100);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        // Headers kept up to a random point, then noise; every few trials noise from the start.
        Bytes noisy(frame.begin(),
                    frame.begin() + static_cast<long>(trial % 5 == 0 ? 0 : scan + 14));
        const size_t extra = static_cast<size_t>(byte(random)) * 8;
        for (size_t i = 0; i < extra; ++i) {
            noisy.push_back(static_cast<std::uint8_t>(byte(random) < 40 ? 0xFF : byte(random)));
        }
        Check(device, noisy);
    }
}

// Detailed pictures take the fast reader through long codes, stuffed 0xFF bytes every few hundred
// bytes and (with restarts) markers mid-run; cut and damaged anywhere, both decodings still agree.
TEST_P(HostileFrames, DetailedPicturesCutAndDamaged) {
    const unsigned restarts = GetParam() % 2 ? 2 : 0;
    for (const sim::Picture& picture :
         {sim::MakeNaturalScene(96, 64, GetParam()), sim::MakeSensorNoise(96, 64, GetParam())}) {
        testing_support::DecoderDevice device(0);
        testing_support::DecoderDevice reference(0);
        const Bytes frame = CameraFrame(picture, 0, restarts);
        size_t stuffed = 0;
        for (size_t i = 0; i + 1 < frame.size(); ++i) {
            stuffed += frame[i] == 0xFF && frame[i + 1] == 0x00;
        }
        ASSERT_GT(stuffed, 4u);
        std::vector<Bytes> variants = {frame};
        for (size_t length = 0; length < frame.size(); length += 1 + length % 13) {
            variants.emplace_back(frame.begin(), frame.begin() + static_cast<long>(length));
        }
        std::mt19937 random(GetParam() + 7);
        std::uniform_int_distribution<size_t> position(0, frame.size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int trial = 0; trial < 200; ++trial) {
            Bytes damaged = frame;
            damaged[position(random)] = trial % 2 ? 0xFF : static_cast<std::uint8_t>(byte(random));
            variants.push_back(damaged);
            // After a frame that failed part way, one without its frame header goes on from
            // where the failed one left the decoder's block positions.
            variants.push_back(WithoutFrameHeader(frame));
        }
        for (size_t i = 0; i < variants.size(); ++i) {
            SCOPED_TRACE(i);
            const Outcome fast = Decode(device, variants[i], false);
            const Outcome bitByBit = Decode(reference, variants[i], true);
            ASSERT_EQ(fast.result, bitByBit.result);
            ASSERT_EQ(fast.total, bitByBit.total);
            ASSERT_TRUE(fast.buffer == bitByBit.buffer);
        }
        EXPECT_EQ(Decode(device, frame, false).result, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileFrames, ::testing::Values(0u, 1u, 2u, 3u));

}  // namespace

// Camera-sized frames of detailed scenes at every quality row: the windowed decoding (one or two
// symbols a look-up) gives the reference's result, total and every byte, whole, cut short and
// damaged, on the plain and the SIMD path.
struct SizeAndRow {
    int width;
    int height;
    ULONG row;
};

class CameraSizedFrames : public ::testing::TestWithParam<SizeAndRow> {
  protected:
    void TearDown() override { processorHasMmx = savedMmx_; }

    static Outcome Decode(testing_support::DecoderDevice& device, const Bytes& frame,
                          ULONG bufferBytes) {
        Outcome outcome{0, 0xFFFFFFFF, Bytes(bufferBytes, 0x5A)};
        const Bytes copy(frame);
        outcome.result = DecodeJpegFrame(device.Decoder(), copy.empty() ? nullptr : copy.data(),
                                         static_cast<ULONG>(copy.size()), outcome.buffer.data(),
                                         bufferBytes, &outcome.total);
        return outcome;
    }
    ULONG savedMmx_ = processorHasMmx;
};

TEST_P(CameraSizedFrames, WindowedDecodingEqualsTheReference) {
    const SizeAndRow p = GetParam();
    const ULONG bufferBytes = static_cast<ULONG>(p.width * p.height * 2);
    std::vector<sim::Picture> pictures = {sim::MakeNaturalScene(p.width, p.height, p.row + 1)};
    if (p.row == 0) {
        pictures.push_back(sim::MakeSensorNoise(p.width, p.height, 3));
    }
    for (const sim::Picture& picture : pictures) {
        const Bytes frame = CameraFrame(picture, p.row, p.row % 2 ? 4 : 0);
        std::vector<Bytes> variants = {frame};
        std::mt19937 random(p.row * 1000 + static_cast<unsigned>(p.width));
        std::uniform_int_distribution<size_t> position(0, frame.size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 4; ++i) {
            variants.emplace_back(frame.begin(),
                                  frame.begin() + static_cast<long>(position(random)));
            Bytes damaged = frame;
            damaged[position(random)] = i % 2 ? 0xFF : static_cast<std::uint8_t>(byte(random));
            variants.push_back(damaged);
            // After a frame that failed part way, one without its frame header goes on from
            // where the failed one left the decoder's block positions.
            variants.push_back(WithoutFrameHeader(frame));
        }
        variants.push_back(WithHeadersInData(frame));
        for (const ULONG simd : {0u, 1u}) {
            processorHasMmx = simd;
            testing_support::DecoderDevice fast(p.row);
            testing_support::DecoderDevice reference(p.row);
            reference.Decoder()->useReferenceHuffman = true;
            for (size_t i = 0; i < variants.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "simd " << simd << " variant " << i);
                const Outcome a = Decode(fast, variants[i], bufferBytes);
                const Outcome b = Decode(reference, variants[i], bufferBytes);
                ASSERT_EQ(a.result, b.result);
                ASSERT_EQ(a.total, b.total);
                ASSERT_TRUE(a.buffer == b.buffer);
                if (i == 0) {
                    EXPECT_EQ(a.result, 1u);
                }
            }
        }
    }
}

std::vector<SizeAndRow> CameraSizesAndRows() {
    std::vector<SizeAndRow> cases;
    for (const auto& [width, height] :
         {std::pair{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}}) {
        for (ULONG row = 0; row <= 4; ++row) {
            cases.push_back({width, height, row});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndRows, CameraSizedFrames, ::testing::ValuesIn(CameraSizesAndRows()),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_row" +
                                    std::to_string(info.param.row);
                         });

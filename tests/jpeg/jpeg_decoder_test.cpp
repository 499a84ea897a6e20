// Stream parsing, restart handling, table building and the bridge writes of the decoder, on
// camera-style frames and hand-edited byte sequences.
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/decoder_records.h"
#include "jpeg/huffman.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_camera_device.h"
#include "support/jpeg_decoding.h"
#include "support/reference_jpeg.h"

namespace {

using testing_support::CameraFrame;
using testing_support::DecoderDevice;
using Bytes = std::vector<std::uint8_t>;

// Returns the offset of the 0xFF byte of the first match, or frame.size() when there is none, so
// an edit that adds an offset to the result relies on the marker being present. The scan looks at
// raw byte pairs and does not step over segments, so a matching pair inside a payload would be
// found too.
size_t FindMarker(const Bytes& frame, std::uint8_t code, size_t from = 0) {
    for (size_t i = from; i + 1 < frame.size(); ++i) {
        if (frame[i] == 0xFF && frame[i + 1] == code) {
            return i;
        }
    }
    return frame.size();
}

// The frame is taken by value, so the caller's bytes stay as they were; inserting at frame.size()
// appends.
Bytes Insert(Bytes frame, size_t at, const Bytes& bytes) {
    frame.insert(frame.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
    return frame;
}

// A well-formed table segment: length 0x43 = 67 covers the two length bytes, one precision and
// identifier byte and 64 entries of 1. It is thus the segment's presence that the case tests, not
// a malformed body.
const Bytes kDqt = [] {
    Bytes segment = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    segment.resize(segment.size() + 64, 1);
    return segment;
}();
// Length 0x14 = 20 covers two length bytes, one class and identifier byte, 16 code counts and one
// symbol. The counts declare a single code of length 1, for symbol 0.
const Bytes kDht = {0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0,
                    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0};

struct StreamCase {
    const char* name;
    std::function<Bytes(const Bytes&)> edit;
    ULONG result;
    // Tells whether the decoder is expected to write the total; a failed frame must leave the
    // caller's variable alone.
    bool totalStored;
};

class JpegStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(JpegStream, Outcome) {
    const StreamCase& c = GetParam();
    const Bytes frame = c.edit(CameraFrame(sim::MakeTestPicture(64, 32), 0));
    DecoderDevice device(0);
    // A sentinel no 64x32 frame can produce: success replaces it with 64 * 32 * 3 / 2 = 3072.
    ULONG total = 0xFFFFFFFF;
    EXPECT_EQ(device.Decode(frame, nullptr, 0, &total), c.result);
    EXPECT_EQ(total, c.totalStored ? 64u * 32u * 3 / 2 : 0xFFFFFFFFu);
}

const StreamCase kStreamCases[] = {
    {"Plain", [](const Bytes& f) { return f; }, 1, true},
    {"DqtAfterSoi", [](const Bytes& f) { return Insert(f, 2, kDqt); }, 0, false},
    {"DhtAfterSoi", [](const Bytes& f) { return Insert(f, 2, kDht); }, 0, false},
    {"AppAndComSkipped",
     [](const Bytes& f) {
         // The APP0 payload is itself FF D9, so the frame decodes only if the segment is skipped
         // by its length and not searched for markers. The comment segment after it carries one
         // byte.
         return Insert(f, 2, {0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xFE, 0x00, 0x03, 0x00});
     },
     1, true},
    {"NoSoi", [](const Bytes& f) { return Bytes(f.begin() + 2, f.end()); }, 1, true},
    {"RstInsteadOfEoi",
     [](const Bytes& f) {
         Bytes e = f;
         e.back() = 0xD0;
         return e;
     },
     1, true},
    {"ComInsteadOfEoi",
     [](const Bytes& f) {
         // The copy has lost its two EOI bytes, so position f.size() - 2 is its end and the empty
         // comment segment is appended there.
         return Insert(Bytes(f.begin(), f.end() - 2), f.size() - 2, {0xFF, 0xFE, 0x00, 0x02});
     },
     1, true},
    {"SingleFfInsteadOfEoi", [](const Bytes& f) { return Bytes(f.begin(), f.end() - 1); }, 1, true},
    {"DataToTheLastByte", [](const Bytes& f) { return Bytes(f.begin(), f.end() - 2); }, 0, false},
    {"FfFfThenMarker", [](const Bytes& f) { return Insert(f, f.size() - 1, {0xFF}); }, 0, false},
    {"FillBytesBeforeEoi",
     [](const Bytes& f) {
         // The insertion falls between the FF and the D9 of EOI and gives FF FF FF D9, which is
         // accepted, while the single extra FF of the case above gives FF FF D9 and fails the
         // frame.
         return Insert(f, f.size() - 1, {0xFF, 0xFF});
     },
     1, true},
    {"Progressive",
     [](const Bytes& f) {
         Bytes e = f;
         // Turns the baseline frame header (SOF0) into a progressive one (SOF2) and leaves
         // everything else intact.
         e[FindMarker(e, 0xC0) + 1] = 0xC2;
         return e;
     },
     0, false},
    {"NoScanHeader",
     [](const Bytes& f) {
         Bytes e(f.begin(), f.begin() + static_cast<long>(FindMarker(f, 0xDA)));
         e.insert(e.end(), {0xFF, 0xD9});
         return e;
     },
     0, false},
    {"ComponentId16",
     [](const Bytes& f) {
         Bytes e = f;
         // From the marker, the header has two marker bytes, two of length, one of precision, two
         // each for lines (5, 6) and samples (7, 8) and the component count (9). Components follow
         // from offset 10 in threes: identifier, sampling, quantization table.
         e[FindMarker(e, 0xC0) + 10] = 16;  // first component's identifier
         return e;
     },
     0, false},
    {"MissingQuantTable",
     [](const Bytes& f) {
         Bytes e = f;
         e[FindMarker(e, 0xC0) + 12] = 3;  // first component's table
         return e;
     },
     0, false},
    {"MissingHuffmanTable",
     [](const Bytes& f) {
         Bytes e = f;
         // The scan header has its component count at offset 4 and the first identifier at 5. In
         // 0x22 the high half selects DC table 2 and the low half AC table 2, while the decoder's
         // set holds two of each, numbered 0 and 1.
         e[FindMarker(e, 0xDA) + 6] = 0x22;  // first scan component's DC and AC tables
         return e;
     },
     0, false},
    {"LinesZeroWithoutLineCount",
     [](const Bytes& f) {
         Bytes e = f;
         const size_t sof = FindMarker(e, 0xC0);
         // A line count of 0 is legal in JPEG only when a DNL segment supplies the number later,
         // and this frame has none.
         e[sof + 5] = 0;
         e[sof + 6] = 0;
         return e;
     },
     0, false},
    // No samples on a line: with every component sampled alike the planes would be 0 wide.
    {"SamplesPerLineZero",
     [](const Bytes& f) {
         Bytes e = f;
         const size_t sof = FindMarker(e, 0xC0);
         e[sof + 7] = 0;
         e[sof + 8] = 0;
         for (size_t c = 0; c < e[sof + 9]; ++c) {
             // 0x11 means one block across and one down, written over the sampling byte of each
             // component the header counts.
             e[sof + 11 + 3 * c] = 0x11;
         }
         return e;
     },
     0, false},
    // A stream error before the scan fails its first block.
    {"ZeroSegmentLength",
     [](const Bytes& f) {
         // A segment length counts its own two bytes, so values below 2 are invalid and would not
         // move a parser past the field.
         return Insert(f, 2, {0xFF, 0xE1, 0x00, 0x00});
     },
     0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JpegStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegStream, PlanesBeyondTheDecodeBufferFailTheFrameWithoutWriting) {
    const Bytes frame = CameraFrame(sim::MakeTestPicture(64, 32), 0);
    DecoderDevice device(0);
    // The planes need 3072 bytes; the buffer really has 16 more, but the call below is told 3071.
    // An overrun therefore lands in owned memory and shows up as a changed 0xAB.
    Bytes buffer(64 * 32 * 3 / 2 + 16, 0xAB);
    ULONG total = 0xFFFFFFFF;
    EXPECT_EQ(DecodeJpegFrame(device.Decoder(), frame.data(), static_cast<ULONG>(frame.size()),
                              buffer.data(), 64 * 32 * 3 / 2 - 1, &total),
              0u);
    EXPECT_EQ(total, 0xFFFFFFFFu);
    // Index 3071 is the first byte beyond the capacity the decoder was given.
    EXPECT_EQ(buffer[64 * 32 * 3 / 2 - 1], 0xAB);
    // The same decoder decodes the next frame when the buffer is large enough.
    EXPECT_EQ(device.Decode(frame), 1u);
}

struct RestartCase {
    const char* name;
    std::function<void(Bytes&)> edit;
    ULONG result;
};

class JpegRestarts : public ::testing::TestWithParam<RestartCase> {};

TEST_P(JpegRestarts, Outcome) {
    // 128x64 4:2:0 has 32 MCUs: with an interval of 2, RST0..RST7 come twice.
    Bytes frame = CameraFrame(sim::MakeTestPicture(128, 64), 1, 2);
    GetParam().edit(frame);
    DecoderDevice device(1);
    EXPECT_EQ(device.Decode(frame), GetParam().result);
}

const RestartCase kRestartCases[] = {
    {"InTurn", [](Bytes&) {}, 1},
    {"WrongNumber",
     [](Bytes& f) {
         const size_t rst = FindMarker(f, 0xD3);
         // The decoder now meets RST4 where RST3 is due, with the entropy data around it
         // unchanged.
         f[rst + 1] = 0xD4;
     },
     0},
    {"Missing",
     [](Bytes& f) {
         const size_t rst = FindMarker(f, 0xD5);
         // Both marker bytes go, so the data of two restart intervals runs together.
         f.erase(f.begin() + static_cast<long>(rst), f.begin() + static_cast<long>(rst) + 2);
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, JpegRestarts, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second frame has no restart markers. If the interval of 2 survived from the first one, the
// decoder would expect a marker after two MCUs and fail the frame.
TEST(JpegRestarts, AnEarlierFramesIntervalDoesNotCarryOver) {
    DecoderDevice device(1);
    EXPECT_EQ(device.Decode(CameraFrame(sim::MakeTestPicture(128, 64), 1, 2)), 1u);
    EXPECT_EQ(device.Decode(CameraFrame(sim::MakeTestPicture(128, 64), 1, 0)), 1u);
}

TEST(JpegFloatState, FailedSaveDecodesOnThePlainPath) {
    const ULONG savedMmx = processorHasMmx;
    const Bytes frame = CameraFrame(sim::MakeTestPicture(64, 32), 2);
    DecoderDevice device(2);
    Bytes plain, fallback;
    processorHasMmx = 0;
    ASSERT_EQ(device.Decode(frame, &plain), 1u);
    // The processor flag allows the SIMD path here, so only the failing save can send the decode
    // to the plain one.
    processorHasMmx = 1;
    fpstate::SetSaveFails(true);
    EXPECT_EQ(device.Decode(frame, &fallback), 1u);
    fpstate::SetSaveFails(false);
    EXPECT_EQ(fallback, plain);
    // A save that failed must not be counted as held, nor be restored afterwards.
    EXPECT_EQ(fpstate::OutstandingSaves(), 0);
    processorHasMmx = savedMmx;
}

// With all code counts zero, maxLength still ends at 1 and maxCode[1] is -1, a limit that no code
// can be at or below.
TEST(JpegHuffman, TableWithoutCodesHasNoValidCode) {
    HuffmanSpec spec{};
    HuffmanDecodeTable table{};
    ASSERT_TRUE(DeriveHuffmanTable(&spec, &table));
    EXPECT_EQ(table.maxLength, 1);
    EXPECT_EQ(table.maxCode[1], -1);
    for (int top = 0; top < 256; ++top) {
        int length = 0;
        // The byte is placed in the top eight bits of the 64-bit window, where the next code
        // starts. Trying all 256 values shows that no leading bits yield a symbol; a negative
        // result means no match.
        EXPECT_LT(LookAheadSymbol(&spec, &table, std::uint64_t{static_cast<unsigned>(top)} << 56,
                                  &length),
                  0);
    }
}

// A USB device that keeps the bridge registers written through vendor request 0.
class RegisterRecorder : public UsbCameraDevice {
  public:
    NTSTATUS ControlTransfer(bool deviceToHost, UCHAR request, USHORT value, USHORT index,
                             void* data, ULONG* length) override {
        if (deviceToHost) {
            // Reads from the device are answered with zeros over the full requested length.
            if (data != nullptr && length != nullptr) {
                std::memset(data, 0, *length);
            }
            return STATUS_SUCCESS;
        }
        if (request == 0) {
            // The value is kept before the failure check, so a write that is refused still appears
            // in the map and counts towards its size.
            registers[index] = value;
        }
        return index == failIndex ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    }
    NTSTATUS SelectAlternateSetting(UCHAR, UCHAR, USHORT* maxPacketSize) override {
        *maxPacketSize = 1023;
        return STATUS_SUCCESS;
    }
    NTSTATUS ReadIsochronousPackets(UCHAR*, ULONG, USBD_ISO_PACKET_DESCRIPTOR*, ULONG,
                                    ULONG* packetsRead) override {
        *packetsRead = 0;
        return STATUS_NOT_SUPPORTED;  // no stream behind this recorder
    }
    std::map<USHORT, USHORT> registers;
    // The write to this index reports an error; the default lies outside the registers these tests
    // look at.
    USHORT failIndex = 0xFFFF;
};

struct QualityCase {
    ULONG qualityIndex;
    USHORT register40;
    USHORT register60;
};

class JpegQualityRegisters : public ::testing::TestWithParam<QualityCase> {};

TEST_P(JpegQualityRegisters, HoldNeighbouringValuesInNaturalOrder) {
    RegisterRecorder usb;
    DecoderDevice device(0, &usb);
    // Drops whatever was written while the device was being set up, so the count below covers this
    // one call.
    usb.registers.clear();
    EXPECT_EQ(ProgramCompressionQuality(device.Context(), GetParam().qualityIndex), TRUE);
    // The map counts distinct registers: 64 registers of two bytes hold the 64 luminance and 64
    // chrominance values.
    EXPECT_EQ(usb.registers.size(), 64u);
    // The first value of a pair sits in the low byte: 0x0B10 is 16 then 11, the start of the
    // luminance row, and 0x1211 at 0x60 is 17 then 18, the start of the chrominance row.
    EXPECT_EQ(usb.registers[0x40], GetParam().register40);
    EXPECT_EQ(usb.registers[0x60], GetParam().register60);
}

INSTANTIATE_TEST_SUITE_P(Rows, JpegQualityRegisters,
                         ::testing::Values(QualityCase{0, 0x0B10, 0x1211},
                                           QualityCase{1, 0x0608, 0x0909},
                                           // Past the last row: the last row (K1, K2).
                                           QualityCase{12, 0x0B10, 0x1211},
                                           QualityCase{0xFFFFFFFF, 0x0B10, 0x1211}));

TEST(JpegQualityTables, QuantTablesFollowTheRowInNaturalOrder) {
    DecoderDevice device(4);
    // The pointer stays usable here because nothing rebuilds the tables during the test; a rebuild
    // frees the set it replaces.
    const JpegTables* tables = device.Decoder()->publishedTables.load();
    ASSERT_NE(tables, nullptr);
    // Zig-zag position 26 of row 4's luminance is 14; it sits at natural position 13.
    EXPECT_EQ(tables->quantTables32[0][13], 14);
    EXPECT_EQ(tables->quantTables16[0][13], 14);
    EXPECT_EQ(tables->quantTables32[0][0], 4);
    EXPECT_EQ(tables->dcTableCount, 2);
    EXPECT_EQ(tables->acTableCount, 2);
}

TEST(JpegQualityTables, FailedWriteIsReportedAndTheRestStillWritten) {
    RegisterRecorder usb;
    DecoderDevice device(0, &usb);
    usb.registers.clear();
    usb.failIndex = 0x45;
    // One refused register makes the call return FALSE, but it neither stops the remaining writes
    // nor withholds the tables: the frame below still decodes.
    EXPECT_EQ(ProgramCompressionQuality(device.Context(), 3), FALSE);
    EXPECT_EQ(usb.registers.size(), 64u);
    EXPECT_EQ(device.Decode(CameraFrame(sim::MakeTestPicture(64, 32), 3)), 1u);
}

TEST(JpegQualityTables, RebuildingFreesTheReplacedSet) {
    DecoderDevice device(2);
    // The baseline is taken with one set already published, so each rebuild has to free as many
    // blocks as it allocates.
    const size_t live = pool::GetStats().liveBlocks;
    ProgramCompressionQuality(device.Context(), 2);
    ProgramCompressionQuality(device.Context(), 2);
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
}

TEST(JpegQualityTables, AnyFailedAllocationFailsFramesUntilARebuildSucceeds) {
    const Bytes frame = CameraFrame(sim::MakeTestPicture(64, 32), 1);
    DecoderDevice device(1);
    const size_t live = pool::GetStats().liveBlocks;
    // Each pass makes a different allocation of the rebuild fail, from the first to the
    // thirteenth, and then recovers, so every pass starts from a working set.
    for (size_t n = 1; n <= 13; ++n) {
        SCOPED_TRACE(n);
        pool::FailNthAllocation(n);
        EXPECT_EQ(ProgramCompressionQuality(device.Context(), 1), FALSE);
        // Zero disarms the injection, so the decode below fails for want of tables and not because
        // of an allocation of its own.
        pool::FailNthAllocation(0);
        // The previous set is not kept as a fallback, since its values might not match what the
        // camera was just told to use.
        EXPECT_EQ(device.Decode(frame), 0u);
        // The count may be lower than before, as the set is gone, but a higher one would mean a
        // partly built set was leaked.
        EXPECT_LE(pool::GetStats().liveBlocks, live);
        ProgramCompressionQuality(device.Context(), 1);
        EXPECT_EQ(device.Decode(frame), 1u);
    }
}

TEST(JpegDecoderRecords, FailedAllocationLeavesFramesFailing) {
    testing_support::DriverHarness harness;
    // The first allocation is the decoder record itself, so the context is left with a null
    // decoder that the calls below must all tolerate.
    pool::FailNthAllocation(1);
    AllocateJpegDecoder(harness.Context());
    pool::FailNthAllocation(0);
    EXPECT_EQ(harness.Context()->decoder, nullptr);
    EXPECT_EQ(ProgramCompressionQuality(harness.Context(), 0), FALSE);
    const Bytes frame = CameraFrame(sim::MakeTestPicture(64, 32), 0);
    // 4096 bytes exceed the 3072 the planes need, so the result of 0 cannot come from a short
    // buffer.
    Bytes buffer(64 * 32 * 2);
    ULONG total = 0;
    EXPECT_EQ(
        DecodeJpegFrame(harness.Context()->decoder, frame.data(), static_cast<ULONG>(frame.size()),
                        buffer.data(), static_cast<ULONG>(buffer.size()), &total),
        0u);
    ReleaseJpegDecoder(harness.Context());
}

}  // namespace

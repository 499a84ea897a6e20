/*
 * Feeds byte strings to ReadFrameHeader and checks the status, size and tables flag it returns.
 * One test joins hand-made JPEG segments into well-formed, truncated and misordered files. The
 * other takes frames from the simulated camera's encoder, with and without their tables. No
 * picture is decoded; just the marker segments matter.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "app/files/frame_header.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// SOF0 for a picture of 16 lines of 24 samples, one component.
const Bytes kSof0 = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x18, 0x01, 0x01, 0x11, 0x00};
// The length of 8 counts its own two bytes and six parameter bytes. The last two bytes, 0x12 and
// 0x34, lie past the segment, where scan data goes.
const Bytes kSos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(FrameHeader, ClassifiesWhatAFileHolds) {
    const Bytes soi = {0xFF, 0xD8};
    // Two payload bytes are far too few for a real quantisation table, so the tables flag follows
    // from the segment's presence, not from its contents.
    const Bytes dqt = {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x01};
    const Bytes app0 = {0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    // Apart from the marker byte these are the bytes of kSof0, so the marker alone makes the
    // difference between baseline and not baseline.
    const Bytes sof2 = {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x10,
                        0x00, 0x18, 0x01, 0x01, 0x11, 0x00};
    Bytes cutSof0 = Join({soi, kSof0});
    cutSof0.pop_back();  // its length now reaches one byte past the end
    struct Case {
        const char* name;
        Bytes bytes;
        FrameHeaderStatus status;
        // The flag is separate from the status: a table segment counts before or after the frame
        // header, and in a progressive file too. The reader therefore cannot stop at SOF0.
        bool tables;
    } cases[] = {
        {"empty", {}, FrameHeaderStatus::kEmpty, false},
        {"one byte", {0xFF}, FrameHeaderStatus::kNotJpeg, false},
        {"text", {'h', 'e', 'l', 'l', 'o'}, FrameHeaderStatus::kNotJpeg, false},
        {"start only", soi, FrameHeaderStatus::kNoFrameHeader, false},
        {"camera frame", Join({soi, kSof0, kSos}), FrameHeaderStatus::kBaseline, false},
        {"fill bytes and an application segment", Join({soi, {0xFF, 0xFF}, app0, kSof0, kSos}),
         FrameHeaderStatus::kBaseline, false},
        {"tables after the frame header", Join({soi, kSof0, dqt, kSos}),
         FrameHeaderStatus::kBaseline, true},
        {"progressive", Join({soi, dqt, sof2, kSos}), FrameHeaderStatus::kNotBaseline, true},
        {"frame header cut short", cutSof0, FrameHeaderStatus::kNoFrameHeader, false},
        {"length field cut short", Join({soi, {0xFF, 0xC0, 0x00}}),
         FrameHeaderStatus::kNoFrameHeader, false},
        {"length below its own size", Join({soi, {0xFF, 0xE0, 0x00, 0x01}, kSof0}),
         FrameHeaderStatus::kNoFrameHeader, false},
        {"scan before any frame header", Join({soi, kSos, kSof0}),
         FrameHeaderStatus::kNoFrameHeader, false},
        {"garbage where a marker belongs", Join({soi, {0x12, 0x34}, kSof0}),
         FrameHeaderStatus::kNoFrameHeader, false},
        {"end of image", Join({soi, {0xFF, 0xD9}, kSof0}), FrameHeaderStatus::kNoFrameHeader,
         false},
    };
    for (const Case& c : cases) {
        // A copy of exactly the case's length, so that a read past it shows under the sanitizers.
        const Bytes exact = c.bytes;
        // For the empty case data() may be null, with a size of 0.
        const FrameHeaderInfo info = ReadFrameHeader(exact.data(), exact.size());
        EXPECT_EQ(info.status, c.status) << c.name;
        EXPECT_EQ(info.hasTables, c.tables) << c.name;
        if (c.status == FrameHeaderStatus::kBaseline) {
            // SOF0 stores the lines (0x0010) before the samples (0x0018), so a reader that swapped
            // them would report 16 by 24.
            EXPECT_EQ(info.width, 24) << c.name;
            EXPECT_EQ(info.height, 16) << c.name;
        }
    }
}

// The encoder's own frames and complete files: the size its frame header gives, tables or none.
TEST(FrameHeader, ReadsTheSizeOfEncodedFrames) {
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[3]);
    for (bool keepTables : {false, true}) {
        sim::EncodeOptions options;
        options.keepTables = keepTables;
        const Bytes frame = sim::EncodeCameraFrame(sim::MakeTestPicture(352, 288), tables, options);
        const FrameHeaderInfo info = ReadFrameHeader(frame.data(), frame.size());
        EXPECT_EQ(info.status, FrameHeaderStatus::kBaseline);
        EXPECT_EQ(info.width, 352);
        EXPECT_EQ(info.height, 288);
        // keepTables is the one option that changes between the two rounds, so the flag must
        // follow it while the size stays the same.
        EXPECT_EQ(info.hasTables, keepTables);
    }
}

}  // namespace

/*
 * Checks how the kind of an output file is chosen, which paths and frame formats are refused, and
 * which bytes end up on disk. The fixture gives a test a folder of its own, made before the body
 * runs and removed with its contents afterwards. The byte checks run in a fixed order: open a
 * Writer on a path in that folder, feed it frames, close it, then read the file back whole.
 * Refusals come back as false plus a message, in which the tests look for a phrase.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/files/output_file.h"

namespace {

using frame_files::Format;
using output_file::Kind;

class OutputFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test name keeps the tests apart and the process id keeps parallel runs apart, so the
        // remove_all in TearDown takes no other run's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-output-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An empty name gives the folder itself with a trailing slash, which the test of refused paths
    // relies on.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Contents(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(OutputFile, KindFromTheChoiceOrTheEndingInAnyCase) {
    struct Case {
        const char* chosen;
        const char* path;
        Kind kind;
    } cases[] = {
        {"", "x.png", Kind::kPng},   {"", "x.PNG", Kind::kPng},    {"", "dir.png/x", Kind::kRaw},
        {"", "x.Y4M", Kind::kY4m},   {"", "x.jpg", Kind::kJpg},    {"", "x.JPEG", Kind::kJpg},
        {"", "x.mjpeg", Kind::kJpg}, {"", "x.i420", Kind::kRaw},   {"", "-", Kind::kRaw},
        {"", "png", Kind::kRaw},     {"raw", "x.png", Kind::kRaw}, {"PNG", "x.bin", Kind::kPng},
    };
    // With no choice, only the last part of the path counts: "dir.png/x" and a bare "png" have no
    // ending and are raw. A choice wins over the ending, so "raw" beats "x.png".
    for (const Case& c : cases) {
        EXPECT_EQ(output_file::KindFor(c.chosen, c.path), c.kind) << c.chosen << " " << c.path;
    }
    std::string error;
    EXPECT_FALSE(output_file::Fits(Kind::kY4m, Format::kRgb24, &error));
    EXPECT_NE(error.find("I420 or YUY2"), std::string::npos);
    EXPECT_FALSE(output_file::Fits(Kind::kJpg, Format::kI420, &error));
    EXPECT_TRUE(output_file::Fits(Kind::kPng, Format::kTjpg, &error));
}

TEST_F(OutputFile, PathsThatCannotBeWrittenAreRefusedWithTheReason) {
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {Path("missing/x.png"), "the folder"},
        {Path(""), "is a folder"},
        {Path("plain/x.png"), "is not a folder"},
    };
    // The temporary stream closes at the end of this statement, so the plain file exists before
    // the loop asks for a path below it.
    std::ofstream(Path("plain")) << "a file, not a folder";
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(output_file::CheckWritable(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Open has to refuse the same paths by itself, for callers that did not ask CheckWritable
        // first.
        output_file::Writer writer;
        EXPECT_FALSE(writer.Open(c.path, Kind::kRaw, Format::kI420, 2, 2, 30, &error)) << c.path;
        EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_TRUE(output_file::CheckWritable(Path("new.png"), &error)) << error;
    EXPECT_TRUE(output_file::CheckWritable("-", &error));
}

TEST_F(OutputFile, Y4mHoldsHeaderAndPlanarFrames) {
    output_file::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Path("x.y4m"), Kind::kY4m, Format::kYuy2, 4, 2, 30, &error)) << error;
    // Y0 U Y1 V pairs.
    const std::vector<std::uint8_t> frame = {1, 100, 2, 200, 3, 101, 4, 201,
                                             5, 102, 6, 202, 7, 103, 8, 203};
    ASSERT_TRUE(writer.WriteFrame(frame.data(), frame.size(), &error)) << error;
    // One byte short of the 16 that a 4x2 YUY2 frame takes. The comparison below finds a single
    // frame in the file, so the refused one left no bytes.
    EXPECT_FALSE(writer.WriteFrame(frame.data(), frame.size() - 1, &error));
    EXPECT_TRUE(writer.Close(&error));
    const std::string contents = Contents("x.y4m");
    const std::string header = "YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C422\nFRAME\n";
    ASSERT_EQ(contents.substr(0, header.size()), header);
    const std::string planes = contents.substr(header.size());
    // Bytes 0, 2, 4 and so on are luma, 1 to 8. U is 100 to 103, which is 0x64 to 0x67, and V is
    // 200 to 203, which is 0xC8 to 0xCB.
    EXPECT_EQ(planes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                                  "\x64\x65\x66\x67"
                                  "\xC8\xC9\xCA\xCB",
                                  16));
    // Odd sizes have no whole chroma pairs.
    EXPECT_FALSE(writer.Open(Path("odd.y4m"), Kind::kY4m, Format::kI420, 4, 3, 30, &error));
}

// Raw and JPEG files take frames back to back; a PNG holds one picture.
TEST_F(OutputFile, FramesFollowEachOtherExceptInPng) {
    const std::vector<std::uint8_t> frame = {0, 0, 255, 0, 255, 0, 255, 0, 0, 9, 9, 9};  // BGR
    std::string error;
    output_file::Writer raw;
    ASSERT_TRUE(raw.Open(Path("x.raw"), Kind::kRaw, Format::kRgb24, 2, 2, 30, &error));
    ASSERT_TRUE(raw.WriteFrame(frame.data(), frame.size(), &error));
    ASSERT_TRUE(raw.WriteFrame(frame.data(), frame.size(), &error));
    ASSERT_TRUE(raw.Close(&error));
    // 24 bytes for two frames of 2 x 2 x 3 leave no room for a header or a separator.
    EXPECT_EQ(Contents("x.raw").size(), 2 * frame.size());

    output_file::Writer png;
    ASSERT_TRUE(png.Open(Path("x.png"), Kind::kPng, Format::kRgb24, 2, 2, 30, &error));
    ASSERT_TRUE(png.WriteFrame(frame.data(), frame.size(), &error)) << error;
    // The refused second picture must not spoil the first: Close still succeeds.
    EXPECT_FALSE(png.WriteFrame(frame.data(), frame.size(), &error));
    ASSERT_TRUE(png.Close(&error));
    // A PNG signature starts with a byte that is not a letter, so the name begins at offset 1.
    EXPECT_EQ(Contents("x.png").substr(1, 3), "PNG");
}

}  // namespace

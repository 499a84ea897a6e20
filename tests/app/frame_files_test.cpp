/*
 * Converts small hand-made camera frames to top-down RGB rows and writes such rows to a PNG file,
 * checking both results. The frames are small enough for the expected pixels, or the refusal, to
 * be worked out from their byte counts. The PNG is read back through libpng itself, so writer and
 * reader do not share code. The tests keep no state between them.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "app/files/frame_files.h"

namespace {

using frame_files::Format;

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("pccam-") + name)).string();
}

TEST(FrameFiles, FormatNamesParseInAnyCase) {
    Format format;
    ASSERT_TRUE(frame_files::ParseFormat("rgb555", &format));
    EXPECT_EQ(format, Format::kRgb555);
    ASSERT_TRUE(frame_files::ParseFormat("Tjpg", &format));
    EXPECT_EQ(format, Format::kTjpg);
    EXPECT_FALSE(frame_files::ParseFormat("RGB32", &format));
}

// A 2x2 frame whose bottom-left pixel (first in memory for bottom-up RGB) is red.
TEST(FrameFiles, RgbFramesAreShownBottomUp) {
    // Rows are packed: 2 pixels take 6 bytes, without the padding to 8 that a Windows bitmap would
    // have.
    const std::vector<std::uint8_t> rgb24 = {0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // B, G, R
    // 0x00, 0x7C is 0x7C00 in little-endian order. Its five red bits are all set and must widen to
    // 255, not to 31 * 8 = 248.
    const std::vector<std::uint8_t> rgb555 = {0x00, 0x7C, 0, 0, 0, 0, 0, 0};  // red: bits 10-14
    for (auto [format, frame] :
         {std::pair{Format::kRgb24, rgb24}, std::pair{Format::kRgb555, rgb555}}) {
        const auto screen = frame_files::FrameToScreenRgb(format, 2, 2, frame.data(), frame.size());
        ASSERT_EQ(screen.size(), 12u);
        const std::uint8_t* bottomLeft = &screen[2 * 3 * 1];
        EXPECT_EQ(bottomLeft[0], 255);
        EXPECT_EQ(bottomLeft[1], 0);
        EXPECT_EQ(bottomLeft[2], 0);
        EXPECT_EQ(screen[0], 0);  // top-left stays black
    }
}

TEST(FrameFiles, ShortFramesGiveNoPicture) {
    std::vector<std::uint8_t> frame(10);
    EXPECT_TRUE(
        frame_files::FrameToScreenRgb(Format::kI420, 4, 4, frame.data(), frame.size()).empty());
    EXPECT_TRUE(
        frame_files::FrameToScreenRgb(Format::kTjpg, 4, 4, frame.data(), frame.size()).empty());
    // Odd YUV sizes have no whole pixel pairs; nothing is read past the frame.
    std::vector<std::uint8_t> odd(3 * 3 * 2);
    // 18 bytes are exactly 3 * 3 * 2, and also 4 * 3 * 3 / 2, so these refusals come from the odd
    // width and the odd height, not from a short buffer.
    EXPECT_TRUE(frame_files::FrameToScreenRgb(Format::kYuy2, 3, 3, odd.data(), odd.size()).empty());
    EXPECT_TRUE(frame_files::FrameToScreenRgb(Format::kI420, 4, 3, odd.data(), odd.size()).empty());
}

TEST(FrameFiles, PngReadsBackWithLibpng) {
    std::vector<std::uint8_t> rgb(6 * 4 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(i * 5);
    }
    const std::string path = TempPath("frame-files.png");
    ASSERT_TRUE(frame_files::WritePng(path, 6, 4, rgb));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGB;
    // The size macro uses the format set just above: 6 * 4 pixels at 3 bytes give 72.
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(image.width, 6u);
    EXPECT_EQ(back, rgb);
    std::remove(path.c_str());
}

}  // namespace

// Files that ordinary tools open: PNG pictures and YUV4MPEG2 streams, made from frames exactly as
// the driver returns them to applications.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace frame_files {

enum class Format { kTjpg, kI420, kYuy2, kRgb555, kRgb24 };

// Parses "TJPG", "I420", "YUY2", "RGB555" or "RGB24" in any case.
bool ParseFormat(const std::string& text, Format* format);
const char* FormatName(Format format);
// Extension of the file a frame of this format is written to by default.
const char* FileExtension(Format format);

// The frame as it appears on screen, as top-down 8-bit RGB: RGB frames are stored bottom-up, YUV
// frames are converted with the BT.601 video-range matrix, "TJPG" frames are decoded.
// Empty when the frame is shorter than its format needs or does not decode.
std::vector<std::uint8_t> FrameToScreenRgb(Format format, int width, int height,
                                           const std::uint8_t* frame, size_t size);

bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

// A YUV4MPEG2 stream of I420 ("C420jpeg") or YUY2 ("C422", stored planar) frames.
class Y4mWriter {
public:
    Y4mWriter() = default;
    ~Y4mWriter();
    Y4mWriter(const Y4mWriter&) = delete;
    Y4mWriter& operator=(const Y4mWriter&) = delete;

    bool Open(const std::string& path, Format format, int width, int height, int fps);
    // One frame as the driver returned it; false when it is short or the write fails.
    bool WriteFrame(const std::uint8_t* frame, size_t size);
    bool Close();

private:
    std::FILE* file_ = nullptr;
    Format format_ = Format::kI420;
    int width_ = 0;
    int height_ = 0;
    bool ok_ = true;
};

// Size in bytes of one frame of the format: w*h*3/2, w*h*2 or w*h*3 ("TJPG": 0, it varies).
size_t FrameBytes(Format format, int width, int height);

}  // namespace frame_files

// Writing frames to the files people open them with, for every command that writes frames:
//   raw  the bytes exactly as the driver returned them (any number of frames, back to back)
//   png  one frame as it appears on screen (any format; RGB frames are turned upright)
//   y4m  a YUV4MPEG2 stream of I420 or YUY2 frames
//   jpg  "TJPG" frames, complete JPEG streams (several frames back to back make Motion JPEG); the
//        video decoder's 640x480 frames stay the 640x240 fields it sends, in the camera's levels
// The kind comes from --output-format, else from the path's ending in any case (.png, .y4m,
// .jpg/.jpeg/.mjpg/.mjpeg; anything else is raw). "-" is standard output. Failures carry the
// system's reason ("cannot write x/y.png: the folder x does not exist", "...: Permission denied").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/files/frame_files.h"
#include "app/files/jpeg_orientation.h"

namespace output_file {

enum class Kind { kRaw, kPng, kY4m, kJpg };

// "raw", "png", "y4m", "jpg", in any case.
bool ParseKind(const std::string& text, Kind* kind);
const char* KindName(Kind kind);
// The names ParseKind takes, for option choices.
std::vector<std::string> KindNames();

// The kind an explicit choice (empty for none) or else the path's ending selects.
Kind KindFor(const std::string& explicitKind, const std::string& path);

// Whether a file of the kind at that path holds one picture: a PNG, or a JPEG file named as a
// picture (.jpg, .jpeg) rather than a motion-JPEG stream (.mjpg, .mjpeg).
bool HoldsOnePicture(Kind kind, const std::string& path);

// Whether frames of the format can go into a file of the kind; if not, *error says what can.
bool Fits(Kind kind, frame_files::Format format, std::string* error);

// Before any work: refuses a path whose folder is missing or not writable, or that is a folder,
// with the reason. Standard output always passes.
bool CheckWritable(const std::string& path, std::string* error);

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Open(const std::string& path, Kind kind, frame_files::Format format, int width, int height,
              int fps, std::string* error);
    // "TJPG" frames written as JPEG or PNG are turned so (raw files keep the driver's bytes).
    void TurnJpegFrames(jpeg_orientation::Turn turn) { turn_ = turn; }
    // One frame as the driver returned it.
    bool WriteFrame(const std::uint8_t* frame, std::size_t size, std::string* error);
    // Flushes and closes (standard output is flushed, not closed).
    bool Close(std::string* error);

  private:
    bool SystemFailure(const char* what, std::string* error);

    std::FILE* file_ = nullptr;
    std::string path_;
    Kind kind_ = Kind::kRaw;
    frame_files::Format format_ = frame_files::Format::kI420;
    int width_ = 0;
    int height_ = 0;
    std::size_t frames_ = 0;
    jpeg_orientation::Turn turn_;
    std::vector<std::uint8_t> turned_;
};

}  // namespace output_file

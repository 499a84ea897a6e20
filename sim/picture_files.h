// Reading the user's pictures: PNG and JPEG stills and YUV4MPEG2 videos, recognised by content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/picture.h"

namespace sim {

// A PNG or JPEG file as RGB; nullopt with *error set when it is neither or does not decode.
std::optional<Picture> ReadStillPicture(const std::string& path, std::string* error);

// A YUV4MPEG2 file: 4:2:0 (any siting), 4:2:2, 4:4:4 or mono frames of 8-bit samples at video
// levels, read one frame at a time.
class Y4mVideo {
  public:
    // nullopt with *error set when the file is not a readable YUV4MPEG2 stream with a frame.
    static std::optional<Y4mVideo> Open(const std::string& path, std::string* error);

    std::size_t FrameCount() const { return frameOffsets_.size(); }
    // Frame index (modulo the count) as RGB; an empty picture when the file cannot be read.
    Picture Frame(std::size_t index);

  private:
    std::string path_;
    int width_ = 0;
    int height_ = 0;
    int chromaShiftX_ = 1;  // log2 of the horizontal chroma subsampling
    int chromaShiftY_ = 1;
    bool mono_ = false;
    std::size_t frameBytes_ = 0;
    std::vector<std::uint64_t> frameOffsets_;  // where each frame's samples start
};

// True when the file starts with the YUV4MPEG2 signature.
bool IsY4mFile(const std::string& path);

}  // namespace sim

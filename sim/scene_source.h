// What the camera looks at: a moving test scene, or the user's own pictures (a PNG or JPEG file,
// or a YUV4MPEG2 video whose frames are shown in turn), cropped to the shape a sensor asks for
// from the centre and scaled to its size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/picture.h"

namespace sim {

// The built-in test picture with a bright block that moves across it from frame to frame and
// the frame number drawn in its top left corner.
Picture MakeMovingScene(std::uint64_t frameNumber, int width, int height);

// Bilinear resampling; an empty picture when either size is not positive.
Picture ScalePicture(const Picture& picture, int width, int height);

// The largest centred part of `picture` with the aspect of width x height, scaled to that size:
// what a camera of that shape sees of a wider or taller view (nothing is stretched).
Picture CropAndScalePicture(const Picture& picture, int width, int height);

class SceneSource {
  public:
    SceneSource();
    ~SceneSource();
    SceneSource(SceneSource&&) noexcept;
    SceneSource& operator=(SceneSource&&) noexcept;

    // The file's kind is taken from its contents. On failure the source is unchanged and
    // *error says why.
    bool Open(const std::string& path, std::string* error);
    void UseTestScene();

    // Frame `frameNumber` of the scene at width x height (a video wraps around).
    Picture Frame(std::uint64_t frameNumber, int width, int height);
    // Pictures in the file; 0 for the endless test scene.
    std::size_t FrameCount() const;

  private:
    struct File;
    struct StillCache;
    std::unique_ptr<File> file_;
    std::unique_ptr<StillCache> cache_;
};

}  // namespace sim

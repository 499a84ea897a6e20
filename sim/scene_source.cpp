/*
 * Supplies the picture for a given frame number and size, either from an opened file or from a
 * generated test scene. SceneSource::Open picks video or still by content and stores the result in
 * file_; while file_ is null, Frame draws the test scene instead. File pictures are cropped to the
 * requested shape and then scaled bilinearly. The test scene is a still background, kept in cache_
 * for the last size, with a moving block and the frame number drawn onto a copy. A size that is
 * not positive yields an empty picture.
 */
#include "sim/scene_source.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "sim/picture_files.h"

namespace sim {
namespace {

// Digits 0 to 9 in a 3x5 cell, one row per 3-bit group, top row first.
constexpr std::uint16_t kDigits[10] = {0x7B6F, 0x2492, 0x73E7, 0x73CF, 0x5BC9,
                                       0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

// Clips to the picture, so callers may pass rectangles that lie partly or wholly outside it.
void FillRect(Picture* p, int x0, int y0, int w, int h, const std::uint8_t colour[3]) {
    for (int y = std::max(0, y0); y < std::min(p->height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(p->width, x0 + w); ++x) {
            std::copy_n(colour, 3, p->Pixel(x, y));
        }
    }
}

// A digit cell is 4 dots wide, 3 for the glyph and 1 for the gap. The black box adds a dot of
// margin on the left, above and below, hence 7 dots high for 5 rows.
void DrawNumber(Picture* p, std::uint64_t number, int scale) {
    const std::string text = std::to_string(number);
    static constexpr std::uint8_t kBlack[3] = {0, 0, 0};
    static constexpr std::uint8_t kWhite[3] = {255, 255, 255};
    const int cell = 4 * scale;
    FillRect(p, 0, 0, static_cast<int>(text.size()) * cell + scale, 7 * scale, kBlack);
    for (size_t i = 0; i < text.size(); ++i) {
        const std::uint16_t glyph = kDigits[text[i] - '0'];
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 3; ++col) {
                // Bit 14 is the top left dot and bit 0 the bottom right one.
                if ((glyph >> (14 - (row * 3 + col))) & 1) {
                    FillRect(p, scale + static_cast<int>(i) * cell + col * scale,
                             scale + row * scale, scale, scale, kWhite);
                }
            }
        }
    }
}

// Draws what moves onto the still test picture.
void AnimateTestPicture(std::uint64_t frameNumber, Picture* scene) {
    const int width = scene->width, height = scene->height;
    // A block that crosses the picture in 64 frames, bouncing at the edges.
    const int side = std::max(4, height / 5);
    // Kept at 1 or more because the block's minimum side of 4 can exceed a tiny picture's width.
    const int travel = std::max(1, width - side);
    const int phase = static_cast<int>(frameNumber % 128);
    // A triangle wave over 128 frames. At 640 x 480 the side is 96 and travel 544, so phase 32
    // gives x = 272, phase 64 gives 544 at the right edge, and phase 96 gives 272 on the way back.
    const int x = (phase < 64 ? phase : 128 - phase) * travel / 64;
    static constexpr std::uint8_t kBlock[3] = {250, 200, 40};
    FillRect(scene, x, height / 2 - side / 2, side, side, kBlock);
    // Drawn after the block so that the number stays readable where the two overlap in small
    // pictures.
    DrawNumber(scene, frameNumber, std::max(1, height / 60));
}

}  // namespace

Picture MakeMovingScene(std::uint64_t frameNumber, int width, int height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    Picture scene = MakeTestPicture(width, height);
    AnimateTestPicture(frameNumber, &scene);
    return scene;
}

// Bilinear resize. Returns an empty picture when a side is not positive or the buffer does not
// match the stated size, since Pixel does no bounds checks.
Picture ScalePicture(const Picture& picture, int width, int height) {
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
        return {};
    }
    if (width == picture.width && height == picture.height) {
        return picture;
    }
    Picture out{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    const double sx = static_cast<double>(picture.width) / width;
    const double sy = static_cast<double>(picture.height) / height;
    for (int y = 0; y < height; ++y) {
        // Maps pixel centres, not corners, so the picture does not shift. Going from 2 rows to 4,
        // sy is 0.5: row 0 maps to -0.25, clamped to 0, and row 1 maps to 0.25, a blend of 3/4 row
        // 0 and 1/4 row 1.
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, picture.height - 1.0);
        const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, picture.height - 1);
        const double ty = fy - y0;
        for (int x = 0; x < width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, picture.width - 1.0);
            const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, picture.width - 1);
            const double tx = fx - x0;
            for (int c = 0; c < 3; ++c) {
                const double top =
                    picture.Pixel(x0, y0)[c] * (1 - tx) + picture.Pixel(x1, y0)[c] * tx;
                const double bottom =
                    picture.Pixel(x0, y1)[c] * (1 - tx) + picture.Pixel(x1, y1)[c] * tx;
                // A weighted mean of bytes stays within 0 to 255, so no clamp is needed.
                out.Pixel(x, y)[c] =
                    static_cast<std::uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
            }
        }
    }
    return out;
}

Picture CropAndScalePicture(const Picture& picture, int width, int height) {
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
        return {};
    }
    // Keep the whole of the side that limits, and the centre of the other.
    const long long wide = static_cast<long long>(picture.width) * height;
    // Cross products compare the two aspect ratios without division, in 64 bits to avoid int
    // overflow. For 1920 x 1080 into 640 x 480, wide is 921600 and tall 691200, so the width is
    // cropped to 1440 and 240 columns go from each side.
    const long long tall = static_cast<long long>(picture.height) * width;
    int cropWidth = picture.width;
    int cropHeight = picture.height;
    if (wide > tall) {
        // Rounds to the nearest pixel, and keeps at least one when the shapes differ extremely.
        cropWidth = static_cast<int>(std::max<long long>(1, (tall + height / 2) / height));
    } else if (tall > wide) {
        cropHeight = static_cast<int>(std::max<long long>(1, (wide + width / 2) / width));
    }
    if (cropWidth == picture.width && cropHeight == picture.height) {
        return ScalePicture(picture, width, height);
    }
    const int left = (picture.width - cropWidth) / 2;
    const int top = (picture.height - cropHeight) / 2;
    Picture crop{cropWidth, cropHeight,
                 std::vector<std::uint8_t>(static_cast<size_t>(cropWidth) * cropHeight * 3)};
    for (int y = 0; y < cropHeight; ++y) {
        std::copy_n(picture.Pixel(left, top + y), static_cast<size_t>(cropWidth) * 3,
                    crop.Pixel(0, y));
    }
    return ScalePicture(crop, width, height);
}

struct SceneSource::StillCache {
    Picture picture;  // the test picture at the last size asked for
};

// Open sets exactly one of the two, and Frame relies on it: without a still it dereferences video
// unchecked.
struct SceneSource::File {
    std::optional<Picture> still;
    std::optional<Y4mVideo> video;
};

// These are defined after StillCache and File are complete, which std::unique_ptr needs in order
// to delete them.
SceneSource::SceneSource() = default;
SceneSource::~SceneSource() = default;
SceneSource::SceneSource(SceneSource&&) noexcept = default;
SceneSource& SceneSource::operator=(SceneSource&&) noexcept = default;

bool SceneSource::Open(const std::string& path, std::string* error) {
    std::string ignored;
    if (error == nullptr) {
        // The readers write through error without testing it, so a null one is replaced here.
        error = &ignored;
    }
    auto file = std::make_unique<File>();
    if (IsY4mFile(path)) {
        file->video = Y4mVideo::Open(path, error);
        if (!file->video) {
            return false;
        }
    } else {
        file->still = ReadStillPicture(path, error);
        if (!file->still) {
            return false;
        }
    }
    // Replaced only after a successful read, so a failed Open leaves the earlier source in use.
    file_ = std::move(file);
    return true;
}

void SceneSource::UseTestScene() {
    file_.reset();
}

// Zero means the test scene, which has no end; a still counts as one frame.
std::size_t SceneSource::FrameCount() const {
    if (file_ == nullptr) {
        return 0;
    }
    return file_->video ? file_->video->FrameCount() : 1;
}

Picture SceneSource::Frame(std::uint64_t frameNumber, int width, int height) {
    if (file_ == nullptr) {
        if (width <= 0 || height <= 0) {
            return {};
        }
        // The still part of the scene is made once per size: it is most of a frame's cost.
        if (cache_ == nullptr) {
            cache_ = std::make_unique<StillCache>();
        }
        // A new cache is 0 x 0, which differs from any size that gets here, so the first call
        // fills it too.
        if (cache_->picture.width != width || cache_->picture.height != height) {
            cache_->picture = MakeTestPicture(width, height);
        }
        // Animating the cached picture itself would leave trails of earlier blocks and numbers.
        Picture scene = cache_->picture;
        AnimateTestPicture(frameNumber, &scene);
        return scene;
    }
    if (file_->still) {
        return CropAndScalePicture(*file_->still, width, height);
    }
    // A failed read gives an empty picture, which CropAndScalePicture passes on as empty.
    return CropAndScalePicture(file_->video->Frame(static_cast<std::size_t>(frameNumber)), width,
                               height);
}

}  // namespace sim

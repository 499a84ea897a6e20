// The pictures every benchmark measures on, coded as the camera codes them: detailed natural
// scenes at each quality row, real photographs at the program's default row, sensor noise at the
// finest row (the most coded data a frame can carry), and the built-in test picture. Pictures are
// made once per size and seed and kept.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"
#include "sim/picture_files.h"

namespace bench_frames {

enum class Scene { kNatural, kPhotograph, kNoise, kTestPicture };

// The photographs scripts/fetch-photographs.sh puts in $PCCAM_PHOTOGRAPHS (default
// ~/.cache/pccam/photographs), read once; none when they are not there.
inline const std::vector<sim::Picture>& Photographs() {
    static const std::vector<sim::Picture> photographs = [] {
        std::vector<sim::Picture> read;
        std::string dir;
        if (const char* set = std::getenv("PCCAM_PHOTOGRAPHS"); set != nullptr && *set != 0) {
            dir = set;
        } else if (const char* home = std::getenv("HOME"); home != nullptr) {
            dir = std::string(home) + "/.cache/pccam/photographs";
        }
        for (const char* name : {"motorcycle_left.png", "motorcycle_right.png", "coffee.png",
                                 "astronaut.png", "chelsea.png"}) {
            std::string error;
            if (auto picture = sim::ReadStillPicture(dir + "/" + name, &error)) {
                read.push_back(std::move(*picture));
            }
        }
        if (read.empty()) {
            std::fprintf(stderr,
                         "No photographs in %s: the photograph cases are left out "
                         "(scripts/fetch-photographs.sh fetches them).\n",
                         dir.c_str());
        }
        return read;
    }();
    return photographs;
}

// Resamples one axis of an area by box filtering: each output sample is the mean of the source
// samples it covers, fractions of a sample weighted by the part covered.
inline std::vector<float> BoxResample(const std::vector<float>& in, int inWidth, int inHeight,
                                      int outWidth, bool alongRows) {
    const int inLength = alongRows ? inWidth : inHeight;
    const int lines = alongRows ? inHeight : inWidth;
    const double scale = static_cast<double>(inLength) / outWidth;
    std::vector<float> out(static_cast<std::size_t>(outWidth) * lines * 3);
    for (int line = 0; line < lines; ++line) {
        for (int o = 0; o < outWidth; ++o) {
            const double from = o * scale;
            const double to = from + scale;
            double sum[3] = {0, 0, 0};
            for (int i = static_cast<int>(from); i < to && i < inLength; ++i) {
                const double w = std::min<double>(i + 1, to) - std::max<double>(i, from);
                const std::size_t at = alongRows ? (static_cast<std::size_t>(line) * inWidth + i)
                                                 : (static_cast<std::size_t>(i) * inWidth + line);
                for (int c = 0; c < 3; ++c) {
                    sum[c] += w * in[at * 3 + c];
                }
            }
            const std::size_t at = alongRows ? (static_cast<std::size_t>(line) * outWidth + o)
                                             : (static_cast<std::size_t>(o) * inWidth + line);
            for (int c = 0; c < 3; ++c) {
                out[at * 3 + c] = static_cast<float>(sum[c] / scale);
            }
        }
    }
    return out;
}

// What a camera at this size would see of a photograph: the largest part of it with the frame's
// aspect (a little smaller, at another place, for later seeds of the same photograph), scaled to
// the frame by area. Seeds go round the photographs large enough not to be enlarged; all of them
// when none is.
inline sim::Picture PhotographView(int width, int height, unsigned seed) {
    const auto& all = Photographs();
    std::vector<const sim::Picture*> usable;
    for (const sim::Picture& p : all) {
        if (std::min(p.width, p.height * width / height) >= width) {
            usable.push_back(&p);
        }
    }
    if (usable.empty()) {
        for (const sim::Picture& p : all) {
            usable.push_back(&p);
        }
    }
    const unsigned index = (seed - 1) % usable.size();
    const unsigned round = (seed - 1) / usable.size();
    const sim::Picture& photo = *usable[index];
    // The crop: the whole of the fitting area in the first round, 94% of it in later ones.
    int cropWidth = std::min(photo.width, photo.height * width / height);
    int cropHeight = cropWidth * height / width;
    if (round > 0) {
        cropWidth = std::max(std::min(width, cropWidth), cropWidth * 94 / 100);
        cropHeight = cropWidth * height / width;
    }
    const int slackX = photo.width - cropWidth;
    const int slackY = photo.height - cropHeight;
    const int x0 = round == 0 ? slackX / 2 : static_cast<int>((round * 37u) % (slackX + 1));
    const int y0 = round == 0 ? slackY / 2 : static_cast<int>((round * 23u) % (slackY + 1));
    std::vector<float> crop(static_cast<std::size_t>(cropWidth) * cropHeight * 3);
    for (int y = 0; y < cropHeight; ++y) {
        for (int x = 0; x < cropWidth; ++x) {
            const std::uint8_t* px = photo.Pixel(x0 + x, y0 + y);
            for (int c = 0; c < 3; ++c) {
                crop[(static_cast<std::size_t>(y) * cropWidth + x) * 3 + c] = px[c];
            }
        }
    }
    const auto rows = BoxResample(crop, cropWidth, cropHeight, width, true);
    const auto both = BoxResample(rows, width, cropHeight, height, false);
    sim::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
        picture.rgb[i] = static_cast<std::uint8_t>(std::clamp(both[i] + 0.5f, 0.0f, 255.0f));
    }
    return picture;
}

struct Case {
    Scene scene;
    ULONG qualityRow;
    std::string Name() const {
        const char* base = scene == Scene::kNatural      ? "natural"
                           : scene == Scene::kPhotograph ? "photo"
                           : scene == Scene::kNoise      ? "noise"
                                                         : "bars";
        return std::string(base) + "-q" + std::to_string(qualityRow);
    }
};

// Natural scenes at rows 0..4, photographs at row 3 (the program's default) where they are
// fetched, noise at row 0, the test picture at row 2.
inline std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (ULONG row = 0; row <= 4; ++row) {
        cases.push_back({Scene::kNatural, row});
    }
    if (!Photographs().empty()) {
        cases.push_back({Scene::kPhotograph, 3});
    }
    cases.push_back({Scene::kNoise, 0});
    cases.push_back({Scene::kTestPicture, 2});
    return cases;
}

struct Size {
    int width;
    int height;
    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
inline const std::vector<Size>& Sizes() {
    static const std::vector<Size> sizes = {
        {160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
    return sizes;
}

// Natural scenes and noise differ by seed; the test picture is one picture.
inline const sim::Picture& PictureFor(Scene scene, int width, int height, unsigned seed = 1) {
    static std::map<std::pair<std::pair<int, unsigned>, std::pair<int, int>>, sim::Picture>
        pictures;
    const auto key = std::make_pair(std::make_pair(static_cast<int>(scene), seed),
                                    std::make_pair(width, height));
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        sim::Picture picture =
            scene == Scene::kNatural      ? sim::MakeNaturalScene(width, height, seed)
            : scene == Scene::kPhotograph ? PhotographView(width, height, seed)
            : scene == Scene::kNoise      ? sim::MakeSensorNoise(width, height, seed)
                                          : sim::MakeTestPicture(width, height);
        found = pictures.emplace(key, std::move(picture)).first;
    }
    return found->second;
}

// The camera's frame (no tables) or the complete JPEG file with the same coded data.
inline const std::vector<std::uint8_t>& FrameFor(const Case& c, int width, int height,
                                                 bool withTables, unsigned seed = 1) {
    static std::map<std::string, std::vector<std::uint8_t>> frames;
    const std::string key = c.Name() + std::to_string(width) + "x" + std::to_string(height) +
                            (withTables ? "t" : "") + "/" + std::to_string(seed);
    auto found = frames.find(key);
    if (found == frames.end()) {
        sim::EncodeOptions options;
        options.chroma = sim::CameraChromaForm(width, height);
        options.keepTables = withTables;
        found =
            frames
                .emplace(key, sim::EncodeCameraFrame(
                                  PictureFor(c.scene, width, height, seed),
                                  sim::TablesFromDqtRow(QualityDqtBlocks[c.qualityRow]), options))
                .first;
    }
    return found->second;
}

// A run of different frames of one case, to be decoded in turn: decoding one frame over and over
// lets the branch predictor learn that frame's coded data, which a camera's stream never allows.
// The test picture has no variants, so its run is one frame.
constexpr unsigned kFrameRun = 8;
inline std::vector<const std::vector<std::uint8_t>*> FrameRunFor(const Case& c, int width,
                                                                 int height, bool withTables) {
    std::vector<const std::vector<std::uint8_t>*> run;
    const unsigned count = c.scene == Scene::kTestPicture ? 1 : kFrameRun;
    for (unsigned seed = 1; seed <= count; ++seed) {
        run.push_back(&FrameFor(c, width, height, withTables, seed));
    }
    return run;
}

}  // namespace bench_frames

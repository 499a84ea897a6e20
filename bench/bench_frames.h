// The pictures every benchmark measures on, coded as the camera codes them: detailed natural
// scenes at each quality row, sensor noise at the finest row (the most coded data a frame can
// carry), and the built-in test picture. Pictures are made once per size and seed and kept.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"

namespace bench_frames {

enum class Scene { kNatural, kNoise, kTestPicture };

struct Case {
    Scene scene;
    ULONG qualityRow;
    std::string Name() const {
        const char* base = scene == Scene::kNatural ? "natural"
                           : scene == Scene::kNoise ? "noise"
                                                    : "bars";
        return std::string(base) + "-q" + std::to_string(qualityRow);
    }
};

// Natural scenes at rows 0..4, noise at row 0, the test picture at row 2.
inline std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (ULONG row = 0; row <= 4; ++row) {
        cases.push_back({Scene::kNatural, row});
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
        sim::Picture picture = scene == Scene::kNatural ? sim::MakeNaturalScene(width, height, seed)
                               : scene == Scene::kNoise ? sim::MakeSensorNoise(width, height, seed)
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

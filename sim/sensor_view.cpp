/*
 * Rearranges a scene's pixels into the order in which the given image source delivers them. The
 * result starts as a full copy, so a source that changes nothing returns the scene as it is, while
 * the other cases overwrite that copy and read from the untouched original.
 */
#include "sim/sensor_view.h"

#include <algorithm>

#include "sim/simulated_camera.h"

namespace sim {

Picture SensorView(const Picture& scene, ImageSource source) {
    Picture view = scene;
    const size_t rowBytes = static_cast<size_t>(scene.width) * 3;
    switch (source) {
        case ImageSource::kSanyo:
            for (int y = 0; y < scene.height; ++y) {
                std::copy_n(scene.Pixel(0, scene.height - 1 - y), rowBytes, view.Pixel(0, y));
            }
            break;
        case ImageSource::kHei:
            for (int y = 0; y < scene.height; ++y) {
                for (int x = 0; x < scene.width; ++x) {
                    std::copy_n(scene.Pixel(scene.width - 1 - x, y), 3, view.Pixel(x, y));
                }
            }
            break;
        case ImageSource::kSaa7111:
            // Output row y is scene row 2y, so row 239 comes from row 478.
            if (scene.height == 480) {
                view.height = 240;
                view.rgb.resize(rowBytes * 240);
                for (int y = 0; y < 240; ++y) {
                    std::copy_n(scene.Pixel(0, 2 * y), rowBytes, view.Pixel(0, y));
                }
            }
            break;
        case ImageSource::kOv7620:
        case ImageSource::kNone:
            break;
    }
    return view;
}

}  // namespace sim

// How each image source hands a scene to the bridge: the picture the camera encodes for a scene.
#pragma once

#include "sim/picture.h"

namespace sim {

enum class ImageSource;

// The Sanyo sensor is mounted upside down and the HEI sensor sees the scene mirrored; the driver
// turns both back. The video decoder delivers a 480-line picture as one 240-line field (the even
// lines). The OV7620 sees the scene as it is.
Picture SensorView(const Picture& scene, ImageSource source);

}  // namespace sim

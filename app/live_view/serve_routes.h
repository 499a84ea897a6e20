// What `pccam serve` answers over HTTP: the page and its script, the motion-JPEG stream, the
// latest frame, the controls, the size and the figures; every request first through the
// Host/Origin guard, changes through the token check.
#pragma once

#include <cstddef>

#include <httplib.h>

#include "app/live_view/frame_ages.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/http_guard.h"
#include "app/live_view/live_camera.h"

namespace serve_routes {

// Control requests are a few names and numbers; anything much larger is not one.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;

// Sets up `server`'s handlers; camera, hub, ages and policy must outlive it.
void Route(httplib::Server& server, LiveCamera& camera, FrameHub& hub, FrameAges& ages,
           const http_guard::Policy& policy);

}  // namespace serve_routes

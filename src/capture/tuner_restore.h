// Replays the tuner, video-input and TV-audio state recorded under "TunerSettings" at every
// stream start.
#pragma once

#include "driver/device_context.h"

// Every write is separated by a 100 ms wait. A value that cannot be read skips the write it
// would feed; results are not examined.
void RestoreTunerAndAudio(DeviceContext* device);

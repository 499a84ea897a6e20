// Per-sensor limits and defaults of the stored picture controls, applied at every stream start.
#pragma once

#include "driver/device_context.h"

// A settings value that is unset (or was never stored) holds -1; limits compare unsigned, so it
// and every negative value take the default.
constexpr LONG kSettingUnset = -1;

// Applies each of the sensor kind's controls in its order, the stored value when it is within the
// limit and the default otherwise, in manual mode; on the SAA7111 also settles the S-Video input
// and banding filter options.
void ApplyControlsWithDefaults(DeviceContext* device);

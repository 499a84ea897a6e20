// The device property sets published for the detected sensor kind.
#pragma once

#include "driver/device_context.h"

// The table for the device's sensor kind; *count receives its number of sets. A kind other than
// 2 to 4 (or no sensor record) gets the video decoder's table.
const KSPROPERTY_SET* SelectPropertySets(const DeviceContext* device, ULONG* count);

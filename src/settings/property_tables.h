// The device property sets published for each sensor kind: items, request sizes, and the value
// ranges and defaults of the picture and camera controls.
#pragma once

#include "platform/ks/ks_property.h"

struct PropertySetTable {
    const KSPROPERTY_SET* sets;
    ULONG count;
};

PropertySetTable Saa7111PropertySets();
PropertySetTable Ov7620PropertySets();
PropertySetTable SanyoPropertySets();
PropertySetTable HeiPropertySets();

/*
 * Picks the property sets that ReportStreamInfo publishes, taking the array and its count from one
 * table so that they agree.
 */
#include "driver/select_property_sets.h"

#include "settings/property_tables.h"

const KSPROPERTY_SET* SelectPropertySets(const DeviceContext* device, ULONG* count) {
    // A missing sensor record reads as kind 0, which has no case below and takes the default.
    const ULONG kind = device->sensorInfo != nullptr ? device->sensorInfo->kind : SensorKindNone;
    PropertySetTable table;
    switch (kind) {
        case SensorKindOv7620:
            table = Ov7620PropertySets();
            break;
        case SensorKindSanyo:
            table = SanyoPropertySets();
            break;
        case SensorKindHei:
            table = HeiPropertySets();
            break;
        default:
            table = Saa7111PropertySets();
            break;
    }
    *count = table.count;
    return table.sets;
}

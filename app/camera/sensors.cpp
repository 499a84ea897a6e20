/*
 * Holds the table of image sources and finds entries in it by name or by the kind the driver
 * reports. The lookups return pointers into that one table, or null when nothing matches.
 */
#include "app/camera/sensors.h"

const std::vector<SensorChoice>& Sensors() {
    // Built on the first call and never changed afterwards, so the pointers FindSensor and
    // FindSensorByKind hand out stay valid while the program runs.
    static const std::vector<SensorChoice> sensors = {
        {"saa7111", SensorKindSaa7111, sim::ImageSource::kSaa7111,
         "video decoder (composite and S-Video inputs, TV tuner and audio)"},
        {"ov7620", SensorKindOv7620, sim::ImageSource::kOv7620, "OV7620 CMOS sensor"},
        {"sanyo", SensorKindSanyo, sim::ImageSource::kSanyo, "Sanyo sensor (mounted upside down)"},
        {"hei", SensorKindHei, sim::ImageSource::kHei, "HEI sensor (sees the scene mirrored)"},
    };
    return sensors;
}

const SensorChoice* FindSensor(const std::string& name) {
    for (const SensorChoice& sensor : Sensors()) {
        if (name == sensor.name) {
            return &sensor;
        }
    }
    return nullptr;
}

const SensorChoice* FindSensorByKind(ULONG kind) {
    for (const SensorChoice& sensor : Sensors()) {
        if (static_cast<ULONG>(sensor.kind) == kind) {
            return &sensor;
        }
    }
    return nullptr;
}

std::vector<std::string> SensorNames() {
    std::vector<std::string> names;
    for (const SensorChoice& sensor : Sensors()) {
        names.push_back(sensor.name);
    }
    return names;
}

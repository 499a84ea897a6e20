// The image sources a simulated camera can be built with: the one list every command, option and
// listing takes its names from.
#pragma once

#include <string>
#include <vector>

#include "driver/device_context.h"
#include "sim/simulated_camera.h"

struct SensorChoice {
    const char* name;         // as the user types it: saa7111, ov7620, sanyo, hei
    SensorKind kind;          // what the driver detects
    sim::ImageSource source;  // what the simulated camera is fitted with
    const char* description;  // for listings
};

// The sensor of that name (lower case), or null.
const SensorChoice* FindSensor(const std::string& name);
// The sensor of the kind the driver detected, or null.
const SensorChoice* FindSensorByKind(ULONG kind);
// Every sensor, in the order listings show them.
const std::vector<SensorChoice>& Sensors();
// Their names, in the same order.
std::vector<std::string> SensorNames();

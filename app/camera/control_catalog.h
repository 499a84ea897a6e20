// The camera's controls by name, as pccam shows and sets them: each name stands for one published
// device property (its set and id) with the request record it travels in. Values go through the
// stream class's property requests, as any kernel-streaming application's would.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/ks/stream_class_device.h"

namespace controls {

enum class Record {
    kControl,      // property header, Value, Flags, Capabilities (proc amp, camera, custom sets)
    kCompression,  // property header, StreamIndex, Value
    kDecoder,      // property header, Value
};

struct Entry {
    const char* name;
    const char* setName;  // for listings: "procamp", "camera", "compression", "decoder", "custom"
    GUID set;
    ULONG id;
    Record record;
    // Where the published tables give no range: the values that make sense (min, max, step).
    LONG minimum;
    LONG maximum;
    LONG step;
    // The driver's settings field a set changes (offsetof CameraSettings), or kNoSetting for a
    // control that changes the hardware only.
    size_t settingsField;
    static constexpr size_t kNoSetting = static_cast<size_t>(-1);
};

// The controls pccam knows, in listing order.
const std::vector<Entry>& Catalog();
const Entry* Find(const std::string& name);

// A control as one camera publishes it, with its current value.
struct Control {
    const Entry* entry;
    PublishedControl published;
    LONG minimum, maximum, step;  // published where the tables give them, else the entry's
    std::optional<LONG> defaultValue;
    // The current value: none when the driver refuses the get, or when what it reads lies outside
    // the range (a setting the driver has not set reads -1, an absent decoder's register 255).
    std::optional<LONG> value;
    std::optional<LONG> reading;  // what the get returned, in the range or not
    bool stored;                  // a stream's stop saves it and the next start restores it
    // The driver takes sets of it: published for set, in a property set the driver answers (it
    // publishes the camera controls but refuses every request of that set).
    bool settable;

    // A value read that lies outside the range: the driver has not set it.
    bool NotSet() const { return reading.has_value() && !value.has_value(); }
};

// A control whose values are names (the video decoder's standard and input).
struct MenuItem {
    LONG value;
    const char* name;
};
// The choices of `control` on this camera; empty for a control of numbers.
std::vector<MenuItem> Menu(StreamClassDevice& device, const Control& control);

// Every known control the device publishes, with ranges, defaults and current values.
std::vector<Control> List(StreamClassDevice& device);

NTSTATUS Get(StreamClassDevice& device, const Entry& entry, LONG* value);
NTSTATUS Set(StreamClassDevice& device, const Entry& entry, LONG value);

}  // namespace controls

namespace controls {

// "NAME=VALUE" checked against what the camera publishes (the name, that it can be set, the
// range) and set. 0, or an exit code with a message that lists what is allowed.
int SetFromText(StreamClassDevice& device, const std::vector<Control>& published,
                const std::string& assignment, std::string* message);

// The names in `published` that can be set, for messages.
std::string SettableNames(const std::vector<Control>& published);

}  // namespace controls

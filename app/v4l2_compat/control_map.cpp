#include "app/v4l2_compat/control_map.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace control_map {
namespace {

struct StandardId {
    const char* name;
    std::uint32_t id;
    const char* label;
};
constexpr StandardId kStandard[] = {
    {"brightness", V4L2_CID_BRIGHTNESS, "Brightness"}, {"contrast", V4L2_CID_CONTRAST, "Contrast"},
    {"saturation", V4L2_CID_SATURATION, "Saturation"}, {"hue", V4L2_CID_HUE, "Hue"},
    {"sharpness", V4L2_CID_SHARPNESS, "Sharpness"},    {"exposure", V4L2_CID_EXPOSURE, "Exposure"},
};

// A private control's label: "stream_quality" reads "Stream Quality".
void Label(const char* name, char* out, size_t size) {
    std::string text = name;
    bool start = true;
    for (char& c : text) {
        if (c == '_') {
            c = ' ';
            start = true;
        } else if (start) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            start = false;
        }
    }
    std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

std::vector<Control> Published(StreamClassDevice& device) {
    std::vector<Control> list;
    for (const controls::Control& published : controls::List(device)) {
        // A V4L2 control always has a value: one the driver will not read back (the camera
        // controls, the TV audio volume) stays with pccam set.
        if (!published.reading.has_value()) {
            continue;
        }
        const controls::Entry* entry = published.entry;
        Control control{};
        control.entry = entry;
        control.id = 0;
        for (const StandardId& standard : kStandard) {
            if (std::strcmp(standard.name, entry->name) == 0) {
                control.id = standard.id;
                std::snprintf(control.name, sizeof(control.name), "%s", standard.label);
            }
        }
        if (control.id == 0) {
            // The catalogue's order numbers the private ids, so they stay the same for every
            // camera kind that publishes the control.
            const auto& catalog = controls::Catalog();
            for (size_t i = 0; i < catalog.size(); ++i) {
                if (&catalog[i] == entry) {
                    control.id = kPrivateBase + static_cast<std::uint32_t>(i);
                }
            }
            Label(entry->name, control.name, sizeof(control.name));
        }
        // The range holds the value the driver reports even where its tables leave it out (an
        // unset setting reads -1, an absent decoder's register 255).
        const LONG value = *published.reading;
        control.minimum = std::min(published.minimum, value);
        control.maximum = std::max({published.maximum, published.minimum, value});
        // A step longer than the range (the decoder's 0 to 15 in steps of 16) can take no value
        // but the minimum: V4L2 wants it within the range.
        control.step = std::clamp<LONG>(published.step, 1,
                                        std::max<LONG>(1, control.maximum - control.minimum));
        control.defaultValue = std::clamp<LONG>(published.defaultValue.value_or(value),
                                                control.minimum, control.maximum);
        control.readOnly = !published.published.setSupported;
        control.writeOnly = false;
        list.push_back(control);
    }
    std::sort(list.begin(), list.end(),
              [](const Control& a, const Control& b) { return a.id < b.id; });
    return list;
}

}  // namespace control_map

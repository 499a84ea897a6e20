/*
 * Maps control names to driver properties and reads, lists and sets them. The fixed catalog gives
 * each name its property set, id, record layout and fallback range; List matches it against what
 * the driver publishes and probes the current values. Its result feeds Menu, SettableNames and
 * SetFromText, which rely on the limits and the settable flag worked out there. Get and Set both
 * build their requests through MakeRequest, so the record layouts are known in one place. Controls
 * point into the catalog, which is constant and lasts as long as the program.
 */
#include "app/camera/control_catalog.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/video_decoder.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/registry_settings.h"

namespace controls {
namespace {

using R = Record;
// Marks entries with no field in CameraSettings. A plain 0 would not do, since 0 is a valid
// offset.
constexpr size_t kNoSetting = Entry::kNoSetting;

// The three numbers after the record kind are minimum, maximum and step, used only when the driver
// publishes no range; entries with 0, 0, 0 depend on the published one. The last value is the
// offset of the setting that stores the control. "stream_quality" and "quality" name the same
// field, so they count as stored together. The order here is the order in which List returns
// controls.
const std::vector<Entry> kCatalog = {
    {"brightness", "procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, brightness)},
    {"contrast", "procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, 1, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, contrast)},
    {"hue", "procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, 2, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, hue)},
    {"saturation", "procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, 3, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, saturation)},
    {"sharpness", "procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, 4, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, sharpness)},
    {"pan", "camera", PROPSETID_VIDCAP_CAMERACONTROL, 0, R::kControl, 0, 0, 0, kNoSetting},
    {"tilt", "camera", PROPSETID_VIDCAP_CAMERACONTROL, 1, R::kControl, 0, 0, 0, kNoSetting},
    {"zoom", "camera", PROPSETID_VIDCAP_CAMERACONTROL, 3, R::kControl, 0, 0, 0, kNoSetting},
    {"exposure", "camera", PROPSETID_VIDCAP_CAMERACONTROL, 4, R::kControl, 0, 0, 0,
     offsetof(CameraSettings, exposure)},
    {"stream_quality", "compression", PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, R::kCompression, 0,
     10000, 1, offsetof(CameraSettings, compressionQuality)},
    {"video_standard", "decoder", PROPSETID_VIDCAP_VIDEODECODER, 1, R::kDecoder, 0, 0x40000, 1,
     kNoSetting},
    {"quality", "custom", PROPSETID_CUSTOM_CONTROL, 0, R::kControl, 0, 10000, 1,
     offsetof(CameraSettings, compressionQuality)},
    {"svideo", "custom", PROPSETID_CUSTOM_CONTROL, 4, R::kControl, 0, 1, 1,
     offsetof(CameraSettings, sVideoInput)},
    {"banding_filter", "custom", PROPSETID_CUSTOM_CONTROL, 5, R::kControl, 0, 1, 1,
     offsetof(CameraSettings, bandingFilter)},
    {"video_input", "custom", PROPSETID_CUSTOM_CONTROL, 6, R::kControl, 192, 197, 1, kNoSetting},
    {"tv_audio_mode", "custom", PROPSETID_CUSTOM_CONTROL, 7, R::kControl, 0, 255, 1, kNoSetting},
};

// The request record of an entry: the property header, then the value at its place in the
// record (the rest zero, except the manual flag of the control records).
struct Request {
    // Sized by the picture-control record, so another record kind added to MakeRequest has to fit
    // in that many bytes.
    alignas(8) UCHAR bytes[sizeof(KSPROPERTY_VIDEOPROCAMP_S)];
    // The length of the record actually in use, which is what the driver is given instead of the
    // size of the buffer.
    ULONG size;
    ULONG valueOffset;
};

// Builds the same record for gets and sets; flags says which, and a get passes 0 as the value.
// Every byte not written here stays zero.
Request MakeRequest(const Entry& entry, ULONG flags, LONG value) {
    Request request{};
    switch (entry.record) {
        case R::kControl:
            // Camera and custom entries are sent in this layout too, not just the picture
            // controls.
            request.size = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
            request.valueOffset = offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value);
            // Marks the value as set by hand rather than left to automatic control. It is written
            // for gets as well as sets.
            std::memcpy(request.bytes + offsetof(KSPROPERTY_VIDEOPROCAMP_S, Flags),
                        &KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL, sizeof(ULONG));
            break;
        case R::kCompression:
            request.size = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);
            request.valueOffset = offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value);
            break;
        case R::kDecoder:
            request.size = sizeof(KSPROPERTY_VIDEODECODER_S);
            request.valueOffset = offsetof(KSPROPERTY_VIDEODECODER_S, Value);
            break;
    }
    const KSPROPERTY property{entry.set, entry.id, flags};
    std::memcpy(request.bytes, &property, sizeof(property));
    // The offset comes from the switch above; if it were left at 0, the value would overwrite the
    // start of the property header.
    std::memcpy(request.bytes + request.valueOffset, &value, sizeof(value));
    return request;
}

LONG ValueOf(const Request& request) {
    LONG value = 0;
    std::memcpy(&value, request.bytes + request.valueOffset, sizeof(value));
    return value;
}

}  // namespace

const std::vector<Entry>& Catalog() {
    return kCatalog;
}

// Compares whole names, case included, and returns null for an unknown one. The pointer stays
// valid, as the catalog never changes.
const Entry* Find(const std::string& name) {
    for (const Entry& entry : kCatalog) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// The same buffer serves as request and answer, so the driver's value is read back from the place
// where the request held 0. On failure *value is not touched.
NTSTATUS Get(StreamClassDevice& device, const Entry& entry, LONG* value) {
    Request request = MakeRequest(entry, KSPROPERTY_TYPE_GET, 0);
    ULONG returned = 0;
    const NTSTATUS status = device.GetDeviceProperty(request.bytes, request.size, request.bytes,
                                                     request.size, &returned);
    if (NT_SUCCESS(status)) {
        *value = ValueOf(request);
    }
    return status;
}

// Sends the value without checking it against any range; SetFromText does that before it calls
// this.
NTSTATUS Set(StreamClassDevice& device, const Entry& entry, LONG value) {
    Request request = MakeRequest(entry, KSPROPERTY_TYPE_SET, value);
    ULONG returned = 0;
    return device.SetDeviceProperty(request.bytes, request.size, request.bytes, request.size,
                                    &returned);
}

// Returns the controls that are both in the catalog and published by the driver, in catalog order.
// The first pass fills in range, default and current value; the second corrects the settable flag,
// which needs all the readings to be in.
std::vector<Control> List(StreamClassDevice& device) {
    const std::vector<PublishedControl> published = device.ListPublishedControls();
    const auto* context = static_cast<const DeviceContext*>(device.DeviceContext());
    std::vector<Control> list;
    for (const Entry& entry : kCatalog) {
        for (const PublishedControl& item : published) {
            // Ids repeat from one property set to the next (brightness and pan are both 0), so the
            // set and the id must both match.
            if (!(item.set == entry.set) || item.id != entry.id) {
                continue;
            }
            // The sentinel is tested first so that it is never passed on as an offset.
            const bool stored =
                entry.settingsField != kNoSetting && SettingIsStored(context, entry.settingsField);
            Control control{&entry, item, entry.minimum, entry.maximum,    entry.step, {},
                            {},     {},   stored,        item.setSupported};
            // A published range replaces the catalog's numbers entirely, and this must come before
            // the value is judged below.
            if (item.hasRange) {
                control.minimum = item.minimum;
                control.maximum = item.maximum;
                control.step = static_cast<LONG>(item.stepping);
            }
            if (item.hasDefault) {
                control.defaultValue = item.defaultValue;
            }
            LONG value = 0;
            if (item.getSupported && NT_SUCCESS(Get(device, entry, &value))) {
                // The reading keeps whatever the driver answered, while the value is filled in
                // only if it lies within the range. With limits 192 to 197, an answer of 0 gives a
                // reading of 0 and no value.
                control.reading = value;
                if (value >= control.minimum && value <= control.maximum) {
                    control.value = value;
                }
            }
            list.push_back(control);
        }
    }
    // A property set none of whose gets the driver answers is one it does not handle: it refuses
    // that set's sets too, whatever the published tables say.
    for (Control& control : list) {
        // One answered get in the set is enough, so a control whose own get failed can stay
        // settable through its neighbours. Only readings are consulted, so clearing one control's
        // flag does not affect the next.
        bool answered = false;
        for (const Control& other : list) {
            answered = answered || (other.entry->set == control.entry->set && other.reading);
        }
        control.settable = control.settable && answered;
    }
    return list;
}

// Gives named choices for the video input and the video standard; for any other control the menu
// is empty.
std::vector<MenuItem> Menu(StreamClassDevice& device, const Control& control) {
    std::vector<MenuItem> menu;
    const std::string name = control.entry->name;
    if (name == "video_input") {
        // The decoder's input control: the two composite inputs and S-Video (any other value
        // selects the first input).
        menu = {{0xC0, "Composite 1"}, {0xC2, "Composite 2"}, {0xC5, "S-Video"}};
    } else if (name == "video_standard") {
        // The standards the decoder says it supports, named as V4L2 names them.
        static const MenuItem kStandards[] = {
            {KS_AnalogVideo_NTSC_M, "NTSC-M"},     {KS_AnalogVideo_NTSC_M_J, "NTSC-M-JP"},
            {KS_AnalogVideo_NTSC_433, "NTSC-443"}, {KS_AnalogVideo_PAL_B, "PAL-B"},
            {KS_AnalogVideo_PAL_D, "PAL-D"},       {KS_AnalogVideo_PAL_G, "PAL-G"},
            {KS_AnalogVideo_PAL_H, "PAL-H"},       {KS_AnalogVideo_PAL_I, "PAL-I"},
            {KS_AnalogVideo_PAL_M, "PAL-M"},       {KS_AnalogVideo_PAL_N, "PAL-N"},
            {KS_AnalogVideo_PAL_60, "PAL-60"},     {KS_AnalogVideo_SECAM_B, "SECAM-B"},
            {KS_AnalogVideo_SECAM_D, "SECAM-D"},   {KS_AnalogVideo_SECAM_G, "SECAM-G"},
            {KS_AnalogVideo_SECAM_H, "SECAM-H"},   {KS_AnalogVideo_SECAM_K, "SECAM-K"},
            {KS_AnalogVideo_SECAM_K1, "SECAM-K1"}, {KS_AnalogVideo_SECAM_L, "SECAM-L"},
        };
        KSPROPERTY_VIDEODECODER_CAPS_S caps{};
        caps.Property = KSPROPERTY{PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS,
                                   KSPROPERTY_TYPE_GET};
        ULONG returned = 0;
        // Without the capabilities there is no telling which standards apply, so the menu is
        // returned empty.
        if (!NT_SUCCESS(
                device.GetDeviceProperty(&caps, sizeof(caps), &caps, sizeof(caps), &returned))) {
            return menu;
        }
        for (const MenuItem& item : kStandards) {
            // Each standard is a single bit of the mask. A mask of 0x11, for instance, offers
            // NTSC-M (0x1) and PAL-B (0x10).
            if ((caps.StandardsSupported & static_cast<ULONG>(item.value)) != 0) {
                menu.push_back(item);
            }
        }
    }
    // Only choices inside the published range.
    menu.erase(std::remove_if(menu.begin(), menu.end(),
                              [&](const MenuItem& item) {
                                  // With limits 192 to 197 all three video inputs stay; with an
                                  // upper limit of 194, S-Video (0xC5, which is 197) would go.
                                  return item.value < control.minimum ||
                                         item.value > control.maximum;
                              }),
               menu.end());
    return menu;
}

}  // namespace controls

namespace controls {

// Joins the names with commas for the error message in SetFromText; it is empty when nothing can
// be set.
std::string SettableNames(const std::vector<Control>& published) {
    std::string names;
    for (const Control& control : published) {
        if (control.settable) {
            names += (names.empty() ? "" : ", ") + std::string(control.entry->name);
        }
    }
    return names;
}

namespace {

// The property set as a sentence names it.
std::string SetWords(const std::string& setName) {
    static const std::pair<const char*, const char*> kWords[] = {{"camera", "camera-control"},
                                                                 {"procamp", "picture-control"},
                                                                 {"decoder", "video-decoder"},
                                                                 {"custom", "custom-control"}};
    for (const auto& [name, words] : kWords) {
        if (setName == name) {
            return words;
        }
    }
    // A set without an entry in the table, such as "compression", is named by its own word.
    return setName;
}

}  // namespace

// Returns 0 when the driver took the value, 2 when the assignment itself is wrong and 1 when the
// driver refused it. The message is written only for the last two. The published list should come
// from List on the same device, as its limits and settable flags decide what gets sent.
int SetFromText(StreamClassDevice& device, const std::vector<Control>& published,
                const std::string& assignment, std::string* message) {
    constexpr int kUsage = 2;
    constexpr int kFailure = 1;
    const size_t equals = assignment.find('=');
    // An empty name, as in "=5", is refused here. An empty value, as in "hue=", gets through and
    // is caught by the number check.
    if (equals == std::string::npos || equals == 0) {
        *message = "'" + assignment + "' is not NAME=VALUE";
        return kUsage;
    }
    const std::string name = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    const Control* control = nullptr;
    for (const Control& candidate : published) {
        if (name == candidate.entry->name) {
            control = &candidate;
        }
    }
    if (control == nullptr || !control->settable) {
        *message = "'" + name + "' is not a control this camera lets you set; it has " +
                   SettableNames(published);
        return kUsage;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "197" and "0xC5" are the same number, and "010" is
    // 8.
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // Empty text needs its own test, because strtoll then stops at the terminator as if all had
    // been read. *end catches trailing characters, as in "12x", and errno catches numbers too
    // large for long long.
    if (text.empty() || *end != '\0' || errno != 0 || value < control->minimum ||
        value > control->maximum) {
        *message = name + " takes a whole number from " + std::to_string(control->minimum) +
                   " to " + std::to_string(control->maximum) + ", not '" + text + "'";
        return kUsage;
    }
    // The cast to LONG comes after the range check, so it narrows a number already held between
    // the control's limits.
    const NTSTATUS status = Set(device, *control->entry, static_cast<LONG>(value));
    if (!NT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
        *message = status == STATUS_NOT_SUPPORTED
                       ? name + ": this camera does not accept " +
                             SetWords(control->entry->setName) + " sets (status " + code + ")"
                       : name + ": the driver refused " + text + " (status " + code + ")";
        return kFailure;
    }
    return 0;
}

}  // namespace controls

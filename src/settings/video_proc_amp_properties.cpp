#include "platform/ks/ks_vidcap.h"
#include "settings/picture_controls.h"
#include "settings/property_data.h"
#include "settings/property_handlers.h"

namespace {

// The settings field behind a proc amp id, or null for an id that is not a picture control.
const LONG* StoredControl(const CameraSettings& settings, ULONG id) {
    switch (id) {
        case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
            return &settings.brightness;
        case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
            return &settings.contrast;
        case KSPROPERTY_VIDEOPROCAMP_HUE:
            return &settings.hue;
        case KSPROPERTY_VIDEOPROCAMP_SATURATION:
            return &settings.saturation;
        case KSPROPERTY_VIDEOPROCAMP_SHARPNESS:
            return &settings.sharpness;
        default:
            return nullptr;
    }
}

}  // namespace

NTSTATUS GetVideoProcAmp(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const LONG* stored = StoredControl(*device->settings, PropertyId(srb));
    KSPROPERTY_VIDEOPROCAMP_S request;
    if (stored == nullptr) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    if (!ReadPropertyData(srb, &request)) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }
    // Sixteen bits, as the controls' registers hold them: an unset value reads as 65535.
    request.Value = static_cast<LONG>(static_cast<ULONG>(*stored) & 0xFFFF);
    // Reported as manual even for an HEI control last set to automatic.
    request.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    request.Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    return ReturnPropertyData(srb, request);
}

NTSTATUS SetVideoProcAmp(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const ULONG id = PropertyId(srb);
    KSPROPERTY_VIDEOPROCAMP_S request;
    if (StoredControl(*device->settings, id) == nullptr) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    if (!ReadPropertyData(srb, &request)) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }
    // Not held to the published range: the sensor mappings clamp where they must.
    return srb->Status = ApplyPictureControl(device, id, request.Value, request.Flags);
}

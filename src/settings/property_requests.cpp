/*
 * Checks that the request names a property, then compares its set GUID with the known sets and
 * passes it to that set's get or set handler. The handler's returned status is passed straight
 * back. Apart from the decoder standard, data sizes are not checked here, so handlers must check
 * their own records.
 */
#include "settings/property_requests.h"

#include "hw/pass_through_access.h"
#include "hw/video_decoder.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "settings/property_data.h"
#include "settings/property_handlers.h"

NTSTATUS HandleDevicePropertyRequest(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb,
                                     BOOLEAN isSet) {
    // Cleared before the first early return, so a refused request reports no bytes.
    srb->ActualBytesTransferred = 0;
    const STREAM_PROPERTY_DESCRIPTOR* info = srb->CommandData.PropertyInfo;
    if (device == nullptr || device->settings == nullptr || info == nullptr ||
        info->Property == nullptr) {
        return srb->Status = STATUS_INVALID_PARAMETER;
    }
    const GUID& set = info->Property->Set;
    if (set == PROPSETID_VIDCAP_VIDEOPROCAMP) {
        return isSet ? SetVideoProcAmp(device, srb) : GetVideoProcAmp(device, srb);
    }
    if (set == PROPSETID_CUSTOM_CONTROL) {
        return isSet ? SetCustomControl(device, srb) : GetCustomControl(device, srb);
    }
    if (set == PROPSETID_VIDCAP_VIDEOCOMPRESSION) {
        return isSet ? SetVideoCompression(device, srb) : GetVideoCompression(device, srb);
    }
    if (set == PROPSETID_VIDCAP_VIDEODECODER) {
        if (isSet) {
            // The copy is thrown away; only the size test counts. A standard request with a short
            // record stops here with STATUS_BUFFER_TOO_SMALL, while other decoder ids go to
            // SetVideoDecoder without a size check.
            KSPROPERTY_VIDEODECODER_S request;
            if (info->Property->Id == KSPROPERTY_VIDEODECODER_STANDARD &&
                !ReadPropertyData(srb, &request)) {
                return srb->Status = STATUS_BUFFER_TOO_SMALL;
            }
            return SetVideoDecoder(device, srb);
        }
        return GetVideoDecoder(device, srb);
    }
    // The pass-through sets only send; there is nothing to get.
    if (set == PROPSETID_SERIAL_TRANSFER) {
        return isSet ? SetSerialTransfer(device, srb) : (srb->Status = STATUS_NOT_SUPPORTED);
    }
    if (set == PROPSETID_REGISTER_ACCESS) {
        return isSet ? SetRegisterAccess(device, srb) : (srb->Status = STATUS_NOT_SUPPORTED);
    }
    // Everything else, the published camera control set among it.
    return srb->Status = STATUS_NOT_SUPPORTED;
}

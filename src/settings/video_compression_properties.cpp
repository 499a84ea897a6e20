#include "platform/ks/ks_vidcap.h"
#include "settings/property_data.h"
#include "settings/property_handlers.h"

namespace {

constexpr LONG kBestQuality = 10000;
// Every frame is a JPEG picture of its own: each is a key frame and none is predicted.
constexpr LONG kKeyFrameRate = 1;
constexpr LONG kPFrameRate = 0;
// Qualities 0 to 10000 select quantization rows 0 to 4.
constexpr LONG kQualitySettings = 5;

bool JpegCaptureOn(const DeviceContext* device) {
    return (device->compressionControl & 0x0002) != 0;
}

}  // namespace

NTSTATUS GetVideoCompression(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    switch (PropertyId(srb)) {
        case KSPROPERTY_VIDEOCOMPRESSION_GETINFO: {
            KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S info;
            if (!ReadPropertyData(srb, &info)) {
                return srb->Status = STATUS_BUFFER_TOO_SMALL;
            }
            // StreamIndex is the client's question and stays as sent.
            info.DefaultKeyFrameRate = kKeyFrameRate;
            info.DefaultPFrameRate = kPFrameRate;
            info.DefaultQuality = kBestQuality;
            info.NumberOfQualitySettings = kQualitySettings;
            info.Capabilities = KS_CompressionCaps_CanQuality;
            return ReturnPropertyData(srb, info);
        }
        case KSPROPERTY_VIDEOCOMPRESSION_QUALITY: {
            KSPROPERTY_VIDEOCOMPRESSION_S quality;
            if (!ReadPropertyData(srb, &quality)) {
                return srb->Status = STATUS_BUFFER_TOO_SMALL;
            }
            quality.Value =
                JpegCaptureOn(device) ? device->settings->compressionQuality : kBestQuality;
            return ReturnPropertyData(srb, quality);
        }
        default:
            return srb->Status = STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS SetVideoCompression(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    if (PropertyId(srb) != KSPROPERTY_VIDEOCOMPRESSION_QUALITY) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    KSPROPERTY_VIDEOCOMPRESSION_S quality;
    if (!ReadPropertyData(srb, &quality)) {
        return srb->Status = STATUS_BUFFER_TOO_SMALL;
    }
    // Without JPEG capture there is nothing the quality applies to; the value is dropped. With
    // it, the tables follow at the next stream start.
    if (JpegCaptureOn(device)) {
        device->settings->compressionQuality = quality.Value;
    }
    return srb->Status = STATUS_SUCCESS;
}

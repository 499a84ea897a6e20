/*
 * Lists the driver functions that the camera class calls back: every request handed over carries
 * the first table, and device initialization registers the second.
 */
#include "driver/callback_tables.h"

#include "capture/bandwidth.h"
#include "capture/device_callbacks.h"
#include "capture/streaming_callbacks.h"
#include "frames/frame_callbacks.h"

// Entries are matched to the structure's members by position, so their order must follow its
// declaration.
USBCAMD_DEVICE_DATA CameraCallbackTable = {
    0,
    CamInitialize,
    CamUnInitialize,
    CamProcessUSBPacket,
    CamNewVideoFrame,
    CamProcessRawVideoFrame,
    CamStartCapture,
    CamStopCapture,
    CamConfigure,
    CamSaveState,
    CamRestoreState,
    CamAllocateBandwidth,
    CamFreeBandwidth,
};

USBCAMD_DEVICE_DATA2 CameraCallbackTable2 = {
    0,
    CamInitialize,
    CamUnInitialize,
    CamProcessUSBPacketEx,
    CamNewVideoFrameEx,
    CamProcessRawVideoFrameEx,
    CamStartCaptureEx,
    CamStopCaptureEx,
    CamConfigureEx,
    CamSaveState,
    CamRestoreState,
    CamAllocateBandwidthEx,
    CamFreeBandwidthEx,
};

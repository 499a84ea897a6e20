#include "driver/callback_tables.h"

#include "capture/device_callbacks.h"
#include "frames/frame_callbacks.h"

// Capture start and stop and the bandwidth callbacks join the tables with the capture code.
USBCAMD_DEVICE_DATA CameraCallbackTable = {
    0,
    CamInitialize,
    CamUnInitialize,
    CamProcessUSBPacket,
    CamNewVideoFrame,
    CamProcessRawVideoFrame,
    nullptr,  // CamStartCapture
    nullptr,  // CamStopCapture
    CamConfigure,
    CamSaveState,
    CamSaveState,  // CamRestoreState
    nullptr,       // CamAllocateBandwidth
    nullptr,       // CamFreeBandwidth
};

USBCAMD_DEVICE_DATA2 CameraCallbackTable2 = {
    0,
    CamInitialize,
    CamUnInitialize,
    CamProcessUSBPacketEx,
    CamNewVideoFrameEx,
    CamProcessRawVideoFrameEx,
    nullptr,  // CamStartCaptureEx
    nullptr,  // CamStopCaptureEx
    CamConfigureEx,
    CamSaveState,
    CamSaveState,  // CamRestoreState
    nullptr,       // CamAllocateBandwidthEx
    nullptr,       // CamFreeBandwidthEx
};

// The callback tables handed to the camera class: version 1 and the version-2 (Ex) forms.
#pragma once

#include "platform/usbcamd/usbcamd.h"

extern USBCAMD_DEVICE_DATA CameraCallbackTable;
extern USBCAMD_DEVICE_DATA2 CameraCallbackTable2;

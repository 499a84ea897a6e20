// The camera class's direct-call interface, asked for once initialization is complete.
#pragma once

#include "driver/device_context.h"

// Queries the class device object for the interface and keeps it in the device's
// usbcamdInterface, or marks it unavailable (version 0). Fails only when memory is short.
NTSTATUS QueryCameraClassInterface(HW_STREAM_REQUEST_BLOCK* srb);

// The per-stream routines installed in each stream object at open.
#pragma once

#include "driver/device_context.h"

// Format proposals and changes; everything else is left to the camera class (*completed FALSE).
void StreamControlRequest(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* completed);
// Reads are the camera class's: nothing of the driver's runs first.
void StreamDataRequest(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* completed);

// The TV state an application sets through serial transfers, kept under "TunerSettings" so that
// every stream start can replay it.
#pragma once

#include "driver/device_context.h"

// After a serial write of `count` bytes of `data` to `address`: a four-byte write to the tuner
// records its four bytes, a decoder input selection its source, an audio chip mode byte its
// mode. Other writes record nothing; a key that cannot be opened records nothing.
void RecordTunerState(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count);

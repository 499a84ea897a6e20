// The video decoder's analog standard and input configuration, and the capture window in bridge
// registers 16 to 19 (horizontal start, vertical start, horizontal end, vertical end) that cuts
// the active picture out of its output.
#pragma once

#include "driver/device_context.h"
#include "platform/ks/ks_vidcap.h"

constexpr USHORT kWindowHStartRegister = 0x10;
constexpr USHORT kWindowVStartRegister = 0x11;
constexpr USHORT kWindowHEndRegister = 0x12;
constexpr USHORT kWindowVEndRegister = 0x13;

// NTSC_M, NTSC_M_J and PAL_M run at 60 fields a second; every other value counts as 50.
bool IsSixtyFieldStandard(ULONG standard);

// Programs decoder register 0x0E for the standard (when the standard has a value) and the window;
// the standard is recorded either way. FALSE when a window register write failed.
BOOLEAN SetVideoStandard(DeviceContext* device, ULONG standard);
// Writes the window for the recorded standard, stopping at the first failed write (FALSE).
BOOLEAN ProgramDecoderWindow(DeviceContext* device);
// Switch the decoder's input and move the window, keeping its size, to where that input's active
// picture starts.
void SelectCompositeInput(DeviceContext* device);
void SelectSVideoInput(DeviceContext* device);

// The video decoder property's set: the standard (id 1) from the request's Value. Writes the
// request's status: STATUS_UNSUCCESSFUL when a window write failed, STATUS_NOT_SUPPORTED for
// other ids.
NTSTATUS SetVideoDecoder(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb);

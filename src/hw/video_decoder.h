// The video decoder's analog standard and input configuration, and the capture window in bridge
// registers 16 to 19 (horizontal start, vertical start, horizontal end, vertical end) that cuts
// the active picture out of its output.
#pragma once

#include "driver/device_context.h"

// Analog video standards, as kernel streaming numbers them.
constexpr ULONG KS_AnalogVideo_None = 0x00000000;
constexpr ULONG KS_AnalogVideo_NTSC_M = 0x00000001;
constexpr ULONG KS_AnalogVideo_NTSC_M_J = 0x00000002;
constexpr ULONG KS_AnalogVideo_NTSC_433 = 0x00000004;
constexpr ULONG KS_AnalogVideo_PAL_B = 0x00000010;
constexpr ULONG KS_AnalogVideo_PAL_D = 0x00000020;
constexpr ULONG KS_AnalogVideo_PAL_G = 0x00000040;
constexpr ULONG KS_AnalogVideo_PAL_H = 0x00000080;
constexpr ULONG KS_AnalogVideo_PAL_I = 0x00000100;
constexpr ULONG KS_AnalogVideo_PAL_M = 0x00000200;
constexpr ULONG KS_AnalogVideo_PAL_N = 0x00000400;
constexpr ULONG KS_AnalogVideo_PAL_60 = 0x00000800;
constexpr ULONG KS_AnalogVideo_SECAM_B = 0x00001000;
constexpr ULONG KS_AnalogVideo_SECAM_D = 0x00002000;
constexpr ULONG KS_AnalogVideo_SECAM_G = 0x00004000;
constexpr ULONG KS_AnalogVideo_SECAM_H = 0x00008000;
constexpr ULONG KS_AnalogVideo_SECAM_K = 0x00010000;
constexpr ULONG KS_AnalogVideo_SECAM_K1 = 0x00020000;
constexpr ULONG KS_AnalogVideo_SECAM_L = 0x00040000;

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

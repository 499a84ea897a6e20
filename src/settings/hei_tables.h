// The HEI sensor's two lookup tables: tone curves (device B registers 0xD0 to 0xDD) by contrast,
// gain and gamma, and colour matrices (registers 0x8A to 0x92) by hue and saturation.
#pragma once

#include "driver/device_context.h"

constexpr ULONG kHeiContrastSteps = 5;
constexpr ULONG kHeiGainSteps = 5;
constexpr ULONG kHeiGammaSteps = 8;
constexpr ULONG kHeiToneBytes = 14;
constexpr ULONG kHeiHueSteps = 11;
constexpr ULONG kHeiSaturationSteps = 9;
constexpr ULONG kHeiMatrixBytes = 9;

using HeiToneEntry = UCHAR[kHeiToneBytes];
using HeiMatrixEntry = signed char[kHeiMatrixBytes];

// Entry (contrast x 5 + gain) x 8 + gamma; each index past its range takes its last step.
const HeiToneEntry& HeiToneCurve(ULONG contrast, ULONG gain, ULONG gamma);
// Entry hue x 9 + saturation; each index past its range takes its last step.
const HeiMatrixEntry& HeiColourMatrix(ULONG hue, ULONG saturation);

// Write the entry for the recorded contrast, gain and gamma, and for the given hue and
// saturation (each taken as an unsigned 32-bit number).
void WriteHeiToneCurve(DeviceContext* device);
void WriteHeiColourMatrix(DeviceContext* device, ULONG hue, ULONG saturation);

#include "settings/hei_tables.h"

#include <array>

#include "hw/waveform_port.h"

namespace {

constexpr UCHAR kToneFirstRegister = 0xD0;
constexpr UCHAR kMatrixFirstRegister = 0x8A;

// The curves the sensor runs with: gain 0 and gamma 2 at each contrast step. Byte 0 is 0, bytes
// 1 to 6 are rising curve points, byte 7 repeats the first point and bytes 8 to 13 are falling
// slopes.
constexpr UCHAR kBaseToneCurves[kHeiContrastSteps][kHeiToneBytes] = {
    {0x00, 0x2F, 0x44, 0x54, 0x61, 0x8A, 0xAA, 0x2F, 0x14, 0x0F, 0x0D, 0x0A, 0x07, 0x06},
    {0x00, 0x33, 0x49, 0x5A, 0x69, 0x95, 0xB8, 0x33, 0x16, 0x10, 0x0E, 0x0B, 0x08, 0x07},
    {0x00, 0x37, 0x4F, 0x61, 0x70, 0xA0, 0xC5, 0x37, 0x17, 0x12, 0x0F, 0x0B, 0x09, 0x07},
    {0x00, 0x3A, 0x54, 0x67, 0x77, 0xAA, 0xD1, 0x3A, 0x19, 0x13, 0x10, 0x0C, 0x09, 0x08},
    {0x00, 0x3E, 0x58, 0x6D, 0x7E, 0xB3, 0xDD, 0x3E, 0x1A, 0x14, 0x11, 0x0D, 0x0A, 0x08},
};

constexpr LONG kBaseGamma = 2;

// The other gains and gammas derive from the base curve of their contrast step, keeping its
// shape. Gain g pulls every point g/8 of the way towards 255; gamma bows the curve between its
// fixed ends, y + a * y * (255 - y) / 255 with a = 3 * (gamma - 2) / 25 (from -0.24 to 0.6). Both
// maps rise strictly, so the points keep rising; the slopes scale by (8 - g) / 8 * (1 + a), so they
// keep falling. Gain 0 with gamma 2 is the base curve itself.
constexpr UCHAR TonePoint(UCHAR y, LONG gain, LONG gamma) {
    LONG v = y + (255 - y) * gain / 8;
    v = v + v * (255 - v) * 3 * (gamma - kBaseGamma) / (25 * 255);
    return static_cast<UCHAR>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

constexpr UCHAR ToneSlope(UCHAR slope, LONG gain, LONG gamma) {
    const LONG v = slope * (8 - gain) * (25 + 3 * (gamma - kBaseGamma)) / (8 * 25);
    return static_cast<UCHAR>(v > 255 ? 255 : v);
}

using ToneTable = std::array<std::array<UCHAR, kHeiToneBytes>,
                             kHeiContrastSteps * kHeiGainSteps * kHeiGammaSteps>;

constexpr ToneTable BuildToneTable() {
    ToneTable table{};
    for (ULONG contrast = 0; contrast < kHeiContrastSteps; ++contrast) {
        for (ULONG gain = 0; gain < kHeiGainSteps; ++gain) {
            for (ULONG gamma = 0; gamma < kHeiGammaSteps; ++gamma) {
                const UCHAR* base = kBaseToneCurves[contrast];
                auto& entry = table[(contrast * kHeiGainSteps + gain) * kHeiGammaSteps + gamma];
                entry[0] = 0;
                for (ULONG i = 1; i <= 6; ++i) {
                    entry[i] =
                        TonePoint(base[i], static_cast<LONG>(gain), static_cast<LONG>(gamma));
                }
                entry[7] = entry[1];
                for (ULONG i = 8; i < kHeiToneBytes; ++i) {
                    entry[i] =
                        ToneSlope(base[i], static_cast<LONG>(gain), static_cast<LONG>(gamma));
                }
            }
        }
    }
    return table;
}

constexpr ToneTable kToneTable = BuildToneTable();

// Colour matrices, 64 = 1.0, in row order. Every column sums to 64 (within rounding), so the sum
// of the three channels is kept. With P the 3x3 matrix of thirds (the grey part, which no matrix
// changes), H = hue - 5 and s = saturation:
//
//     M(hue, s) = round(64 * (P + (1 + 3s/40) * (A^(H/5) - P)))
//
// A turns the colour-difference plane by 30 degrees about the grey axis (6 degrees a hue step);
// hue 5 is neutral, and saturation scales the colour difference. A is fitted to the sensor's own
// hue 0 and hue 10 matrices at saturation 0: A = sqrt(N(10) * N(0)^-1), N(h) = M(h, 0) / 64. Of
// the seven matrices the sensor was tuned with (hue 5 at saturations 0, 6 and 8; hues 0 and 10 at
// saturations 0 and 8) the formula gives five exactly and the other two within 1 in four bytes;
// those seven keep their tuned values. scripts/hei_colour_matrix.py prints this table.
constexpr signed char kColourMatrices[kHeiHueSteps * kHeiSaturationSteps][kHeiMatrixBytes] = {
    // hue 0
    {68, -6, 31, 20, 56, -17, -23, 14, 51},   // saturation 0
    {71, -8, 32, 20, 59, -20, -27, 13, 53},   // saturation 1
    {75, -10, 32, 20, 62, -23, -30, 13, 55},  // saturation 2
    {78, -12, 33, 19, 64, -26, -33, 12, 57},  // saturation 3
    {82, -14, 34, 19, 67, -28, -37, 11, 59},  // saturation 4
    {85, -16, 35, 19, 69, -31, -40, 11, 62},  // saturation 5
    {89, -18, 35, 19, 72, -34, -43, 10, 64},  // saturation 6
    {92, -20, 36, 19, 75, -37, -47, 10, 66},  // saturation 7
    {96, -23, 37, 18, 78, -41, -50, 9, 68},   // saturation 8
    // hue 1
    {68, -5, 25, 15, 58, -15, -19, 11, 54},  // saturation 0
    {72, -7, 25, 15, 61, -17, -22, 10, 57},  // saturation 1
    {75, -9, 25, 14, 64, -20, -25, 9, 59},   // saturation 2
    {79, -11, 26, 14, 67, -23, -28, 9, 62},  // saturation 3
    {82, -13, 26, 13, 69, -26, -31, 8, 64},  // saturation 4
    {86, -15, 26, 13, 72, -28, -34, 7, 67},  // saturation 5
    {89, -17, 26, 13, 75, -31, -37, 6, 69},  // saturation 6
    {93, -19, 27, 12, 78, -34, -40, 6, 72},  // saturation 7
    {96, -21, 27, 12, 81, -36, -43, 5, 74},  // saturation 8
    // hue 2
    {68, -4, 18, 11, 60, -12, -15, 8, 58},  // saturation 0
    {71, -6, 18, 10, 63, -14, -17, 7, 60},  // saturation 1
    {75, -8, 18, 9, 66, -17, -20, 6, 63},   // saturation 2
    {78, -10, 18, 9, 69, -19, -23, 5, 66},  // saturation 3
    {82, -12, 18, 8, 72, -22, -25, 4, 69},  // saturation 4
    {85, -14, 17, 7, 75, -24, -28, 3, 71},  // saturation 5
    {89, -16, 17, 6, 78, -27, -31, 2, 74},  // saturation 6
    {92, -18, 17, 5, 80, -29, -33, 1, 77},  // saturation 7
    {96, -20, 17, 5, 83, -32, -36, 0, 79},  // saturation 8
    // hue 3
    {67, -3, 12, 7, 62, -8, -10, 6, 60},     // saturation 0
    {71, -5, 12, 6, 65, -11, -12, 4, 63},    // saturation 1
    {74, -7, 11, 5, 68, -13, -15, 3, 66},    // saturation 2
    {77, -9, 10, 4, 71, -15, -17, 2, 69},    // saturation 3
    {81, -11, 9, 3, 74, -17, -19, 1, 72},    // saturation 4
    {84, -12, 9, 2, 77, -20, -22, 0, 75},    // saturation 5
    {88, -14, 8, 0, 80, -22, -24, -2, 78},   // saturation 6
    {91, -16, 7, -1, 83, -24, -26, -3, 81},  // saturation 7
    {95, -18, 7, -2, 86, -26, -29, -4, 84},  // saturation 8
    // hue 4
    {66, -2, 6, 3, 63, -4, -5, 3, 63},        // saturation 0
    {69, -3, 5, 2, 66, -6, -7, 1, 66},        // saturation 1
    {73, -5, 4, 1, 69, -8, -9, 0, 69},        // saturation 2
    {76, -7, 3, -1, 72, -10, -11, -1, 72},    // saturation 3
    {79, -9, 1, -2, 75, -12, -13, -3, 75},    // saturation 4
    {83, -10, 0, -3, 79, -14, -15, -4, 78},   // saturation 5
    {86, -12, -1, -5, 82, -16, -17, -6, 81},  // saturation 6
    {89, -14, -2, -6, 85, -18, -19, -7, 84},  // saturation 7
    {93, -16, -3, -8, 88, -20, -21, -8, 87},  // saturation 8
    // hue 5
    {64, 0, 0, 0, 64, 0, 0, 0, 64},              // saturation 0
    {67, -2, -2, -2, 67, -2, -2, -2, 67},        // saturation 1
    {70, -3, -3, -3, 70, -3, -3, -3, 70},        // saturation 2
    {74, -5, -5, -5, 74, -5, -5, -5, 74},        // saturation 3
    {77, -6, -6, -6, 77, -6, -6, -6, 77},        // saturation 4
    {80, -8, -8, -8, 80, -8, -8, -8, 80},        // saturation 5
    {83, -10, -10, -10, 83, -10, -10, -10, 83},  // saturation 6
    {86, -11, -11, -11, 86, -11, -11, -11, 86},  // saturation 7
    {90, -13, -13, -13, 90, -13, -13, -13, 90},  // saturation 8
    // hue 6
    {62, 2, -6, -3, 65, 5, 5, -3, 65},         // saturation 0
    {65, 0, -8, -5, 68, 4, 4, -4, 68},         // saturation 1
    {68, -1, -10, -6, 71, 2, 3, -6, 71},       // saturation 2
    {71, -2, -12, -8, 75, 1, 1, -8, 75},       // saturation 3
    {74, -4, -14, -10, 78, 0, 0, -10, 78},     // saturation 4
    {77, -5, -16, -12, 81, -1, -1, -12, 81},   // saturation 5
    {80, -7, -18, -14, 84, -3, -2, -13, 84},   // saturation 6
    {83, -8, -20, -16, 88, -4, -3, -15, 88},   // saturation 7
    {86, -10, -22, -17, 91, -5, -5, -17, 91},  // saturation 8
    // hue 7
    {59, 4, -11, -5, 65, 10, 10, -5, 65},   // saturation 0
    {62, 3, -14, -7, 69, 9, 9, -7, 68},     // saturation 1
    {65, 1, -16, -9, 72, 8, 8, -9, 72},     // saturation 2
    {67, 0, -19, -11, 75, 8, 8, -11, 75},   // saturation 3
    {70, -1, -21, -13, 78, 7, 7, -13, 78},  // saturation 4
    {73, -2, -24, -15, 82, 6, 6, -15, 81},  // saturation 5
    {76, -4, -26, -17, 85, 5, 5, -17, 85},  // saturation 6
    {79, -5, -29, -19, 88, 4, 4, -19, 88},  // saturation 7
    {81, -6, -31, -21, 92, 3, 3, -21, 91},  // saturation 8
    // hue 8
    {56, 6, -17, -7, 65, 16, 15, -8, 65},     // saturation 0
    {58, 5, -19, -9, 69, 15, 15, -10, 68},    // saturation 1
    {61, 4, -22, -11, 72, 15, 14, -12, 71},   // saturation 2
    {63, 3, -25, -14, 75, 14, 14, -14, 74},   // saturation 3
    {66, 2, -28, -16, 79, 14, 13, -17, 78},   // saturation 4
    {69, 1, -31, -18, 82, 14, 13, -19, 81},   // saturation 5
    {71, 0, -34, -20, 85, 13, 12, -21, 84},   // saturation 6
    {74, -2, -36, -22, 89, 13, 12, -23, 87},  // saturation 7
    {76, -3, -39, -24, 92, 12, 11, -25, 91},  // saturation 8
    // hue 9
    {52, 9, -21, -9, 65, 22, 20, -10, 63},   // saturation 0
    {54, 8, -25, -11, 69, 22, 20, -13, 67},  // saturation 1
    {57, 7, -28, -13, 72, 22, 20, -15, 70},  // saturation 2
    {59, 6, -31, -15, 75, 22, 20, -17, 73},  // saturation 3
    {61, 5, -34, -18, 79, 22, 20, -20, 76},  // saturation 4
    {64, 4, -37, -20, 82, 22, 20, -22, 79},  // saturation 5
    {66, 3, -41, -22, 85, 22, 19, -24, 82},  // saturation 6
    {68, 2, -44, -24, 88, 22, 19, -27, 86},  // saturation 7
    {71, 1, -47, -27, 92, 22, 19, -29, 89},  // saturation 8
    // hue 10
    {48, 11, -26, -9, 65, 28, 25, -12, 62},   // saturation 0
    {50, 11, -29, -12, 68, 28, 25, -15, 65},  // saturation 1
    {52, 10, -33, -14, 72, 29, 25, -17, 68},  // saturation 2
    {54, 9, -36, -16, 75, 29, 26, -20, 71},   // saturation 3
    {56, 8, -40, -19, 78, 30, 26, -22, 74},   // saturation 4
    {58, 8, -43, -21, 81, 30, 26, -25, 77},   // saturation 5
    {60, 7, -47, -23, 85, 30, 26, -27, 80},   // saturation 6
    {62, 6, -50, -26, 88, 31, 27, -30, 83},   // saturation 7
    {65, 5, -54, -27, 91, 32, 27, -32, 86},   // saturation 8
};

ULONG Clamp(ULONG value, ULONG steps) {
    return value < steps ? value : steps - 1;
}

}  // namespace

const HeiToneEntry& HeiToneCurve(ULONG contrast, ULONG gain, ULONG gamma) {
    const ULONG entry =
        (Clamp(contrast, kHeiContrastSteps) * kHeiGainSteps + Clamp(gain, kHeiGainSteps)) *
            kHeiGammaSteps +
        Clamp(gamma, kHeiGammaSteps);
    return *reinterpret_cast<const HeiToneEntry*>(kToneTable[entry].data());
}

const HeiMatrixEntry& HeiColourMatrix(ULONG hue, ULONG saturation) {
    return kColourMatrices[Clamp(hue, kHeiHueSteps) * kHeiSaturationSteps +
                           Clamp(saturation, kHeiSaturationSteps)];
}

void WriteHeiToneCurve(DeviceContext* device) {
    const CameraSettings* settings = device->settings;
    const HeiToneEntry& entry =
        HeiToneCurve(static_cast<ULONG>(settings->contrast), static_cast<ULONG>(settings->gain),
                     static_cast<ULONG>(settings->gamma));
    for (ULONG i = 0; i < kHeiToneBytes; ++i) {
        WriteHeiRegisterB(device, static_cast<UCHAR>(kToneFirstRegister + i), entry[i]);
    }
}

void WriteHeiColourMatrix(DeviceContext* device, ULONG hue, ULONG saturation) {
    const HeiMatrixEntry& entry = HeiColourMatrix(hue, saturation);
    for (ULONG i = 0; i < kHeiMatrixBytes; ++i) {
        WriteHeiRegisterB(device, static_cast<UCHAR>(kMatrixFirstRegister + i),
                          static_cast<UCHAR>(entry[i]));
    }
}

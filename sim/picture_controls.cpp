// The picture controls of the four image sources, modelled on the samples they deliver (video
// levels: luma 16 to 235, chroma 16 to 240, mid-grey taken as 128). v is the register's byte.
// Every mapping is neutral at the value the driver writes by default, so a camera left at its
// defaults shows the scene as it is.
//
// | Chip          | Control    | Register(s)            | Effect |
// |---------------|------------|------------------------|--------------------------------------------|
// | SAA7111       | brightness | 0x0A                   | luma offset (v - 128) / 2 | | (bus 0x48)
// | contrast   | 0x0B                   | luma gain v / 67 around mid-grey (67 = 1.0) | | |
// saturation | 0x0C                   | chroma gain v / 67 (0 = grey)              | | | hue | 0x0D
// | chroma rotation, signed v * 180 / 128 deg  | |               | sharpness  | none | | | OV7620
// | brightness | 0x06, 0x2D bit 4       | luma offset (v - 102) / 2; none while 0x2D | | (bus 0x42)
// |            |                        | bit 4 (automatic brightness) is set        | | | contrast
// | 0x64                   | luma gain (v + 91) / 182 (0x5B = 1.0)      | |               |
// saturation | 0x03                   | chroma gain v / 128                        | | | hue | 0x79
// (0x7A unused)     | sign and magnitude: bit 7 set turns by     | |               |            |
// | +(v & 0x7F) / 2 deg, clear by -v / 2 deg   | |               | sharpness  | 0x26 high nibble |
// edge steps C, D, F, A, 6, B, 7, 3 (weakest | |               |            | | first); amount
// (step - 3) / 4, A = none    | | Sanyo         | brightness | 0x36                   | luma offset
// v - 18; at 640 wide the chip   | | (bus 0x78)    |            |                        | counts
// half steps: v / 2 - 18              | |               | contrast   | 0x65                   |
// luma gain (v + 25) / 50                    | |               | saturation | 0x80, 0x81 | chroma
// gain (0x80 / 16 + 0x81 / 22) / 2    | |               | hue        | 0x7E, 0x7F (signed)    |
// rotation (0x7E - 0x7F + 20) * 1.5 deg      | |               | sharpness  | 0x60 | amount (min(v,
// 3) - 2) * 0.3               | | HEI device B  | brightness | 0xAD, 0xA0 bit 0       | manual (bit
// 0 set): offset (v - 128) / 2;  | | (bus 0x40)    |            |                        |
// automatic: none                            | |               | contrast   | 0xD0 to 0xDD | tone
// curve: points at inputs 0, 16, 32,    | |               |            |                        |
// 48, 64, 128, 192 (0xD0 to 0xD6), slope per | |               |            | | 16 of the last
// segment (0xDD); applied     | |               |            |                        | relative to
// contrast 4's curve; a curve    | |               |            |                        | that
// does not rise is bypassed             | |               | saturation | 0x8A to 0x92, 0x81     |
// RGB matrix (row order, signed, 64 = 1.0),  | |               | and hue    | bit 1 | relative to
// hue 5 saturation 6's; with     | |               |            |                        | 0x81 bit
// 1 clear (automatic) none          | |               | sharpness  | 0xC0                   |
// amount (min(v, 3) - 1) * 0.3, 0 = none     |
//
// Sharpening is an unsharp mask on luma against a 3x3 box blur; a negative amount softens. Luma
// and chroma are clipped to the video range.
#include "sim/picture_controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include "sim/simulated_camera.h"
#include "sim/two_wire_bus.h"

namespace sim {
namespace {

constexpr double kMidGrey = 128.0;

// Contrast 4's tone curve and hue 5 saturation 6's colour matrix: the HEI sensor's nominal.
constexpr std::uint8_t kNominalToneCurve[14] = {0x00, 0x3E, 0x58, 0x6D, 0x7E, 0xB3, 0xDD,
                                                0x3E, 0x1A, 0x14, 0x11, 0x0D, 0x0A, 0x08};
constexpr std::int8_t kNominalMatrix[9] = {83, -10, -10, -10, 83, -10, -10, -10, 83};

constexpr std::uint8_t kOv7620SharpnessSteps[8] = {0xC, 0xD, 0xF, 0xA, 0x6, 0xB, 0x7, 0x3};

using Matrix = std::array<double, 9>;

struct Effect {
    double offset = 0.0;
    double gain = 1.0;
    double chromaGain = 1.0;
    double hueDegrees = 0.0;
    double sharpen = 0.0;
    bool toneCurve = false;
    std::array<std::uint8_t, 256> toneLut{};  // full-range luma in, full-range luma out
    bool colourMatrix = false;
    Matrix rgbMatrix{};
};

std::uint8_t Clip(double v, double low, double high) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, low, high)));
}

// Knots at inputs 0, 16, 32, 48, 64, 128, 192 and 256; false when the curve does not rise.
bool ToneKnots(const std::uint8_t* bytes, std::array<double, 8>* knots) {
    for (int i = 0; i < 7; ++i) {
        (*knots)[i] = bytes[i];
        if (i > 0 && (*knots)[i] <= (*knots)[i - 1]) {
            return false;
        }
    }
    (*knots)[7] = (*knots)[6] + bytes[13] * 4.0;
    return (*knots)[7] > (*knots)[6];
}

constexpr double kKnotInputs[8] = {0, 16, 32, 48, 64, 128, 192, 256};

double Curve(const std::array<double, 8>& knots, double x) {
    for (int i = 0; i < 7; ++i) {
        if (x <= kKnotInputs[i + 1]) {
            const double t = (x - kKnotInputs[i]) / (kKnotInputs[i + 1] - kKnotInputs[i]);
            return knots[i] + t * (knots[i + 1] - knots[i]);
        }
    }
    return knots[7];
}

double InverseCurve(const std::array<double, 8>& knots, double y) {
    for (int i = 0; i < 7; ++i) {
        if (y <= knots[i + 1]) {
            const double t = (y - knots[i]) / (knots[i + 1] - knots[i]);
            return kKnotInputs[i] + std::clamp(t, 0.0, 1.0) * (kKnotInputs[i + 1] - kKnotInputs[i]);
        }
    }
    return 256.0;
}

Matrix MatrixOf(const std::int8_t* values) {
    Matrix m{};
    for (int i = 0; i < 9; ++i) {
        m[i] = values[i] / 64.0;
    }
    return m;
}

Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
            }
        }
    }
    return m;
}

Matrix Inverse(const Matrix& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    Matrix inv{};
    inv[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    inv[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    inv[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    inv[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    inv[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return inv;
}

Effect Saa7111Effect(const std::uint8_t* r) {
    Effect e;
    e.offset = (r[0x0A] - 128.0) / 2.0;
    e.gain = r[0x0B] / 67.0;
    e.chromaGain = r[0x0C] / 67.0;
    e.hueDegrees = static_cast<std::int8_t>(r[0x0D]) * 180.0 / 128.0;
    return e;
}

Effect Ov7620Effect(const std::uint8_t* r) {
    Effect e;
    if ((r[0x2D] & 0x10) == 0) {
        e.offset = (r[0x06] - 102.0) / 2.0;
    }
    e.gain = (r[0x64] + 91.0) / 182.0;
    e.chromaGain = r[0x03] / 128.0;
    const std::uint8_t hue = r[0x79];
    e.hueDegrees = ((hue & 0x80) != 0 ? (hue & 0x7F) : -static_cast<double>(hue)) / 2.0;
    const std::uint8_t nibble = r[0x26] >> 4;
    const auto* step =
        std::find(std::begin(kOv7620SharpnessSteps), std::end(kOv7620SharpnessSteps), nibble);
    if (step != std::end(kOv7620SharpnessSteps)) {
        e.sharpen = (step - std::begin(kOv7620SharpnessSteps) - 3) / 4.0;
    }
    return e;
}

Effect SanyoEffect(const std::uint8_t* r, int frameWidth) {
    Effect e;
    e.offset = (frameWidth == 640 ? r[0x36] / 2.0 : r[0x36]) - 18.0;
    e.gain = (r[0x65] + 25.0) / 50.0;
    e.chromaGain = (r[0x80] / 16.0 + r[0x81] / 22.0) / 2.0;
    e.hueDegrees =
        (static_cast<std::int8_t>(r[0x7E]) - static_cast<std::int8_t>(r[0x7F]) + 20) * 1.5;
    e.sharpen = (std::min<int>(r[0x60], 3) - 2) * 0.3;
    return e;
}

Effect HeiEffect(const std::uint8_t* r) {
    Effect e;
    if ((r[0xA0] & 0x01) != 0) {
        e.offset = (r[0xAD] - 128.0) / 2.0;
    }
    std::array<double, 8> nominal{}, knots{};
    ToneKnots(kNominalToneCurve, &nominal);
    if (ToneKnots(r + 0xD0, &knots)) {
        e.toneCurve = true;
        for (int x = 0; x < 256; ++x) {
            e.toneLut[x] = Clip(Curve(knots, InverseCurve(nominal, x)), 0.0, 255.0);
        }
    }
    if ((r[0x81] & 0x02) != 0) {
        std::int8_t values[9];
        for (int i = 0; i < 9; ++i) {
            values[i] = static_cast<std::int8_t>(r[0x8A + i]);
        }
        e.colourMatrix = true;
        e.rgbMatrix = Multiply(MatrixOf(values), Inverse(MatrixOf(kNominalMatrix)));
    }
    const int sharpness = r[0xC0];
    e.sharpen = sharpness == 0 ? 0.0 : (std::min(sharpness, 3) - 1) * 0.3;
    return e;
}

void ApplyColourMatrix(const Matrix& m, Picture* ycc) {
    for (size_t i = 0; i + 2 < ycc->rgb.size(); i += 3) {
        const double y = (ycc->rgb[i] - 16.0) * 255.0 / 219.0;
        const double cb = (ycc->rgb[i + 1] - 128.0) * 255.0 / 224.0;
        const double cr = (ycc->rgb[i + 2] - 128.0) * 255.0 / 224.0;
        const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
        double out[3];
        for (int row = 0; row < 3; ++row) {
            out[row] = m[row * 3] * rgb[0] + m[row * 3 + 1] * rgb[1] + m[row * 3 + 2] * rgb[2];
        }
        const double ny = 0.299 * out[0] + 0.587 * out[1] + 0.114 * out[2];
        ycc->rgb[i] = Clip(16.0 + ny * 219.0 / 255.0, 16, 235);
        ycc->rgb[i + 1] = Clip(128.0 + (out[2] - ny) / 1.772 * 224.0 / 255.0, 16, 240);
        ycc->rgb[i + 2] = Clip(128.0 + (out[0] - ny) / 1.402 * 224.0 / 255.0, 16, 240);
    }
}

void Sharpen(double amount, Picture* ycc) {
    const int w = ycc->width, h = ycc->height;
    std::vector<std::uint8_t> luma(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = ycc->rgb[i * 3];
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int sx = std::clamp(x + dx, 0, w - 1), sy = std::clamp(y + dy, 0, h - 1);
                    sum += luma[static_cast<size_t>(sy) * w + sx];
                }
            }
            const double centre = luma[static_cast<size_t>(y) * w + x];
            ycc->Pixel(x, y)[0] = Clip(centre + amount * (centre - sum / 9.0), 16, 235);
        }
    }
}

}  // namespace

void SeedPowerOnControls(ImageSource source, BusChip* chip) {
    if (chip == nullptr) {
        return;
    }
    auto seed = [chip](std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> values) {
        for (const auto& [index, value] : values) {
            chip->SetRegister(index, value);
        }
    };
    switch (source) {
        case ImageSource::kSaa7111:
            seed({{0x0A, 0x80}, {0x0B, 67}, {0x0C, 67}, {0x0D, 0x00}});
            break;
        case ImageSource::kOv7620:
            seed({{0x06, 102}, {0x64, 0x5B}, {0x03, 0x80}, {0x79, 0x80}, {0x26, 0xA2}});
            break;
        case ImageSource::kSanyo:
            seed({{0x36, 18},
                  {0x65, 25},
                  {0x80, 16},
                  {0x81, 22},
                  {0x7E, 15},
                  {0x7F, 35},
                  {0x60, 2}});
            break;
        case ImageSource::kHei:
            for (int i = 0; i < 14; ++i) {
                chip->SetRegister(static_cast<std::uint8_t>(0xD0 + i), kNominalToneCurve[i]);
            }
            for (int i = 0; i < 9; ++i) {
                chip->SetRegister(static_cast<std::uint8_t>(0x8A + i),
                                  static_cast<std::uint8_t>(kNominalMatrix[i]));
            }
            seed({{0xAD, 128}});
            break;
        case ImageSource::kNone:
            break;
    }
}

void ApplyPictureControls(ImageSource source, const std::uint8_t* registers, int frameWidth,
                          Picture* ycc) {
    if (registers == nullptr || ycc == nullptr ||
        ycc->rgb.size() != static_cast<size_t>(ycc->width) * ycc->height * 3) {
        return;
    }
    Effect e;
    switch (source) {
        case ImageSource::kSaa7111:
            e = Saa7111Effect(registers);
            break;
        case ImageSource::kOv7620:
            e = Ov7620Effect(registers);
            break;
        case ImageSource::kSanyo:
            e = SanyoEffect(registers, frameWidth);
            break;
        case ImageSource::kHei:
            e = HeiEffect(registers);
            break;
        case ImageSource::kNone:
            return;
    }
    if (e.colourMatrix) {
        ApplyColourMatrix(e.rgbMatrix, ycc);
    }
    const double angle = e.hueDegrees * std::numbers::pi / 180.0;
    const double cosine = std::cos(angle) * e.chromaGain, sine = std::sin(angle) * e.chromaGain;
    for (size_t i = 0; i + 2 < ycc->rgb.size(); i += 3) {
        double y = ycc->rgb[i];
        if (e.toneCurve) {
            const auto full = Clip((y - 16.0) * 255.0 / 219.0, 0, 255);
            y = 16.0 + e.toneLut[full] * 219.0 / 255.0;
        }
        y = kMidGrey + (y - kMidGrey) * e.gain + e.offset;
        const double cb = ycc->rgb[i + 1] - 128.0, cr = ycc->rgb[i + 2] - 128.0;
        ycc->rgb[i] = Clip(y, 16, 235);
        ycc->rgb[i + 1] = Clip(128.0 + cosine * cb - sine * cr, 16, 240);
        ycc->rgb[i + 2] = Clip(128.0 + sine * cb + cosine * cr, 16, 240);
    }
    if (std::abs(e.sharpen) > 1e-9) {
        Sharpen(e.sharpen, ycc);
    }
}

}  // namespace sim

/*
 * Reads a capture format and quantization tables from register values, and makes one compressed
 * frame from a scene. CaptureFrame takes the format and tables as arguments and passes the scene
 * through the sensor view, conversion to Y, Cb, Cr, picture controls, scaling and encoding, in
 * that order. The controls therefore work on the captured size, and only the scaled picture
 * reaches the encoder.
 */
#include "sim/bridge_capture.h"

#include <algorithm>
#include <array>

#include "sim/picture_controls.h"
#include "sim/sensor_view.h"
#include "sim/simulated_camera.h"

namespace sim {
namespace {

constexpr int kLargestWidth = 640;
constexpr int kLargestRows = 480;

// Zig-zag position of each natural (row-major) position: the zig-zag walk inverted.
constexpr std::array<int, 64> ZigzagOfNatural() {
    std::array<int, 64> table{};
    int row = 0, column = 0;
    for (int k = 0; k < 64; ++k) {
        table[row * 8 + column] = k;
        if ((row + column) % 2 == 0) {  // moving up and right
            if (column == 7) {
                ++row;
            } else if (row == 0) {
                ++column;
            } else {
                --row;
                ++column;
            }
        } else {  // moving down and left
            // The bottom row is tested first: at (7, 0) both edges are met, and the column test
            // would step to row 8, outside the table.
            if (row == 7) {
                ++column;
            } else if (column == 0) {
                ++row;
            } else {
                ++row;
                --column;
            }
        }
    }
    return table;
}
constexpr std::array<int, 64> kZigzagOfNatural = ZigzagOfNatural();
static_assert(kZigzagOfNatural[1] == 1 && kZigzagOfNatural[8] == 2 && kZigzagOfNatural[2] == 5 &&
              kZigzagOfNatural[63] == 63);

void UnpackTable(const std::uint16_t* registers, std::uint8_t* zigzag) {
    for (int k = 0; k < 32; ++k) {
        // Register k holds natural positions 2k and 2k + 1: register 4 gives position 8 to zig-zag
        // slot 2 and position 9 to slot 4.
        zigzag[kZigzagOfNatural[2 * k]] = static_cast<std::uint8_t>(registers[k] & 0xFF);
        zigzag[kZigzagOfNatural[2 * k + 1]] = static_cast<std::uint8_t>(registers[k] >> 8);
    }
}

}  // namespace

std::optional<CaptureFormat> CaptureFormatOf(const std::uint16_t* registers) {
    CaptureFormat format;
    // The highest index read is 56, so the array needs at least 57 registers.
    format.sensorWidth = registers[20];
    format.sensorRows = registers[21];
    format.width = registers[48];
    format.height = registers[49];
    format.chroma = (registers[22] & 0x0001) != 0 ? ChromaForm::k420 : ChromaForm::k422;
    format.verticalScale = registers[56];
    const bool sizes = format.sensorWidth > 0 && format.sensorWidth <= kLargestWidth &&
                       format.width > 0 && format.width <= kLargestWidth && format.sensorRows > 0 &&
                       format.sensorRows <= kLargestRows && format.height > 0 &&
                       format.height <= kLargestRows;
    if (!sizes) {
        return std::nullopt;
    }
    return format;
}

EncoderTables QuantizationTablesOf(const std::uint16_t* registers) {
    EncoderTables tables{};
    UnpackTable(registers + 0x40, tables.luminance);
    UnpackTable(registers + 0x60, tables.chrominance);
    return tables;
}

int SceneRowsFor(ImageSource source, const CaptureFormat& format) {
    const bool field =
        source == ImageSource::kSaa7111 && format.sensorWidth == 640 && format.sensorRows == 240;
    return field ? 480 : format.sensorRows;
}

Picture ScaleToCompressedSize(const Picture& captured, const CaptureFormat& format) {
    if (captured.width == format.width && captured.height == format.height) {
        return captured;
    }
    Picture out{format.width, format.height,
                std::vector<std::uint8_t>(static_cast<size_t>(format.width) * format.height * 3)};
    // Bit 15 is masked off, so step is at least 64 and the scaled row never exceeds y. A scale of
    // 64 gives step 128: 240 captured rows fill 480, output row 479 taking row 239.
    const int step = 64 + (format.verticalScale & 0x7FFF);
    for (int y = 0; y < format.height; ++y) {
        const int row = format.height > captured.height ? y * 64 / step : y;
        // When the scale is too small for the requested height, the last captured row repeats
        // instead of the copy reading past the picture.
        const int sourceRow = std::min(row, captured.height - 1);
        for (int x = 0; x < format.width; ++x) {
            const int column = std::min(x * captured.width / format.width, captured.width - 1);
            std::copy_n(captured.Pixel(column, sourceRow), 3, out.Pixel(x, y));
        }
    }
    return out;
}

std::vector<std::uint8_t> CaptureFrame(const Picture& scene, ImageSource source,
                                       const std::uint8_t* controlRegisters,
                                       const CaptureFormat& format, const EncoderTables& tables) {
    Picture seen = SensorView(scene, source);
    // An empty view must stop here: ScaleToCompressedSize would clamp to row or column -1.
    if (seen.width <= 0 || seen.height <= 0) {
        return {};
    }
    Picture ycc = RgbToVideoYcbcr(seen);
    ApplyPictureControls(source, controlRegisters, format.sensorWidth, &ycc);
    EncodeOptions options;
    options.chroma = format.chroma;
    // The samples are already Y, Cb, Cr; the default input form would make libjpeg convert them a
    // second time.
    options.input = PixelInput::kYcbcr;
    return EncodeCameraFrame(ScaleToCompressedSize(ycc, format), tables, options);
}

}  // namespace sim

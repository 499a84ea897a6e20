// How the bridge turns what its image source delivers into a compressed frame: the picture
// geometry, chroma form and quantization tables as its registers hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"

namespace sim {

enum class ImageSource;

struct CaptureFormat {
    int sensorWidth = 0;                   // register 20: the width the source delivers
    int sensorRows = 0;                    // register 21: the rows the bridge captures
    int width = 0;                         // register 48: the compressed picture
    int height = 0;                        // register 49
    ChromaForm chroma = ChromaForm::k420;  // register 22 bit 0: set 4:2:0, clear 4:2:2
    std::uint16_t verticalScale = 0;       // register 56
};

// nullopt when the registers describe no picture the bridge can make (a zero or oversized side).
std::optional<CaptureFormat> CaptureFormatOf(const std::uint16_t* registers);

// The two tables as registers 0x40 to 0x7F hold them: each register two neighbouring values in
// row-major order, the even position in the low byte; luminance first. Zig-zag order out.
EncoderTables QuantizationTablesOf(const std::uint16_t* registers);

// Rows of the scene the source looks at for a capture: the video decoder's 640-wide 240-row
// capture is one field of a 480-line picture.
int SceneRowsFor(ImageSource source, const CaptureFormat& format);

// The captured rows brought to the compressed size: more rows than captured are made by the
// vertical scaler (each output row y takes captured row y * 64 / (64 + scale)); fewer are cut.
// Columns are resampled to the nearest when the two widths differ.
Picture ScaleToCompressedSize(const Picture& captured, const CaptureFormat& format);

// One frame as the bridge sends it: the scene as the source sees it, at video levels, with the
// source's picture controls (its register file), scaled, encoded and stripped of its tables.
std::vector<std::uint8_t> CaptureFrame(const Picture& scene, ImageSource source,
                                       const std::uint8_t* controlRegisters,
                                       const CaptureFormat& format, const EncoderTables& tables);

}  // namespace sim

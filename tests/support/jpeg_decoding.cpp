/*
 * Feeds the driver's JPEG decoder with frames made in memory. A test draws a picture, encodes it
 * with CameraFrame, and passes the result to DecoderDevice::Decode, or through CompleteFrame when
 * another decoder is to read it. The camera frame carries no tables, so the device, CameraFrame
 * and CompleteFrame must all be given the same quality index.
 */
#include "support/jpeg_decoding.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "frames/jpeg_table_data.h"

namespace testing_support {

DecoderDevice::DecoderDevice(ULONG qualityIndex, UsbCameraDevice* usb) : harness_(usb) {
    AllocateJpegDecoder(Context());
    ProgramCompressionQuality(Context(), qualityIndex);
}

DecoderDevice::~DecoderDevice() {
    // This body runs before harness_ is destroyed, so the context still exists here.
    ReleaseJpegDecoder(Context());
}

ULONG DecoderDevice::Decode(const std::vector<std::uint8_t>& frame,
                            std::vector<std::uint8_t>* planes, ULONG bufferSize,
                            ULONG* totalBytes) {
    if (bufferSize == 0) {
        bufferSize = 640 * 480 * 2;
    }
    std::vector<std::uint8_t> buffer(bufferSize, 0);
    // Preset above any ordinary buffer size: if the decoder leaves it unwritten, the check below
    // yields empty planes instead of copying past the buffer.
    ULONG total = 0xFFFFFFFF;
    const ULONG result = DecodeJpegFrame(Decoder(), frame.data(), static_cast<ULONG>(frame.size()),
                                         buffer.data(), bufferSize, &total);
    if (planes != nullptr) {
        planes->assign(buffer.begin(), buffer.begin() + (total <= bufferSize ? total : 0));
    }
    if (totalBytes != nullptr) {
        *totalBytes = total;
    }
    return result;
}

std::vector<std::uint8_t> CameraFrame(const sim::Picture& picture, ULONG qualityIndex,
                                      unsigned restartInterval) {
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(picture.width, picture.height);
    options.restartInterval = restartInterval;
    return sim::EncodeCameraFrame(picture, sim::TablesFromDqtRow(QualityDqtBlocks[qualityIndex]),
                                  options);
}

std::vector<std::uint8_t> CompleteFrame(const std::vector<std::uint8_t>& frame,
                                        ULONG qualityIndex) {
    // The frame must hold at least the two SOI bytes; the tables go straight after them because a
    // decoder needs them before the scan.
    std::vector<std::uint8_t> complete(frame.begin(), frame.begin() + 2);
    complete.insert(complete.end(), QualityDqtBlocks[qualityIndex],
                    QualityDqtBlocks[qualityIndex] + kQualityRowBytes);
    complete.insert(complete.end(), StandardDhtBlock, StandardDhtBlock + kStandardDhtBytes);
    complete.insert(complete.end(), frame.begin() + 2, frame.end());
    return complete;
}

sim::Picture MakeNaturalPicture(int width, int height, unsigned seed) {
    sim::Picture picture{width, height,
                         std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    // At 320x240 the disc is centred on (128, 132) with a radius of 72.
    const double cx = width * 0.4, cy = height * 0.55, radius = height * 0.3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Sky-to-ground shading, a lit disc and a dark diagonal edge, with sensor-like noise.
            const double fy = static_cast<double>(y) / height;
            double r = 90 + 120 * (1 - fy), g = 110 + 100 * (1 - fy), b = 160 + 80 * (1 - fy);
            const double dist = std::hypot(x - cx, y - cy);
            if (dist < radius) {
                const double light = 1 - dist / radius;
                r = 200 + 50 * light;
                g = 120 + 80 * light;
                b = 60 + 40 * light;
            }
            // At 320x240 the limit is 440, so the dark area starts at the right edge in row 61 and
            // fills whole rows from 221 down.
            if (x + 2 * y > width + height / 2) {
                r *= 0.45;
                g *= 0.55;
                b *= 0.5;
            }
            // One noise value is shared by the three channels, so it disturbs brightness far more
            // than colour.
            const double n = noise(random);
            std::uint8_t* p = picture.Pixel(x, y);
            // Clamped before the cast, since converting an out-of-range double to a byte is
            // undefined.
            p[0] = static_cast<std::uint8_t>(std::clamp(r + n, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + n, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + n, 0.0, 255.0));
        }
    }
    return picture;
}

}  // namespace testing_support

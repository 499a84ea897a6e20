/*
 * Turns the driver's output frames into RGB for the screen and writes pictures as PNG or video as
 * Y4M. FrameToScreenRgb yields rows from the top down, three bytes a pixel, which is the layout
 * WritePng and WritePngTo expect; an empty result means that the frame could not be converted.
 * TJPG frames are first decoded to planes and then share the colour conversion of the other YUV
 * formats. Y4M output skips RGB and takes I420 and YUY2 only, with one header followed by the
 * frames. Nothing is remembered between calls, so the caller passes the same format and size each
 * time.
 */
#include "app/files/frame_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <png.h>
#include <turbojpeg.h>

#include "convert/frame_preparation.h"

namespace frame_files {
namespace {

// The colour sums can leave the byte range, and a plain cast would wrap: -20 must become 0 and 300
// must become 255.
std::uint8_t Clamp(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// BT.601, video range, fixed point with 8 fractional bits.
void YuvToRgb(int y, int u, int v, std::uint8_t* rgb) {
    // 298 / 256 stretches video levels to the full range, and the 128 added below rounds. Neutral
    // white, y = 235, gives 219 * 298 = 65262, plus 128 is 65390, and shifted by 8 that is 255.
    // Black, y = 16, gives 0.
    const int c = (y - 16) * 298;
    const int d = u - 128;
    const int e = v - 128;
    rgb[0] = Clamp((c + 409 * e + 128) >> 8);
    rgb[1] = Clamp((c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = Clamp((c + 516 * d + 128) >> 8);
}

// Y, U and V planes (chroma halved across, and down by chromaRows / height) to RGB.
std::vector<std::uint8_t> PlanesToRgb(const std::uint8_t* y, const std::uint8_t* u,
                                      const std::uint8_t* v, int width, int height, int chromaWidth,
                                      int chromaRows) {
    std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        std::uint8_t* out = &rgb[static_cast<size_t>(row) * width * 3];
        const size_t chromaRow = static_cast<size_t>(row) * chromaRows / height;
        for (int x = 0; x < width; ++x, out += 3) {
            // Takes the nearest sample without blending: for a width of 320 and a chroma width of
            // 160, x = 5 uses column 2.
            const size_t chroma =
                chromaRow * chromaWidth + static_cast<size_t>(x) * chromaWidth / width;
            YuvToRgb(y[static_cast<size_t>(row) * width + x], u[chroma], v[chroma], out);
        }
    }
    return rgb;
}

// The camera codes video levels, as the decoded formats carry them: its frames are decoded to
// their planes and converted as those are, with the video decoder's fields doubled to frames.
std::vector<std::uint8_t> JpegToScreenRgb(int width, int height, const std::uint8_t* frame,
                                          size_t size) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) {
        return {};
    }
    // Stays empty unless each step below succeeds, which is how a failure reaches the caller.
    std::vector<std::uint8_t> rgb;
    int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colorspace = 0;
    const bool field = width == 640 && height == 480;
    // The header must agree with the expected size before anything is decoded, because the plane
    // offsets below are worked out from width and height. Requiring YCbCr also turns away grey
    // pictures, which have no chroma planes.
    if (tjDecompressHeader3(handle, frame, static_cast<unsigned long>(size), &jpegWidth,
                            &jpegHeight, &subsampling, &colorspace) == 0 &&
        colorspace == TJCS_YCbCr && jpegWidth == width &&
        (jpegHeight == height || (field && subsampling == TJSAMP_420 && jpegHeight == 240))) {
        // An alignment of 1 means rows without padding, so that the planes can be addressed by
        // width alone.
        std::vector<std::uint8_t> planes(tjBufSizeYUV2(jpegWidth, 1, jpegHeight, subsampling));
        if (tjDecompressToYUV2(handle, frame, static_cast<unsigned long>(size), planes.data(),
                               jpegWidth, 1, jpegHeight, 0) == 0) {  // -1 also when cut short
            if (jpegHeight != height) {
                // A 640x240 field of 230400 bytes becomes a 640x480 frame of 460800.
                std::vector<std::uint8_t> doubled(static_cast<size_t>(width) * height * 3 / 2);
                DoubleFieldLines(planes.data(), static_cast<ULONG>(width),
                                 static_cast<ULONG>(jpegHeight), doubled.data());
                planes.swap(doubled);
                // The chroma sizes below are computed from these two, so they must describe the
                // doubled frame and no longer the field.
                jpegHeight = height;
                subsampling = TJSAMP_420;
            }
            const int chromaWidth = tjPlaneWidth(1, jpegWidth, subsampling);
            const int chromaRows = tjPlaneHeight(1, jpegHeight, subsampling);
            const std::uint8_t* u = planes.data() + static_cast<size_t>(width) * height;
            const std::uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaRows;
            rgb = PlanesToRgb(planes.data(), u, v, width, height, chromaWidth, chromaRows);
        }
    }
    // The steps above have no early return, so the handle is released on success and failure
    // alike.
    tjDestroy(handle);
    return rgb;
}

}  // namespace

std::vector<std::uint8_t> FrameToScreenRgb(Format format, int width, int height,
                                           const std::uint8_t* frame, size_t size) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    // Handled before the size test below, since a compressed frame has no fixed length.
    if (format == Format::kTjpg) {
        return JpegToScreenRgb(width, height, frame, size);
    }
    // Extra bytes after the frame are allowed and ignored.
    if (size < FrameBytes(format, width, height)) {
        return {};
    }
    // The YUV layouts pair columns (and I420 rows): only even sizes have them whole.
    const bool yuv = format == Format::kI420 || format == Format::kYuy2;
    if (yuv && (width % 2 != 0 || (format == Format::kI420 && height % 2 != 0))) {
        return {};
    }
    std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* out = &rgb[static_cast<size_t>(y) * width * 3];
        const int bottomUpRow = height - 1 - y;
        for (int x = 0; x < width; ++x, out += 3) {
            switch (format) {
                case Format::kRgb24: {
                    const std::uint8_t* p =
                        frame + (static_cast<size_t>(bottomUpRow) * width + x) * 3;
                    out[0] = p[2];  // stored blue, green, red
                    out[1] = p[1];
                    out[2] = p[0];
                    break;
                }
                case Format::kRgb555: {
                    const std::uint8_t* p =
                        frame + (static_cast<size_t>(bottomUpRow) * width + x) * 2;
                    // The low byte comes first. Red sits in bits 10 to 14, green in 5 to 9 and
                    // blue in 0 to 4; the top bit is ignored.
                    const unsigned pixel = p[0] | (p[1] << 8);
                    const unsigned r = (pixel >> 10) & 31, g = (pixel >> 5) & 31, b = pixel & 31;
                    // Repeating the top bits in the low ones reaches the full range: 31 becomes
                    // 248 | 7 = 255 and 16 becomes 128 | 4 = 132, while a shift alone would stop
                    // at 248.
                    out[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
                    out[1] = static_cast<std::uint8_t>((g << 3) | (g >> 2));
                    out[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
                    break;
                }
                case Format::kI420: {
                    const size_t lumaBytes = static_cast<size_t>(width) * height;
                    const size_t chromaStride = static_cast<size_t>(width / 2);
                    // At 320x240 the pixel x = 5, y = 3 gives 1 * 160 + 2 = 162. U is then at
                    // 76800 + 162 and V, a quarter of the luma size further on, at 96000 + 162.
                    const size_t chromaAt = (y / 2) * chromaStride + x / 2;
                    YuvToRgb(frame[static_cast<size_t>(y) * width + x], frame[lumaBytes + chromaAt],
                             frame[lumaBytes + lumaBytes / 4 + chromaAt], out);
                    break;
                }
                case Format::kYuy2: {
                    // Two neighbouring columns share four bytes. Column 5 starts from column 4 and
                    // takes its brightness from byte 2, with U in byte 1 and V in byte 3 for both.
                    const std::uint8_t* pair =
                        frame + (static_cast<size_t>(y) * width + (x & ~1)) * 2;
                    YuvToRgb(pair[(x & 1) * 2], pair[1], pair[3], out);
                    break;
                }
                // Returned before the loop; the case stands here so that the switch names each
                // format.
                case Format::kTjpg:
                    break;
            }
        }
    }
    return rgb;
}

bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgb) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::string error;
    const bool written = WritePngTo(file, width, height, rgb, &error);
    // fclose comes first in the test so that the file is closed even when writing failed. It also
    // flushes, so a failure there counts as a failed write.
    return (std::fclose(file) == 0) && written;
}

bool WritePngTo(std::FILE* file, int width, int height, const std::vector<std::uint8_t>& rgb,
                std::string* error) {
    // The size must match exactly, because libpng reads height rows of width * 3 bytes from the
    // data without knowing its length.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) {
        *error = "no picture to write";
        return false;
    }
    png_image image{};
    // libpng's simplified interface refuses an image whose version field is not set.
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const bool ok = png_image_write_to_stdio(&image, file, 0, rgb.data(), width * 3, nullptr) != 0;
    if (!ok) {
        *error = image.message;
    }
    png_image_free(&image);
    return ok;
}

bool Y4mTakes(Format format, int width, int height) {
    // YUY2 shares chroma between columns only, so 320x241 is accepted for it but not for I420.
    return (format == Format::kI420 || format == Format::kYuy2) && width > 0 && height > 0 &&
           width % 2 == 0 && (format == Format::kYuy2 || height % 2 == 0);
}

bool WriteY4mHeader(std::FILE* file, Format format, int width, int height, int fps) {
    return Y4mTakes(format, width, height) &&
           std::fprintf(file, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 %s\n", width, height, fps,
                        format == Format::kI420 ? "C420jpeg" : "C422") > 0;
}

bool WriteY4mFrame(std::FILE* file, Format format, int width, int height, const std::uint8_t* frame,
                   size_t size) {
    // The marker is written last in this chain, so a refused frame puts nothing into the stream.
    if (!Y4mTakes(format, width, height) || size < FrameBytes(format, width, height) ||
        std::fputs("FRAME\n", file) < 0) {
        return false;
    }
    const size_t pixels = static_cast<size_t>(width) * height;
    if (format == Format::kI420) {
        // I420 already has its planes in the stream's order and goes out unchanged: 115200 bytes
        // at 320x240.
        return std::fwrite(frame, 1, pixels * 3 / 2, file) == pixels * 3 / 2;
    }
    // YUY2 is packed Y0 U Y1 V; the stream format wants three planes.
    std::vector<std::uint8_t> planes(pixels * 2);
    // At 320x240, U starts at 76800 and V at 115200, and the planes end at 153600, which is pixels
    // * 2.
    std::uint8_t* y = planes.data();
    std::uint8_t* u = y + pixels;
    std::uint8_t* v = u + pixels / 2;
    // Each round takes one group of four bytes: i = 1 reads bytes 4 to 7 into y[2], u[1], y[3] and
    // v[1].
    for (size_t i = 0; i < pixels / 2; ++i) {
        y[2 * i] = frame[4 * i];
        u[i] = frame[4 * i + 1];
        y[2 * i + 1] = frame[4 * i + 2];
        v[i] = frame[4 * i + 3];
    }
    return std::fwrite(planes.data(), 1, planes.size(), file) == planes.size();
}

}  // namespace frame_files

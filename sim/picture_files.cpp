/*
 * Turns picture files into 8-bit RGB, choosing the decoder from a file's first bytes, so its
 * extension plays no part. Stills go through ReadStillPicture to libpng's simplified API or to
 * DecodeJpegToRgb and are decoded whole. Videos go through Y4mVideo::Open, which checks the header
 * and records where the samples of each complete frame begin. Y4mVideo::Frame then uses those
 * offsets to read a single frame from disk and convert it, so memory use does not grow with the
 * video data. Failures to open return nullopt with a message in *error, which must point to a
 * string.
 */
#include "sim/picture_files.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sstream>

#include "sim/libjpeg_support.h"

namespace sim {
namespace {

constexpr char kY4mSignature[] = "YUV4MPEG2 ";
// A picture at this limit, 8192 x 8192, takes 201326592 bytes as RGB, so byte counts within it
// still fit an int.
constexpr int kLargestSide = 8192;
constexpr std::size_t kLongestHeaderLine = 4096;

// Returns fewer bytes than asked when the file is shorter, and none when it cannot be opened, so
// callers must check the size before indexing.
std::string StartOf(const std::string& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::optional<Picture> ReadPng(const std::string& path, std::string* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        *error = path + ": the PNG file does not read (" + image.message + ")";
        return std::nullopt;
    }
    // The size comes from the file, so it is checked before the buffer is allocated. After a
    // successful begin the image holds libpng state, which this early exit has to free.
    if (image.width == 0 || image.height == 0 || image.width > kLargestSide ||
        image.height > kLargestSide) {
        png_image_free(&image);
        *error = path + ": the PNG picture's size is out of range";
        return std::nullopt;
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from the format: 3 bytes a
    // pixel, whatever the file stores. The zero row stride below means tightly packed rows, as
    // Picture::Pixel expects. With no background given, transparent pixels blend onto the zeroed
    // buffer, hence onto black.
    image.format = PNG_FORMAT_RGB;
    Picture picture{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
        *error = path + ": the PNG file does not read (" + image.message + ")";
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

std::optional<Picture> ReadJpeg(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto picture = DecodeJpegToRgb(bytes.data(), bytes.size());
    // The limit is tested after decoding, so an oversized picture gives the same message as a
    // broken file.
    if (!picture || picture->width > kLargestSide || picture->height > kLargestSide) {
        *error = path + ": the JPEG file does not decode";
        return std::nullopt;
    }
    return picture;
}

// Clamps before the cast, which would otherwise wrap: 270.6 becomes 255, not 15.
std::uint8_t Clip(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

}  // namespace

bool IsY4mFile(const std::string& path) {
    return StartOf(path, sizeof(kY4mSignature) - 1) == kY4mSignature;
}

std::optional<Picture> ReadStillPicture(const std::string& path, std::string* error) {
    // Opened only to report a missing or unreadable file with its errno text; StartOf would just
    // return an empty string.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string start = StartOf(path, 8);
    if (start.size() == 8 &&
        png_sig_cmp(reinterpret_cast<png_const_bytep>(start.data()), 0, 8) == 0) {
        return ReadPng(path, error);
    }
    // The casts matter where char is signed: there the byte 0xFF reads as -1 and would not equal
    // 0xFF.
    if (start.size() >= 2 && static_cast<std::uint8_t>(start[0]) == 0xFF &&
        static_cast<std::uint8_t>(start[1]) == 0xD8) {
        return ReadJpeg(path, error);
    }
    *error = path + ": not a PNG, JPEG or YUV4MPEG2 file";
    return std::nullopt;
}

std::optional<Y4mVideo> Y4mVideo::Open(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string header;
    if (!std::getline(in, header) || header.size() > kLongestHeaderLine ||
        header.rfind(kY4mSignature, 0) != 0) {
        *error = path + ": not a YUV4MPEG2 stream";
        return std::nullopt;
    }
    Y4mVideo video;
    video.path_ = path;
    std::istringstream fields(header.substr(sizeof(kY4mSignature) - 1));
    std::string field;
    std::string colour = "420";
    while (fields >> field) {
        // Extraction skips spaces, so field is not empty here. Tags other than W, H and C are
        // ignored. atoi gives 0 for text that does not start with a number, which the size check
        // below rejects.
        if (field[0] == 'W') {
            video.width_ = std::atoi(field.c_str() + 1);
        } else if (field[0] == 'H') {
            video.height_ = std::atoi(field.c_str() + 1);
        } else if (field[0] == 'C') {
            colour = field.substr(1);
        }
    }
    if (video.width_ <= 0 || video.height_ <= 0 || video.width_ > kLargestSide ||
        video.height_ > kLargestSide) {
        *error = path + ": the YUV4MPEG2 header has no usable frame size";
        return std::nullopt;
    }
    // These variants differ in where chroma is sited, not in plane sizes, so they share one
    // layout.
    if (colour == "420" || colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2") {
        video.chromaShiftX_ = video.chromaShiftY_ = 1;
    } else if (colour == "422") {
        video.chromaShiftX_ = 1;
        video.chromaShiftY_ = 0;
    } else if (colour == "444") {
        video.chromaShiftX_ = video.chromaShiftY_ = 0;
    } else if (colour == "mono") {
        video.mono_ = true;
    } else {
        *error = path + ": YUV4MPEG2 colour space C" + colour + " is not supported";
        return std::nullopt;
    }
    const std::size_t luma = static_cast<std::size_t>(video.width_) * video.height_;
    // Chroma sides round up so that an odd last column or row keeps a sample: width 5 at shift 1
    // gives (5 + 1) >> 1 = 3. A 640 x 480 frame in 4:2:0 takes 307200 + 2 * 76800 = 460800 bytes.
    const std::size_t chroma =
        video.mono_ ? 0
                    : static_cast<std::size_t>((video.width_ + (1 << video.chromaShiftX_) - 1) >>
                                               video.chromaShiftX_) *
                          ((video.height_ + (1 << video.chromaShiftY_) - 1) >> video.chromaShiftY_);
    video.frameBytes_ = luma + 2 * chroma;
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    // The 1 is the newline that getline consumed but did not store.
    std::uint64_t at = header.size() + 1;
    // Seeks from one frame header to the next without reading the samples between. A FRAME line
    // may carry parameters, so its own length decides where the samples start. A bad header ends
    // the walk but keeps the frames found before it.
    while (at < size) {
        in.seekg(static_cast<std::streamoff>(at));
        std::string line;
        if (!std::getline(in, line) || line.size() > kLongestHeaderLine ||
            line.rfind("FRAME", 0) != 0) {
            break;
        }
        const std::uint64_t samples = at + line.size() + 1;
        if (samples + video.frameBytes_ > size) {
            break;  // a cut-off last frame is not shown
        }
        video.frameOffsets_.push_back(samples);
        at = samples + video.frameBytes_;
    }
    if (video.frameOffsets_.empty()) {
        *error = path + ": the YUV4MPEG2 stream holds no complete frame";
        return std::nullopt;
    }
    return video;
}

Picture Y4mVideo::Frame(std::size_t index) {
    if (frameOffsets_.empty()) {
        return {};
    }
    std::ifstream in(path_, std::ios::binary);
    // The index wraps, so playback loops: with 3 frames, index 7 reads frame 1.
    in.seekg(static_cast<std::streamoff>(frameOffsets_[index % frameOffsets_.size()]));
    std::vector<std::uint8_t> samples(frameBytes_);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(frameBytes_));
    // Catches a file that has become shorter or unreadable since Open.
    if (static_cast<std::size_t>(in.gcount()) != frameBytes_) {
        return {};
    }
    Picture picture{width_, height_,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_ * 3)};
    // Must round as Open did for frameBytes_, or the V plane would start at the wrong byte.
    const int chromaWidth = (width_ + (1 << chromaShiftX_) - 1) >> chromaShiftX_;
    const int chromaHeight = (height_ + (1 << chromaShiftY_) - 1) >> chromaShiftY_;
    const std::uint8_t* u = samples.data() + static_cast<std::size_t>(width_) * height_;
    const std::uint8_t* v = u + static_cast<std::size_t>(chromaWidth) * chromaHeight;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            // Stretches video levels to full range: 16 gives 0, and 235 gives 219 * 1.164 = 254.9,
            // which rounds to 255. Clip catches samples outside those levels.
            const double luma = (samples[static_cast<std::size_t>(y) * width_ + x] - 16) * 1.164;
            double cb = 0.0, cr = 0.0;
            if (!mono_) {
                // Chroma is repeated, not interpolated: at shift 1, columns 4 and 5 both use
                // sample 2.
                const std::size_t c = static_cast<std::size_t>(y >> chromaShiftY_) * chromaWidth +
                                      (x >> chromaShiftX_);
                cb = u[c] - 128.0;
                cr = v[c] - 128.0;
            }
            std::uint8_t* p = picture.Pixel(x, y);
            p[0] = Clip(luma + 1.596 * cr);
            p[1] = Clip(luma - 0.813 * cr - 0.391 * cb);
            p[2] = Clip(luma + 2.018 * cb);
        }
    }
    return picture;
}

}  // namespace sim

/*
 * Reads frames from a stream and measures them against the picture the simulated source should
 * have sent. ReadStreamFrame fetches the bytes and PlanesOfFrame brings the different formats to
 * one form, 4:2:0 planes. CodedScene and UprightScene rebuild the expected picture of scene n,
 * which PlanesOfYcbcr brings to that same form so that WorstPsnr can compare the two.
 * OpenRunningPin must come before reading and StopAndClose after it. Nothing is kept between
 * calls, and failures come back as null, nullopt, false or a status, not as test assertions.
 */
#include "support/stream_frames.h"

#include <cstdlib>
#include <algorithm>
#include <cmath>

#include "platform/ks/ks_vidcap.h"
#include "platform/ks/ks_video.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/scene_source.h"
#include "sim/sensor_view.h"
#include "sim/simulated_camera.h"
#include "support/reference_jpeg.h"

namespace testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Chroma planes of (width / 2) x (rows) samples averaged down to (height / 2) rows.
void HalveChromaRows(int chromaWidth, int rows, Bytes* plane) {
    // The plane must hold chromaWidth * rows samples; with an odd row count the last row is
    // dropped.
    Bytes halved(static_cast<size_t>(chromaWidth) * (rows / 2));
    for (int r = 0; r < rows / 2; ++r) {
        for (int x = 0; x < chromaWidth; ++x) {
            const int sum = (*plane)[static_cast<size_t>(2 * r) * chromaWidth + x] +
                            (*plane)[static_cast<size_t>(2 * r + 1) * chromaWidth + x];
            // Adding 1 rounds halves up: 10 and 11 give 11.
            halved[static_cast<size_t>(r) * chromaWidth + x] =
                static_cast<std::uint8_t>((sum + 1) / 2);
        }
    }
    plane->swap(halved);
}

// The bridge's scaler makes 288 rows of 240 captured ones: output row y takes row y * 64 / 77.
sim::Picture Stretch288(const sim::Picture& captured) {
    sim::Picture out{captured.width, 288, Bytes(static_cast<size_t>(captured.width) * 288 * 3)};
    for (int y = 0; y < 288; ++y) {
        // Rows 0 and 1 both take row 0, row 2 takes row 1, and row 287 takes 287 * 64 / 77 = 238.
        // The clamp matters only for a source shorter than 239 rows.
        const int from = std::min(y * 64 / 77, captured.height - 1);
        std::copy_n(captured.Pixel(0, from), captured.width * 3, out.Pixel(0, y));
    }
    return out;
}

// True when the source delivers a single field of half the rows, which UprightScene has to double
// again.
bool IsField(sim::ImageSource source, int height) {
    return source == sim::ImageSource::kSaa7111 && height == 480;
}

// Rows to draw the scene with before the source's view of it: 240 for a 288-row picture, because
// the stretch to 288 comes later, and the full 480 for a field.
int SceneRows(sim::ImageSource source, int height) {
    return IsField(source, height) ? 480 : height == 288 ? 240 : height;
}

}  // namespace

// Submits one read and waits for it to complete. The buffer has its full size before its address
// is handed over and must not be resized until Wait returns.
StreamFrame ReadStreamFrame(StreamClassDevice& device, HW_STREAM_OBJECT* stream,
                            size_t bufferBytes) {
    StreamFrame frame;
    frame.data.resize(bufferBytes);
    FrameRead read(frame.data.data(), static_cast<ULONG>(bufferBytes));
    device.SubmitRead(stream, read);
    frame.status = read.Wait();
    // Cut to the bytes delivered; a failed read leaves the data empty, while the picture number
    // and drop count are still reported.
    frame.data.resize(NT_SUCCESS(frame.status) ? read.BytesUsed() : 0);
    frame.pictureNumber = read.PictureNumber();
    frame.dropCount = read.DropCount();
    return frame;
}

// A size of 0 from FrameBytes means it has no fixed size to give, so a bound is used instead:
// 640x480 gives 614400 + 4096 = 618496 bytes.
size_t FrameBufferBytes(frame_files::Format format, int width, int height) {
    const size_t bytes = frame_files::FrameBytes(format, width, height);
    return bytes != 0 ? bytes : static_cast<size_t>(width) * height * 2 + 4096;
}

// Luma is copied sample by sample, and each chroma sample is the mean of a 2x2 block. An odd last
// row or column adds nothing to the chroma planes.
VideoPlanes PlanesOfYcbcr(const sim::Picture& ycc) {
    VideoPlanes p;
    p.width = ycc.width;
    p.height = ycc.height;
    for (int y = 0; y < ycc.height; ++y) {
        for (int x = 0; x < ycc.width; ++x) {
            p.y.push_back(ycc.Pixel(x, y)[0]);
        }
    }
    for (int cy = 0; cy < ycc.height / 2; ++cy) {
        for (int cx = 0; cx < ycc.width / 2; ++cx) {
            int cb = 0, cr = 0;
            for (int d = 0; d < 4; ++d) {
                // d walks the block: d % 2 is the column and d / 2 the row, so d = 2 is the lower
                // left pixel.
                cb += ycc.Pixel(2 * cx + d % 2, 2 * cy + d / 2)[1];
                cr += ycc.Pixel(2 * cx + d % 2, 2 * cy + d / 2)[2];
            }
            // Adding 2 rounds to nearest: 100, 101, 101, 101 sum to 403 and give 405 / 4 = 101.
            p.cb.push_back(static_cast<std::uint8_t>((cb + 2) / 4));
            p.cr.push_back(static_cast<std::uint8_t>((cr + 2) / 4));
        }
    }
    return p;
}

// Splits or decodes a frame into planes with chroma halved both ways, whatever its own layout. A
// frame that is too short or cannot be decoded gives nullopt; surplus bytes in I420 and YUY2 are
// ignored.
std::optional<VideoPlanes> PlanesOfFrame(frame_files::Format format, int width, int height,
                                         const Bytes& frame) {
    using frame_files::Format;
    const size_t luma = static_cast<size_t>(width) * height;
    const int cw = width / 2;
    VideoPlanes p;
    p.width = width;
    p.height = height;
    switch (format) {
        case Format::kTjpg: {
            // The frame's own size: the luma plane and two chroma planes of half its width.
            const auto raw = DecodeRawPlanes(frame);
            if (!raw || raw->empty()) {
                return std::nullopt;
            }
            // The total size alone tells the four layouts apart. For 640x480 they are 460800
            // (4:2:0) and 614400 (4:2:2) bytes at 480 rows, and 230400 and 307200 at 240 rows.
            for (int rows : {height, height / 2}) {
                const size_t y = static_cast<size_t>(width) * rows;
                for (int chromaRows : {rows / 2, rows}) {
                    const size_t c = static_cast<size_t>(cw) * chromaRows;
                    if (raw->size() != y + 2 * c) {
                        continue;
                    }
                    // The result may have half the height asked for, so a caller must compare
                    // against p.height rather than its own argument.
                    p.height = rows;
                    p.y.assign(raw->begin(), raw->begin() + static_cast<long>(y));
                    p.cb.assign(raw->begin() + static_cast<long>(y),
                                raw->begin() + static_cast<long>(y + c));
                    p.cr.assign(raw->begin() + static_cast<long>(y + c), raw->end());
                    // As many chroma rows as luma rows means 4:2:2, which is averaged down to
                    // match the other formats.
                    if (chromaRows == rows) {
                        HalveChromaRows(cw, rows, &p.cb);
                        HalveChromaRows(cw, rows, &p.cr);
                    }
                    return p;
                }
            }
            return std::nullopt;
        }
        case Format::kI420: {
            const size_t c = luma / 4;
            if (frame.size() < luma + 2 * c) {
                return std::nullopt;
            }
            p.y.assign(frame.begin(), frame.begin() + static_cast<long>(luma));
            p.cb.assign(frame.begin() + static_cast<long>(luma),
                        frame.begin() + static_cast<long>(luma + c));
            p.cr.assign(frame.begin() + static_cast<long>(luma + c),
                        frame.begin() + static_cast<long>(luma + 2 * c));
            return p;
        }
        case Format::kYuy2: {
            if (frame.size() < luma * 2) {
                return std::nullopt;
            }
            // Four bytes carry two pixels in the order Y, Cb, Y, Cr, so chroma is gathered at half
            // width but full height and its rows are halved afterwards.
            for (size_t i = 0; i < luma * 2; i += 4) {
                p.y.push_back(frame[i]);
                p.cb.push_back(frame[i + 1]);
                p.y.push_back(frame[i + 2]);
                p.cr.push_back(frame[i + 3]);
            }
            HalveChromaRows(cw, height, &p.cb);
            HalveChromaRows(cw, height, &p.cr);
            return p;
        }
        case Format::kRgb555:
        case Format::kRgb24: {
            auto rgb =
                frame_files::FrameToScreenRgb(format, width, height, frame.data(), frame.size());
            if (rgb.empty()) {
                return std::nullopt;
            }
            // RGB takes the same conversion and chroma averaging as the expected picture, so both
            // sides round alike.
            return PlanesOfYcbcr(sim::RgbToVideoYcbcr({width, height, std::move(rgb)}));
        }
    }
    return std::nullopt;
}

sim::Picture UprightScene(sim::ImageSource source, std::uint64_t n, int width, int height) {
    // The coded picture turned back: the scaler's rows are those of the picture as the source saw
    // it, so the turn comes after the stretch.
    const sim::Picture coded = CodedScene(source, n, width, height);
    // The copy only supplies the size, as every pixel is overwritten. coded must stay unchanged,
    // since turning the picture in place would read pixels already replaced.
    sim::Picture upright = coded;
    for (int y = 0; y < coded.height; ++y) {
        for (int x = 0; x < coded.width; ++x) {
            const bool flipped = source == sim::ImageSource::kSanyo;
            const bool mirrored = source == sim::ImageSource::kHei;
            // Sanyo pictures are turned top to bottom and Hei pictures left to right: at 640 wide,
            // a mirrored x of 0 reads column 639. Other sources are copied straight.
            std::copy_n(
                coded.Pixel(mirrored ? coded.width - 1 - x : x, flipped ? coded.height - 1 - y : y),
                3, upright.Pixel(x, y));
        }
    }
    if (!IsField(source, height)) {
        return upright;
    }
    // The field's rows go to the even rows; each odd row is the rounded-down mean of the field
    // rows around it (the last a copy of the row above).
    sim::Picture doubled{width, height, Bytes(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        // For 480 rows, y = 3 averages field rows 1 and 2, y = 4 takes row 2 twice, and y = 479
        // takes row 239 twice because of the clamp.
        const int above = std::min(y / 2, upright.height - 1);
        const int below = std::min(above + (y % 2), upright.height - 1);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                doubled.Pixel(x, y)[c] = static_cast<std::uint8_t>(
                    (upright.Pixel(x, above)[c] + upright.Pixel(x, below)[c]) / 2);
            }
        }
    }
    return doubled;
}

// Gives the YCbCr picture in the orientation the source sends it, before UprightScene turns it
// back. For a field it has fewer rows than the height asked for.
sim::Picture CodedScene(sim::ImageSource source, std::uint64_t n, int width, int height) {
    const sim::Picture seen =
        sim::SensorView(sim::MakeMovingScene(n, width, SceneRows(source, height)), source);
    const sim::Picture ycc = sim::RgbToVideoYcbcr(seen);
    // Stretching comes after the colour conversion, so the repeated rows are exact copies of
    // converted ones.
    return height == 288 ? Stretch288(ycc) : ycc;
}

// Peak signal-to-noise ratio in decibels over byte samples; higher is closer. If every sample is
// off by 1 the result is about 48.1.
double Psnr(const Bytes& a, const Bytes& b) {
    // Planes that cannot be compared score 0, so a wrong size fails a quality threshold instead of
    // reading out of bounds.
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double squared = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squared += d * d;
    }
    // Identical planes would divide by zero, so 99 stands for a perfect match.
    return squared == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * a.size() / squared);
}

// Takes the lowest of the three planes, so good luma cannot hide damaged chroma.
double WorstPsnr(const VideoPlanes& a, const VideoPlanes& b) {
    return std::min({Psnr(a.y, b.y), Psnr(a.cb, b.cb), Psnr(a.cr, b.cr)});
}

double Mean(const Bytes& samples) {
    double sum = 0.0;
    for (auto s : samples) {
        sum += s;
    }
    return samples.empty() ? 0.0 : sum / samples.size();
}

}  // namespace testing_support

namespace testing_support {

// Finds the pin's range with exactly this subtype and size, opens it and steps it up to run. The
// first match decides: if opening it fails, later ranges are not tried. An unknown pin or no match
// gives null.
HW_STREAM_OBJECT* OpenRunningPin(StreamClassDevice& device, ULONG pin, const GUID& subtype,
                                 LONG width, LONG height) {
    const HW_STREAM_INFORMATION* info = device.StreamInfo(pin);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        // Entries are read as video ranges, so the pin must list entries of that type.
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (!(range->DataRange.SubFormat == subtype) ||
            range->VideoInfoHeader.bmiHeader.biWidth != width ||
            range->VideoInfoHeader.bmiHeader.biHeight != height) {
            continue;
        }
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        ULONG returned = 0;
        HW_STREAM_OBJECT* stream = nullptr;
        // The intersection fills in format, which OpenStream then takes; a failure in either
        // leaves nothing to close.
        if (!NT_SUCCESS(device.IntersectDataRange(pin, range, sizeof(*range), &format,
                                                  sizeof(format), &returned)) ||
            !NT_SUCCESS(device.OpenStream(pin, &format, sizeof(format), &stream))) {
            return nullptr;
        }
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            if (!NT_SUCCESS(device.SetStreamState(stream, state))) {
                // The stream is already open here, so it is closed before reporting failure; the
                // caller gets no handle to do it with.
                device.CloseStream(stream);
                return nullptr;
            }
        }
        return stream;
    }
    return nullptr;
}

// Returns true only if pause, stop and close all succeeded.
bool StopAndClose(StreamClassDevice& device, HW_STREAM_OBJECT* stream) {
    bool ok = NT_SUCCESS(device.SetStreamState(stream, KSSTATE_PAUSE));
    // The call stands before "&& ok" so that it runs even after an earlier step failed; the close
    // below does the same.
    ok = NT_SUCCESS(device.SetStreamState(stream, KSSTATE_STOP)) && ok;
    return NT_SUCCESS(device.CloseStream(stream)) && ok;
}

// Sets one property to a manual value and passes on the device's status.
NTSTATUS SetControl(StreamClassDevice& device, const GUID& set, ULONG id, LONG value) {
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property = {set, id, KSPROPERTY_TYPE_SET};
    request.Value = value;
    request.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    ULONG returned = 0;
    // The same structure serves as the property request and as its data, so both lengths are the
    // full size.
    return device.SetDeviceProperty(&request, sizeof(request), &request, sizeof(request),
                                    &returned);
}

// Mean absolute difference per colour sample: 30 off in one channel of every pixel gives 10. The
// reference must be at least as large as a, and a must not be empty because its size is the
// divisor.
double PictureDistance(const sim::Picture& a, const sim::Picture& reference, bool flip,
                       bool mirror) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const std::uint8_t* p = a.Pixel(x, y);
            // Turns the reference, not a, so a test can show which orientation fits best by trying
            // each.
            const std::uint8_t* q =
                reference.Pixel(mirror ? a.width - 1 - x : x, flip ? a.height - 1 - y : y);
            for (int c = 0; c < 3; ++c) {
                // The bytes are promoted to int before subtracting, so a negative difference does
                // not wrap.
                sum += std::abs(p[c] - q[c]);
            }
        }
    }
    return sum / (3.0 * a.width * a.height);
}

}  // namespace testing_support

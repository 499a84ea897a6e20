// Frames read from a running pin as a client reads them, and the pictures they should show: the
// driver's output of every format brought to video-level YCbCr planes, and the moving test scene
// as the simulated camera renders it for a frame, so that a test can measure how close they are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/files/frame_files.h"
#include "platform/ks/stream_class_device.h"
#include "sim/picture.h"

namespace sim {
enum class ImageSource;
}

namespace testing_support {

struct StreamFrame {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<std::uint8_t> data;  // the bytes the driver returned
    LONGLONG pictureNumber = 0;
    LONGLONG dropCount = 0;
};

// One read request of `bufferBytes`, waited for.
StreamFrame ReadStreamFrame(StreamClassDevice& device, HW_STREAM_OBJECT* stream,
                            size_t bufferBytes);

// A buffer that holds any frame of the format at that size ("TJPG": the largest frame the raw
// frame can make plus the tables the driver inserts).
size_t FrameBufferBytes(frame_files::Format format, int width, int height);

// Video-level YCbCr: luma at full size, chroma averaged over each 2x2 block, so that every
// format compares alike.
struct VideoPlanes {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, cb, cr;
};

// From a picture whose three samples are video-level Y, Cb and Cr.
VideoPlanes PlanesOfYcbcr(const sim::Picture& ycc);
// From a frame as the driver returns it: planar I420, packed YUY2, bottom-up RGB, or a complete
// "TJPG" stream decoded to its planes by libjpeg-turbo (its own size, which may differ). Nullopt
// when the frame is too short or does not decode.
std::optional<VideoPlanes> PlanesOfFrame(frame_files::Format format, int width, int height,
                                         const std::vector<std::uint8_t>& frame);

// The moving scene's frame n as a decoded frame of width x height shows it: upright, at video
// levels, 288-row frames stretched from 240 captured rows by the bridge's scaler, and the video
// decoder's 480-row frames its even field with the driver's line doubling.
sim::Picture UprightScene(sim::ImageSource source, std::uint64_t n, int width, int height);
// The same frame as the camera codes it (what "TJPG" carries): as the source sees it (upside
// down, mirrored or one field), not turned back.
sim::Picture CodedScene(sim::ImageSource source, std::uint64_t n, int width, int height);

// Peak signal-to-noise ratio in dB; 0 when the sizes differ, 99 when equal.
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// The worst of the three planes' PSNR.
double WorstPsnr(const VideoPlanes& a, const VideoPlanes& b);
// How far a decoded picture is from a reference, as the mean absolute difference of its samples;
// `flip` and `mirror` read the reference turned.
double PictureDistance(const sim::Picture& a, const sim::Picture& reference, bool flip,
                       bool mirror);
double Mean(const std::vector<std::uint8_t>& samples);

}  // namespace testing_support

namespace testing_support {

// Opens a pin with its own format of that subtype and size (found among its ranges, then
// intersected) and runs it through acquire and pause; null when any step fails.
HW_STREAM_OBJECT* OpenRunningPin(StreamClassDevice& device, ULONG pin, const GUID& subtype,
                                 LONG width, LONG height);
// Pause, then stop, then close; false when a step fails.
bool StopAndClose(StreamClassDevice& device, HW_STREAM_OBJECT* stream);
// Sets a control the way an application does: the proc amp and custom control layout.
NTSTATUS SetControl(StreamClassDevice& device, const GUID& set, ULONG id, LONG value);

}  // namespace testing_support

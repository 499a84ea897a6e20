// One stream run, shared by the commands that stream: a camera brought up, its capture pin run
// through the stream class, controls set while it runs, frames read and written to files, and a
// summary of what the bus and the driver did.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "app/cli/json_output.h"
#include "app/files/frame_files.h"

struct SensorChoice;

namespace stream_run {

struct Request {
    const SensorChoice* sensor = nullptr;
    std::string usbDevice;  // a camera on the USB bus ("usb:" selector), else simulated
    std::string replay;     // a capture played back ("replay:" selector)
    std::string recordUsb;  // a usbmon capture of the run's traffic
    frame_files::Format format = frame_files::Format::kI420;
    int width = 320;
    int height = 240;
    unsigned count = 30;
    std::string output;                 // '#' stands for the frame number
    std::string outputFormat;           // empty: from the output's ending
    std::vector<std::string> controls;  // NAME=VALUE
    std::string source;
    int quality = -1;
    bool realtime = false;
    bool progress = false;   // a progress line on stderr
    bool persistent = true;  // settings from and to the registry file
    bool asSent = false;     // "TJPG" files keep the camera's orientation
    // Set (by a signal handler) to stop after the frame being written, as if the count were met.
    const volatile std::sig_atomic_t* stop = nullptr;
};

struct Summary {
    // The image source: the one asked for, or what the driver detected on a USB camera or in a
    // replayed capture (where the name given is only a stand-in).
    const SensorChoice* sensor = nullptr;
    unsigned delivered = 0;  // frames read with bytes
    unsigned empty = 0;      // frames the driver returned with no bytes
    unsigned long long dropped = 0;
    unsigned long long busFrames = 0;
    double busSeconds = 0;
    double cpuMillisecondsPerFrame = 0;  // camera class and driver, per frame read
    unsigned alternateSetting = 0;
    unsigned rawFrameLength = 0;
    std::vector<std::string> files;
    int pictureHeight = 0;  // rows of a "TJPG" frame's picture (240 for the video decoder's fields)
    bool stopped = false;   // ended by Request::stop before the count was met
};

// stream.y4m, stream.mjpeg or frame-#.png.
std::string DefaultOutput(frame_files::Format format);

// 0, or 1 (a failure) or 2 (a request that cannot be carried out) with a message.
int Run(const Request& request, Summary* summary, std::string* error);

// Whether the frames were fields of half the picture's rows (the video decoder's "TJPG").
bool IsField(const Request& request, const Summary& summary);
double BusFps(const Summary& summary);
std::string SummaryText(const Request& request, const Summary& summary);
json_output::Json SummaryJson(const Request& request, const Summary& summary);

}  // namespace stream_run

// The camera behind `pccam serve`: its capture pin running in "TJPG" on a thread of its own, each
// frame turned upright (unless asked to keep it as sent) and handed to a FrameHub; controls set
// and read through property requests, size changes made by the capture thread on request, and
// the figures of the running stream. Usable without any HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/camera/control_catalog.h"
#include "app/files/jpeg_orientation.h"
#include "app/live_view/frame_hub.h"
#include "app/live_view/http_guard.h"

class LiveCamera {
  public:
    struct Figures {
        int width = 0, height = 0;
        int pictureHeight = 0;  // rows the frames carry: 240 for the video decoder's 640x480 fields
        std::uint64_t frames = 0, empty = 0, dropped = 0, frameBytes = 0;
        double busFps = 0, wallFps = 0;
        std::string lastError;
    };

    // `asSent`: publish the camera's bytes unturned.
    LiveCamera(const SensorChoice& sensor, FrameHub* hub, bool asSent);
    // A camera on the USB bus, by the selector written after "usb:", instead of the simulated
    // one; before Start.
    void UseUsbDevice(const std::string& selector) { usbDevice_ = selector; }
    // A capture played back ("replay:" selector), and a file the traffic is recorded into.
    void UseReplay(const std::string& selector) { replay_ = selector; }
    void RecordUsb(const std::string& path) { recordUsb_ = path; }
    ~LiveCamera();
    LiveCamera(const LiveCamera&) = delete;
    LiveCamera& operator=(const LiveCamera&) = delete;

    // Brings up the camera, runs the pin at the size and starts the capture thread.
    bool Start(const std::string& source, int width, int height, std::string* error);
    // Stops capturing; the stream stop has the driver save its settings.
    bool Stop(std::string* error);

    // The "TJPG" sizes the capture pin offers, as WxH.
    const std::vector<std::string>& Sizes() const { return sizes_; }
    const char* SensorName() const;
    Figures Current() const;

    std::vector<controls::Control> Controls();
    // The named choices of a control with names for values; empty for one of numbers.
    std::vector<controls::MenuItem> Menu(const controls::Control& control);
    std::optional<LONG> Quality();
    // Sets every assignment, checked beforehand; false with a message when the driver refuses.
    bool Set(const std::vector<http_guard::Assignment>& assignments, std::string* error);

    // Has the capture thread reopen the pin at another size and waits for it. A request the
    // thread has not taken within `patience` is withdrawn (it never happens later); one it has
    // taken is waited for. When the new size fails, the old one is reopened; a failure of that
    // too is reported.
    bool Resize(int width, int height, std::string* error,
                std::chrono::milliseconds patience = std::chrono::seconds(10));

  private:
    struct ResizeRequest {
        std::uint64_t ticket;
        int width, height;
    };

    std::vector<std::string> OfferedSizes() const;
    bool OpenAt(int width, int height, std::string* error);
    void ResizeIfAsked();
    void Capture();
    void PauseAfterTimeout();
    void Count(size_t bytes, int pictureHeight, std::chrono::steady_clock::time_point now);
    void NoteError(const std::string& error);

    const SensorChoice* sensor_;  // as given, then as the driver detected it
    std::string usbDevice_;       // a camera on the USB bus ("usb:" selector), else simulated
    std::string replay_;
    std::string recordUsb_;
    FrameHub* hub_;
    const bool asSent_;
    jpeg_orientation::Turn turn_;  // set before the capture thread starts
    CameraSession session_;
    std::vector<std::string> sizes_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Property requests and pin or state changes, one at a time. Only the capture thread changes
    // the pin and its state (Start and Stop aside, when it is not running).
    std::mutex cameraMutex_;

    mutable std::mutex figuresMutex_;
    Figures figures_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> busSamples_;  // bus ms, bus frames
    std::deque<std::chrono::steady_clock::time_point> wallSamples_;

    std::mutex resizeMutex_;
    std::condition_variable resized_;
    std::uint64_t resizeTickets_ = 0;
    std::optional<ResizeRequest> resizeWaiting_;  // asked, not yet taken by the capture thread
    std::uint64_t resizeTaken_ = 0, resizeDone_ = 0;
    std::string resizeError_;
};

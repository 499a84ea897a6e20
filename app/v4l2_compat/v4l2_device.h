// One camera as a V4L2 video capture device: the ioctls a capture application makes, answered
// through the camera session (stream-class requests to the driver), its controls, and the
// buffer queue the capture thread fills from the driver's frame reads.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/v4l2_compat/capture_queue.h"
#include "app/v4l2_compat/control_map.h"
#include "app/v4l2_compat/format_map.h"
#include "app/v4l2_compat/ready_signal.h"

namespace v4l2_compat {

// One open of the device (what dup'ed descriptors share): the ready signal whose client end is
// the descriptor the program holds, and its priority.
struct OpenFile {
    ReadySignal signal;
    bool detached = false;  // its last descriptor closed while a call of it still ran
    std::uint32_t priority = V4L2_PRIORITY_DEFAULT;
    int descriptors = 0;  // kept by the descriptor table
    // Control events: the ids subscribed to (with their flags) and the events waiting.
    std::map<std::uint32_t, std::uint32_t> subscriptions;
    std::deque<v4l2_event> events;
    std::uint32_t eventSequence = 0;
};

class V4l2Device {
  public:
    // Which camera: the text of --device ("sim:KIND", "usb:...", "replay:..."), whether bus
    // time runs at the camera's real pace, the usbmon capture to record into (none if empty), the
    // picture the simulated camera sees (its test scene if empty) and the controls set once it is
    // up ("NAME=VALUE", as `pccam stream --set` takes them).
    struct Choice {
        std::string device = "sim:ov7620";
        bool realtime = false;
        std::string recordUsb;
        std::string source;
        std::vector<std::string> controls;
    };
    // Never destroyed (the layer keeps it in static storage for the process's whole life).
    explicit V4l2Device(Choice choice) : choice_(std::move(choice)) {}

    // Brings the camera up on the first open; false with errno set.
    bool Attach(OpenFile* file, std::string* error);
    // The open is gone (its last descriptor closed): its buffers and stream go with it.
    void Detach(OpenFile* file);
    // Stops a stream still running as the program exits and finishes a recording. Registered to
    // run at exit once the camera is up, so before the destructors of everything the camera made.
    void Shutdown();

    // 0, or a negative errno.
    int Ioctl(OpenFile* file, unsigned long request, void* argument, bool nonBlocking);
    long Read(OpenFile* file, void* data, size_t size, bool nonBlocking);
    // The memfd and offset a client's mapping of a buffer is served from.
    int MapTarget(std::uint64_t offset, size_t length, int* memfd);
    // Whether an event waits for the open (what poll and select report as an exception).
    bool EventPending(OpenFile* file);
    // Whether the open's queue is in its error state (what poll reports as POLLERR).
    bool QueueFailed(OpenFile* file);

  private:
    static constexpr std::uint32_t kReadBuffers = 2;

    // What the camera offers, learnt once it is up: the decoder's standards, the controls.
    void LearnStandards();
    void LoadControls();
    // Sets the chosen controls and keeps them to set again at each stream's start; false with a
    // message when the camera has no such control or refuses the value.
    bool SetChosenControls(std::string* error);

    // Each ioctl family is answered in a file of its own: formats and sizes (v4l2_formats),
    // controls and events (v4l2_controls), inputs and standards (v4l2_inputs), buffers,
    // streaming and read (v4l2_streaming).
    int Dispatch(OpenFile* file, unsigned long request, void* argument, bool nonBlocking);
    int QueryCap(v4l2_capability* cap);
    int EnumFormat(v4l2_fmtdesc* desc);
    int GetFormat(v4l2_format* format);
    int TryFormat(v4l2_format* format, pin_format::Format* chosen);
    int SetFormat(OpenFile* file, v4l2_format* format);
    int EnumFrameSizes(v4l2_frmsizeenum* sizes);
    int EnumFrameIntervals(v4l2_frmivalenum* intervals);
    int GetParm(v4l2_streamparm* parm);
    int SetParm(OpenFile* file, v4l2_streamparm* parm);
    int QueryControl(v4l2_queryctrl* query);
    int QueryExtControl(v4l2_query_ext_ctrl* query);
    int GetControl(v4l2_control* control);
    int SetControl(OpenFile* file, v4l2_control* control);
    int ExtControls(OpenFile* file, unsigned long request, v4l2_ext_controls* controls);
    int EnumInput(v4l2_input* input);
    int GetInput(int* index);
    int SetInput(OpenFile* file, int* index);
    int EnumStd(v4l2_standard* standard);
    int GetStd(v4l2_std_id* id);
    int SetStd(OpenFile* file, v4l2_std_id* id);
    int Subscribe(OpenFile* file, unsigned long request, v4l2_event_subscription* subscription);
    int DequeueEvent(OpenFile* file, v4l2_event* event, bool nonBlocking);
    // Tells the opens subscribed to the control (but the one that set it) its new value.
    void RememberSet(const controls::Entry* entry, LONG value);
    // Sets the values set through V4L2 again (after a stream's start loaded the stored ones).
    void SetAgain();
    void ControlChanged(const OpenFile* setter, const control_map::Control& control, LONG value);
    void QueueControlEvent(OpenFile* file, const control_map::Control& control, LONG value,
                           std::uint32_t changes);
    int Buffers(OpenFile* file, unsigned long request, void* argument, bool nonBlocking);

    // The priority check of the ioctls that change what other opens see.
    int CheckPriority(const OpenFile* file) const;
    std::uint32_t MaxPriority() const;
    // Whether another open owns the buffer queue.
    bool OwnedByOther(const OpenFile* file) const { return owner_ != nullptr && owner_ != file; }
    int StartStream(OpenFile* file);
    void StopStream();
    long Produce(std::uint8_t* out, size_t capacity, v4l2_queue::FrameMeta* meta);
    std::uint32_t SizeImage(pin_format::Format format, int width, int height);
    const control_map::Control* FindControl(std::uint32_t id) const;
    bool IsDecoder() const;
    // Writes why the camera failed to the program's standard error, the first time only.
    void Report(const std::string& message);
    std::uint32_t Inputs() const { return IsDecoder() ? 2 : 1; }

    Choice choice_;
    std::recursive_mutex mutex_;
    std::unique_ptr<CameraSession> session_;
    const SensorChoice* sensor_ = nullptr;
    std::vector<OpenFile*> files_;
    OpenFile* owner_ = nullptr;  // the open whose buffers the queue holds
    bool readMode_ = false;      // the queue serves read() calls
    pin_format::Format format_ = pin_format::Format::kYuy2;
    int width_ = 320;
    int height_ = 240;
    std::int64_t interval_ = 0;  // 100-ns units; 0 until the pin's default is known
    std::map<std::uint64_t, std::uint32_t> jpegBounds_;
    std::vector<control_map::Control> controls_;
    // Values set through V4L2, in the order set: a stream's start loads the stored settings, so
    // they are set again once it runs.
    std::vector<std::pair<const controls::Entry*, LONG>> setValues_;
    v4l2_std_id standardsSupported_ = 0;
    jpeg_orientation::Turn turn_;
    std::atomic<bool> reported_{false};
    v4l2_queue::CaptureQueue queue_;
    // The stream the capture thread reads (its thread alone touches these while streaming).
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> scratch_;
    bool firstFrame_ = true;
    LONGLONG firstPicture_ = 0;
    LONGLONG firstTime_ = 0;
    timespec streamStart_{};
    long long lastStamp_ = 0;  // nanoseconds on the monotonic clock
    pin_format::Format streamFormat_ = pin_format::Format::kYuy2;
    int streamWidth_ = 0;
    int streamHeight_ = 0;
    // read(): our own buffers, and the frame being handed out across reads (its buffer's index,
    // or -1, and how far it has been read).
    std::vector<std::uint8_t> readBuffer_;
    v4l2_buffer reading_{};
    bool haveReading_ = false;
    std::uint32_t readOffset_ = 0;
    // Opens waiting in a blocking DQEVENT.
    std::condition_variable_any eventQueued_;
};

}  // namespace v4l2_compat

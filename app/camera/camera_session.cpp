/*
 * Brings a camera up under the driver and streams one pin of it, backed by the simulated camera, a
 * USB device or a replayed capture. Open goes from the outside in: clock, registry, DriverEntry,
 * camera, optional recorder, then the stream class device that drives whichever of them is
 * outermost. After that OpenPin, SetState and ReadFrame work in this order and share stream_ and
 * state_, where a null stream_ means that no pin is open. Failures come back as text, and when a
 * replay is the cause, its own reason replaces the bare status.
 */
#include "app/camera/camera_session.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/cli/option_conventions.h"
#include "driver/driver_entry.h"
#include "frames/jpeg_table_data.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "platform/usb/libusb_camera_device.h"
#include "platform/usb/usb_capture_recorder.h"
#include "platform/usb/usb_capture_replay.h"

namespace {

// How long a read waits for a frame before the camera counts as stalled.
constexpr unsigned kFrameTimeoutMilliseconds = 5000;
// How long a session that holds the settings file waits for others that hold it: each holds it
// for one short stream start and stop.
constexpr unsigned kExclusiveWaitMilliseconds = 30000;

#ifndef PCCAM_VERSION
// A build that defines the version itself wins; the text is stored in each recording's
// description.
#define PCCAM_VERSION "unknown"
#endif

// The command line this process was started with, as a recording names it.
std::string CommandLine() {
    // The kernel gives the arguments one after another, each ended by a NUL byte. For example,
    // "/opt/bin/tool", "a b" and "" come out as: tool 'a b' ''. If the file can't be read, raw is
    // empty and so is the result.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    std::size_t at = 0;
    while (at < raw.size()) {
        std::size_t end = raw.find('\0', at);
        // A last argument without its NUL runs to the end of the data; at then moves past
        // raw.size() and the loop ends.
        end = end == std::string::npos ? raw.size() : end;
        std::string argument = raw.substr(at, end - at);
        if (at == 0) {
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare program name is
            // kept whole.
            argument = argument.substr(argument.rfind('/') + 1);  // the program's own name
        }
        const bool quote =
            argument.empty() || argument.find_first_of(" \t'\"") != std::string::npos;
        line += (line.empty() ? "" : " ") + (quote ? "'" + argument + "'" : argument);
        at = end + 1;
    }
    return line;
}

}  // namespace

// Statuses without a case below still show their code, as "status 0x" and eight hex digits.
std::string StatusText(NTSTATUS status) {
    const char* name = nullptr;
    switch (status) {
        case STATUS_SUCCESS:
            name = "success";
            break;
        case STATUS_UNSUCCESSFUL:
            name = "the device did not answer";
            break;
        case STATUS_INSUFFICIENT_RESOURCES:
            name = "not enough memory or USB bandwidth";
            break;
        case STATUS_INVALID_PARAMETER:
            name = "invalid parameter";
            break;
        case STATUS_INVALID_DEVICE_STATE:
            name = "not allowed in the stream's state";
            break;
        case STATUS_DEVICE_NOT_CONNECTED:
            name = "device not connected";
            break;
        case STATUS_CANCELLED:
            name = "cancelled";
            break;
        case STATUS_NOT_SUPPORTED:
            name = "not supported";
            break;
        case STATUS_NOT_FOUND:
            name = "not found";
            break;
        case STATUS_NO_MATCH:
            name = "no matching format";
            break;
        case STATUS_IO_TIMEOUT:
            // The 5 s repeats kFrameTimeoutMilliseconds by hand, so the two have to be changed
            // together.
            name = "no frame came within 5 s";
            break;
        default:
            break;
    }
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
    return name != nullptr ? std::string(name) + " (" + code + ")" : std::string("status ") + code;
}

// Takes the layers down in the reverse of the order Open built them: device_ was created on the
// recorder or the camera, and the recorder on the camera, so each goes before what it points to.
// The pin closes and the recording is described first, because both still need device_. It also
// cleans up after an Open that failed halfway, when some of the members are null.
CameraSession::~CameraSession() {
    ClosePin();
    DescribeRecording();  // a command that ended early still leaves a recording that replays
    device_.reset();
    recorder_.reset();
    usb_.reset();
    if (persistent_) {
        std::string ignored;
        registry::Flush(&ignored);  // a failure has been reported through the registry's messages
        registry::ReleaseFile();
    }
}

// The registry has to be settled before DriverEntry and the device, since the driver loads its
// settings from there. A false return leaves whatever was already built in the members, for the
// destructor to release.
bool CameraSession::Open(const SensorChoice& sensor, const Settings& settings, std::string* error) {
    kclock::SetVirtual(!settings.realtime);
    persistent_ = settings.persistent;
    // The capture is opened ahead of the registry because its contents decide which registry the
    // session uses.
    std::unique_ptr<UsbCaptureReplay> replay;
    if (!settings.replay.empty()) {
        replay = UsbCaptureReplay::Open(settings.replay, settings.realtime, error);
        if (replay == nullptr) {
            return false;
        }
        // A recording of ours replays on the settings it was made with, in memory: the settings
        // file here is neither read nor written.
        replayCarriesSettings_ = replay->Recording().present;
        // Clearing persistent_ also keeps the destructor from flushing and releasing a settings
        // file this session never opened.
        persistent_ = persistent_ && !replayCarriesSettings_;
    }
    if (replayCarriesSettings_) {
        registry::UseMemoryOnly();
        if (!registry::ImportText(replay->Recording().settings, error)) {
            *error = settings.replay + ": the recorded settings are damaged: " + *error;
            return false;
        }
    } else if (persistent_) {
        const bool loaded = settings.exclusive
                                ? registry::UseFileExclusively(registry::DefaultFilePath(),
                                                               kExclusiveWaitMilliseconds, error)
                                : registry::UseFile(registry::DefaultFilePath(), error);
        if (!loaded) {
            return false;
        }
    } else {
        registry::UseMemoryOnly();
    }
    if (!NT_SUCCESS(DriverEntry(nullptr, nullptr))) {
        *error = "the driver did not load";
        return false;
    }
    // Borrowed pointer to the outermost layer so far; the owner is usb_, camera_ or, once
    // recording starts, recorder_.
    UsbCameraDevice* usb = nullptr;
    unsigned cameraNumber = 0;  // the simulated camera's settings are the first camera's
    if (const std::string& named = settings.usbDevice; !named.empty()) {
        // Real hardware: its waits are real and its bus runs in wall time.
        kclock::SetVirtual(false);
        UsbDeviceSelector selector;
        if (!ParseUsbDeviceSelector(named, &selector, error)) {
            return false;
        }
        std::unique_ptr<LibusbCameraDevice> opened = LibusbCameraDevice::Open(selector, error);
        if (opened == nullptr) {
            return false;
        }
        // The number is looked up by the device's instance ID, and it selects the driver key that
        // holds this camera's settings.
        cameraNumber = registry::CameraNumberForDevice(opened->InstanceId());
        usb_ = std::move(opened);
        usb = usb_.get();
    } else if (replay != nullptr) {
        // The imported settings lie under the key of the camera that was recorded, so the driver
        // must run with that same number to find them. A capture without such a description stays
        // on number 0.
        if (replayCarriesSettings_) {
            cameraNumber = replay->Recording().cameraNumber;
        }
        // The plain pointer has to be taken before the move, which leaves replay null. It gives
        // access to the replay's own methods, while usb_ keeps ownership.
        replay_ = replay.get();
        usb_ = std::move(replay);
        usb = usb_.get();
    } else {
        camera_ =
            std::make_unique<sim::SimulatedCamera>(sensor.source, sensor.kind == SensorKindSaa7111);
        camera_->SetRealtime(settings.realtime);
        // Nothing reads its transfer log unless it asks (`regs`): a session may last for hours.
        camera_->LogTransfers(false);
        usb = camera_.get();
    }
    if (!settings.recordUsb.empty()) {
        UsbCaptureRecorder::Place place;
        if (!settings.usbDevice.empty()) {
            // The capture names the device where it sits on the bus.
            UsbDeviceSelector selector;
            UsbDeviceInfo info;
            // Failing to find the device here is not an error: it is already open, and the capture
            // merely keeps the default place.
            std::string ignored;
            if (ParseUsbDeviceSelector(settings.usbDevice, &selector, &ignored) &&
                FindUsbDevice(ListUsbDevices(&ignored), selector, &info)) {
                place.bus = static_cast<std::uint16_t>(info.bus);
                place.address = static_cast<std::uint8_t>(info.address);
            }
        } else if (replay_ != nullptr) {
            place.bus = static_cast<std::uint16_t>(replay_->Device().bus);
            place.address = static_cast<std::uint8_t>(replay_->Device().address);
        }
        recorder_ = UsbCaptureRecorder::Open(usb, settings.recordUsb, place, error);
        if (recorder_ == nullptr) {
            *error = "--record-usb: " + *error;
            return false;
        }
        // From here on the driver talks to the recorder, which stands in front of the real,
        // replayed or simulated camera.
        usb = recorder_.get();
        // What the driver is about to load: the recording carries it, so that a replay loads the
        // same wherever it runs.
        recording_.present = true;
        recording_.version = PCCAM_VERSION;
        recording_.command = CommandLine();
        recording_.cameraNumber = cameraNumber;
        recording_.settings = registry::ExportKeyText(
            registry::DriverKeyPathForCamera(registry::DriverKeyInstanceName(cameraNumber)));
    }
    device_ = StreamClassDevice::Create(usb, cameraNumber);
    if (device_ == nullptr) {
        *error = "the camera class could not take the device";
        return false;
    }
    const NTSTATUS status = device_->Initialize();
    if (!NT_SUCCESS(status)) {
        *error = "the device did not initialize: " + StatusText(status);
        Explain(error);
        return false;
    }
    // Only the simulated camera is built with the sensor the caller chose, so only there is a
    // different detection an error. A USB camera or a capture may hold any sensor.
    if (camera_ != nullptr && Context()->sensorInfo->kind != static_cast<ULONG>(sensor.kind)) {
        *error = std::string("the driver did not detect the ") + sensor.name + " sensor";
        return false;
    }
    return true;
}

// Starts from the replay's own reason and, when the driver's requests diverged from the capture,
// adds what has to match for a replay to work. The hint depends on whether the settings came with
// the recording.
std::string CameraSession::DeviceFailure() const {
    if (replay_ == nullptr) {
        return {};
    }
    std::string failure = replay_->Failure();
    if (replay_->Diverged() && replayCarriesSettings_) {
        // The settings came with the recording: only what the command asked can differ.
        const usb_capture::Recording& recording = replay_->Recording();
        failure += " (a replay needs the recording's format and size";
        // The format is filled in when a pin is first opened, so a recording made without opening
        // one has none to name.
        if (!recording.format.empty()) {
            failure += ": it was made with " + recording.format + " at " + recording.size;
        }
        failure += ", by `" + recording.command + "`)";
    } else if (replay_->Diverged()) {
        // The driver's requests follow the format, the size and the stored settings (a settings
        // file with nothing stored yet gives other writes than one holding the same values).
        failure += " (a replay needs the recording's format, size and stored settings; ";
        failure += persistent_ ? "the settings file here is " + registry::DefaultFilePath() +
                                     ", PCCAM_REGISTRY picks another)"
                               : std::string("here none are stored)");
    }
    return failure;
}

void CameraSession::Explain(std::string* error) const {
    // With no replay reason the message stays as it is, which is why callers write their own text
    // before calling this.
    if (const std::string failure = DeviceFailure(); !failure.empty()) {
        *error = failure;
    }
}

// Runs after the first pin opens, at FinishRecording and in the destructor. Since the earliest
// description is the one kept, recording_ must hold the format and size before the first of these
// calls.
void CameraSession::DescribeRecording() {
    if (recorder_ == nullptr) {
        return;
    }
    // If Open failed before device_ existed there is no context to ask, and the image source stays
    // empty.
    if (const SensorChoice* detected = DetectedSensor(); detected != nullptr) {
        recording_.imageSource = detected->name;
    }
    recorder_->Describe(recording_);  // the first description is the one kept
}

// Succeeds when nothing is being recorded. The description has to be written before Finish ends
// the file; the destructor's later ClosePin finds no stream and returns at once.
bool CameraSession::FinishRecording(std::string* error) {
    ClosePin();  // the pin's last requests belong in the recording
    DescribeRecording();
    return recorder_ == nullptr || recorder_->Finish(error);
}

const SensorChoice* CameraSession::DetectedSensor() const {
    const DeviceContext* context = Context();
    return context != nullptr && context->sensorInfo != nullptr
               ? FindSensorByKind(context->sensorInfo->kind)
               : nullptr;
}

DeviceContext* CameraSession::Context() const {
    return device_ ? static_cast<DeviceContext*>(device_->DeviceContext()) : nullptr;
}

// Closes the pin that was open before it looks for the new format, so a failed call leaves no pin
// open, not the old one. The range found for the subtype and size is intersected to get a complete
// format, and the stream is opened with that.
bool CameraSession::OpenPin(ULONG pin, frame_files::Format format, int width, int height,
                            std::string* error) {
    ClosePin();
    const KS_DATARANGE_VIDEO* range =
        device_->FindVideoRange(pin, SubtypeOf(format), width, height);
    if (range != nullptr) {
        KS_DATAFORMAT_VIDEOINFOHEADER chosen{};
        ULONG returned = 0;
        NTSTATUS status = device_->IntersectDataRange(pin, range, sizeof(*range), &chosen,
                                                      sizeof(chosen), &returned);
        if (NT_SUCCESS(status)) {
            status = device_->OpenStream(pin, &chosen, sizeof(chosen), &stream_);
        }
        if (!NT_SUCCESS(status)) {
            *error = "the pin did not open: " + StatusText(status);
            Explain(error);
            // The other methods take a non-null stream_ for an open pin, so nothing may remain in
            // it after a failure.
            stream_ = nullptr;
            return false;
        }
        state_ = KSSTATE_STOP;
        // Only the first pin opened is described; later pins leave the recording's format and size
        // alone.
        if (recording_.format.empty()) {
            recording_.format = frame_files::FormatName(format);
            recording_.size = std::to_string(width) + "x" + std::to_string(height);
            DescribeRecording();
        }
        frameBufferSize_ = chosen.VideoInfoHeader.bmiHeader.biSizeImage;
        const LONGLONG interval = chosen.VideoInfoHeader.AvgTimePerFrame;
        // The interval is in 100-ns units, and adding half of it rounds to the nearest rate. For
        // 333667 this is 10166833 / 333667 = 30, where plain division would cut 29.97 down to 29.
        nominalFps_ = interval > 0 ? static_cast<int>((10000000 + interval / 2) / interval) : 30;
        // An interval longer than two seconds rounds to 0: for 30000000 it is 25000000 / 30000000.
        // The rate is kept at 1 or more.
        if (nominalFps_ < 1) {
            nominalFps_ = 1;
        }
        return true;
    }
    *error = std::string("the camera offers no ") + frame_files::FormatName(format) + " at " +
             std::to_string(width) + "x" + std::to_string(height);
    return false;
}

// Moves one state at a time, so going from stop to run makes three requests: acquire, pause, run.
// state_ advances only after a step succeeds, so after a failure it names the last state reached.
// With no pin open it returns false and writes no message.
bool CameraSession::SetState(KSSTATE target, std::string* error) {
    while (stream_ != nullptr && state_ != target) {
        const KSSTATE next = static_cast<KSSTATE>(target > state_ ? state_ + 1 : state_ - 1);
        const NTSTATUS status = device_->SetStreamState(stream_, next);
        if (!NT_SUCCESS(status)) {
            // Indexed by the KSSTATE value, so the order must stay stop 0, acquire 1, pause 2, run
            // 3.
            static const char* const kNames[] = {"stop", "acquire", "pause", "run"};
            *error =
                std::string("the stream did not go to ") + kNames[next] + ": " + StatusText(status);
            Explain(error);
            return false;
        }
        state_ = next;
        // A "TJPG" frame can be as long as the raw frame, plus the tables the driver inserts.
        if (next == KSSTATE_ACQUIRE && Context()->compression == FOURCC_TJPG) {
            // Replaces the size OpenPin took from the format, so callers should ask
            // FrameBufferSize again once the stream has reached acquire.
            frameBufferSize_ = RawFrameLength() + kInsertedTableBytes;
        }
    }
    return stream_ != nullptr;
}

// Gives 0 when no pin is open or the camera has no record of the stream.
ULONG CameraSession::RawFrameLength() const {
    const usbcamd::StreamRecord* record =
        stream_ != nullptr ? device_->Camera()->FindStream(stream_) : nullptr;
    return record != nullptr ? record->rawFrameLength : 0;
}

void CameraSession::ClosePin() {
    if (stream_ == nullptr) {
        return;
    }
    std::string ignored;
    // The stream is closed even if a step down fails, so the result is dropped.
    SetState(KSSTATE_STOP, &ignored);
    device_->CloseStream(stream_);
    stream_ = nullptr;
    state_ = KSSTATE_STOP;
}

NTSTATUS CameraSession::ReadFrame(std::vector<std::uint8_t>* frame, FrameInfo* info,
                                  const std::function<void()>& pause) {
    // A read is submitted only in the run state; otherwise the frame is emptied and *info is left
    // untouched.
    if (stream_ == nullptr || state_ != KSSTATE_RUN) {
        frame->clear();
        return STATUS_INVALID_DEVICE_STATE;
    }
    frame->resize(frameBufferSize_);
    // The read writes straight into the vector's memory, so the vector must not be resized until
    // the read has ended.
    FrameRead read(frame->data(), static_cast<ULONG>(frame->size()));
    device_->SubmitRead(stream_, read);
    NTSTATUS status = STATUS_SUCCESS;
    if (read.WaitFor(kFrameTimeoutMilliseconds)) {
        status = read.Status();
    } else {
        // A camera that sends no frame: stopping the stream cancels the read.
        if (pause) {
            // The callback has to take the stream out of run, or the Wait below has nothing to end
            // it.
            pause();
        } else {
            std::string ignored;
            SetState(KSSTATE_PAUSE, &ignored);
        }
        // The read object is local and points into the caller's buffer, so the function can't
        // return before the driver is done with both. A frame that arrives during this wait is
        // still reported as a timeout and dropped.
        read.Wait();
        status = STATUS_IO_TIMEOUT;
    }
    // A failed read hands back an empty frame, never a partly filled one.
    frame->resize(NT_SUCCESS(status) ? read.BytesUsed() : 0);
    if (info != nullptr) {
        *info = {read.PresentationTime(), read.Duration(), read.PictureNumber(), read.DropCount()};
    }
    return status;
}

/*
 * Runs the driver against a simulated camera while a recorder sitting between the two writes their
 * USB traffic to a capture file. The recorder is opened and described first, then a harness built
 * on it opens a pin, reads the requested frames one after another and stops the stream. Finish
 * comes last and decides the result; a failure before it returns false early.
 */
#include "support/usb_recording.h"

#include "app/camera/pin_format.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/usb/usb_capture_recorder.h"
#include "support/driver_harness.h"
#include "support/stream_frames.h"

namespace testing_support {

bool RecordStream(const std::string& path, sim::ImageSource source, frame_files::Format format,
                  int width, int height, int frames, std::string* error,
                  const std::function<UsbCameraDevice*(UsbCameraDevice*)>& wrap,
                  usb_capture::FileFormat fileFormat) {
    kclock::ScopedVirtualClock clock;
    registry::UseMemoryOnly();
    sim::SimulatedCamera camera(source, source == sim::ImageSource::kSaa7111);
    // The pointer is held raw and not deleted here, so whatever `wrap` returns must outlive the
    // recorder.
    UsbCameraDevice* recorded = wrap ? wrap(&camera) : &camera;
    std::unique_ptr<UsbCaptureRecorder> recorder =
        UsbCaptureRecorder::Open(recorded, path, UsbCaptureRecorder::Place{}, fileFormat, error);
    if (recorder == nullptr) {
        return false;
    }
    usb_capture::Recording recording;
    recording.present = true;
    recording.version = "test";
    recording.command = "RecordStream";
    recording.format = pin_format::FormatName(format);
    recording.size = std::to_string(width) + "x" + std::to_string(height);
    recorder->Describe(recording);
    {
        // The harness lives in its own block so that it is destroyed before Finish, while the
        // recorder it uses still exists.
        DriverHarness harness(recorder.get());
        HW_STREAM_OBJECT* stream =
            OpenRunningPin(harness.Device(), 0, pin_format::SubtypeOf(format), width, height);
        if (stream == nullptr) {
            *error = "the pin did not run";
            return false;
        }
        // With `frames` at 0 the pin is still opened and stopped.
        for (int i = 0; i < frames; ++i) {
            const StreamFrame frame =
                ReadStreamFrame(harness.Device(), stream, FrameBufferBytes(format, width, height));
            if (!NT_SUCCESS(frame.status)) {
                *error = "frame " + std::to_string(i) + " did not arrive";
                return false;
            }
        }
        if (!StopAndClose(harness.Device(), stream)) {
            *error = "the stream did not stop";
            return false;
        }
    }
    return recorder->Finish(error);
}

}  // namespace testing_support

/*
 * Runs one camera session and feeds its pictures to a FrameHub from a thread of its own. Start
 * opens the session and the pin before that thread exists; from then on Capture loops: take a
 * waiting resize, read a frame, count it, turn it, publish it. Control requests come from other
 * threads under cameraMutex_, size requests are handed over by ticket under resizeMutex_, and the
 * figures are copied out under figuresMutex_. Where locks nest, figuresMutex_ is taken last, and
 * it must stay so to avoid a deadlock.
 */
#include "app/live_view/live_camera.h"

#include "app/camera/driver_session.h"
#include "app/cli/option_conventions.h"
#include "app/files/frame_header.h"
#include "platform/ks/ks_guids.h"

namespace {

using Clock = std::chrono::steady_clock;

// The window over which the live frame rates are taken.
constexpr std::uint64_t kRateWindowMs = 2000;
// How long the capture thread waits before running a stream that failed again.
constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

// Keeps the address of the sensor, not a copy, so the caller's object must outlive this one. The
// turn chosen here is provisional: Start replaces it when the driver detects a sensor.
LiveCamera::LiveCamera(const SensorChoice& sensor, FrameHub* hub, bool asSent)
    : sensor_(&sensor),
      hub_(hub),
      asSent_(asSent),
      turn_(asSent ? jpeg_orientation::Turn{} : jpeg_orientation::TurnFor(sensor.kind)) {}

// Joins the capture thread before the members it uses go away; destroying a std::thread that is
// still joinable would end the program. A Stop made earlier does no harm, as the join is then
// skipped.
LiveCamera::~LiveCamera() {
    std::string ignored;
    Stop(&ignored);
}

const char* LiveCamera::SensorName() const {
    return sensor_->name;
}

bool LiveCamera::Start(const std::string& source, int width, int height, std::string* error) {
    CameraSession::Settings settings;
    settings.realtime = true;  // viewers watch in wall time
    settings.usbDevice = usbDevice_;
    settings.replay = replay_;
    settings.recordUsb = recordUsb_;
    // The selectors and the recording path are read here, so the Use and Record setters have no
    // effect on a session already opened.
    if (!session_.Open(*sensor_, settings, error)) {
        return false;
    }
    // A USB camera or a capture is whatever the driver found: its pictures turn by that.
    if (const SensorChoice* detected = session_.DetectedSensor()) {
        sensor_ = detected;
        turn_ = asSent_ ? jpeg_orientation::Turn{} : jpeg_orientation::TurnFor(detected->kind);
    }
    if (session_.Camera() != nullptr) {
        session_.Camera()->SetRealtime(true);
    }
    if (!source.empty()) {
        if (session_.Camera() == nullptr) {
            *error = "--source feeds the simulated camera, not a USB device";
            return false;
        }
        if (!session_.Camera()->SetSource(source, error)) {
            return false;
        }
    }
    // Filled once, before the capture thread starts: Sizes() hands out a reference without a lock,
    // so the list must not change later.
    sizes_ = OfferedSizes();
    if (!OpenAt(width, height, error)) {
        return false;
    }
    // Started last, because Capture reads turn_ without a lock and needs a running pin.
    thread_ = std::thread([this] { Capture(); });
    return true;
}

bool LiveCamera::Stop(std::string* error) {
    // The order matters. The flag ends the loop, the join waits for the read in progress, and the
    // mutex is taken after that, since Capture itself needs cameraMutex_ to finish a resize or a
    // restart. The flag is not cleared again, so a stopped camera cannot capture a second time.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(cameraMutex_);
    return session_.Device() == nullptr || session_.SetState(KSSTATE_STOP, error);
}

LiveCamera::Figures LiveCamera::Current() const {
    std::lock_guard lock(figuresMutex_);
    return figures_;
}

// Dereferences the device, so it needs a session that Start has opened. It may wait while the
// capture thread reopens the pin.
std::vector<controls::Control> LiveCamera::Controls() {
    std::lock_guard lock(cameraMutex_);
    return controls::List(*session_.Device());
}

std::vector<controls::MenuItem> LiveCamera::Menu(const controls::Control& control) {
    std::lock_guard lock(cameraMutex_);
    return controls::Menu(*session_.Device(), control);
}

std::optional<LONG> LiveCamera::Quality() {
    std::lock_guard lock(cameraMutex_);
    // Tries the two names in order; one that is not in the catalog, or whose read fails, falls
    // through to the next.
    for (const char* name : {"quality", "stream_quality"}) {
        const controls::Entry* entry = controls::Find(name);
        LONG value = 0;
        if (entry != nullptr && NT_SUCCESS(controls::Get(*session_.Device(), *entry, &value))) {
            return value;
        }
    }
    return std::nullopt;
}

bool LiveCamera::Set(const std::vector<http_guard::Assignment>& assignments, std::string* error) {
    std::lock_guard lock(cameraMutex_);
    // Applies the values in order and stops at the first refusal; those set before it stay set.
    for (const http_guard::Assignment& a : assignments) {
        const NTSTATUS status = controls::Set(*session_.Device(), *a.control->entry, a.value);
        if (!NT_SUCCESS(status)) {
            *error = std::string("the driver refused ") + a.control->entry->name + "=" +
                     std::to_string(a.value) + ": " + StatusText(status);
            return false;
        }
    }
    return true;
}

bool LiveCamera::Resize(int width, int height, std::string* error,
                        std::chrono::milliseconds patience) {
    // Tickets tell callers apart. If request 1 is replaced by request 2 before it is taken, taking
    // 2 also ends the first wait of 1, which then waits for 2 to finish and reports that another
    // size was asked for.
    std::unique_lock lock(resizeMutex_);
    const std::uint64_t ticket = ++resizeTickets_;
    // A request not yet taken is replaced: only the newest size is wanted.
    resizeWaiting_ = ResizeRequest{ticket, width, height};
    const auto taken = [&] { return resizeTaken_ >= ticket || stopping_; };
    if (!resized_.wait_for(lock, patience, taken)) {
        // Withdraws just this caller's own request; a newer one in its place belongs to another
        // caller and must stay.
        if (resizeWaiting_ && resizeWaiting_->ticket == ticket) {
            resizeWaiting_.reset();
        }
        *error = "the stream did not change size in time; it stays " +
                 cli::SizeText(Current().width, Current().height);
        return false;
    }
    // Once taken, a pin change ends in bounded time (each step has its own timeouts).
    resized_.wait(lock, [&] { return resizeDone_ >= ticket || stopping_; });
    // The wait ended without the work being done, so stopping_ must have ended it.
    if (resizeDone_ < ticket) {
        *error = "the server is stopping";
        return false;
    }
    if (resizeTaken_ > ticket) {
        // A later request replaced this one before it was taken.
        *error = "another size was asked for in the meantime";
        return false;
    }
    if (!resizeError_.empty()) {
        *error = resizeError_;
        return false;
    }
    return true;
}

std::vector<std::string> LiveCamera::OfferedSizes() const {
    std::vector<std::string> sizes;
    const HW_STREAM_INFORMATION* info = session_.Device()->StreamInfo(0);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
        // SubFormat lies in the part common to the data ranges, so it is tested before the video
        // header behind it is read.
        const auto* range =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (range->DataRange.SubFormat == MEDIASUBTYPE_TJPG) {
            sizes.push_back(cli::SizeText(range->VideoInfoHeader.bmiHeader.biWidth,
                                          range->VideoInfoHeader.bmiHeader.biHeight));
        }
    }
    return sizes;
}

bool LiveCamera::OpenAt(int width, int height, std::string* error) {
    // Held over both steps, so no property request falls between opening the pin and running it.
    // On failure the figures keep the last size that opened.
    std::lock_guard lock(cameraMutex_);
    if (!session_.OpenPin(0, frame_files::Format::kTjpg, width, height, error) ||
        !session_.SetState(KSSTATE_RUN, error)) {
        return false;
    }
    std::lock_guard figures(figuresMutex_);
    figures_.width = width;
    figures_.height = height;
    figures_.pictureHeight = 0;
    figures_.lastError.clear();
    // Samples from before the reopening would mix two streams in one rate. The running totals of
    // frames are kept.
    busSamples_.clear();
    wallSamples_.clear();
    return true;
}

void LiveCamera::ResizeIfAsked() {
    std::unique_lock lock(resizeMutex_);
    if (!resizeWaiting_) {
        return;
    }
    const ResizeRequest request = *resizeWaiting_;
    // Clearing the request and marking it taken under one lock means a caller whose patience ends
    // now can no longer withdraw it.
    resizeWaiting_.reset();
    resizeTaken_ = request.ticket;
    resized_.notify_all();
    // Released during the slow reopening, so new requests can queue for the next round of Capture.
    lock.unlock();

    const Figures before = Current();
    std::string error;
    if (!OpenAt(request.width, request.height, &error)) {
        std::string reopenError;
        if (!OpenAt(before.width, before.height, &reopenError)) {
            error += "; reopening at " + cli::SizeText(before.width, before.height) +
                     " failed too: " + reopenError;
            NoteError(error);
        }
    }
    lock.lock();
    // Set even when the old size came back, so the caller learns that its size failed. The error
    // and the ticket change under one lock and are seen together.
    resizeError_ = error;
    resizeDone_ = request.ticket;
    resized_.notify_all();
}

// Handed to ReadFrame as a callback. It takes cameraMutex_ itself, which is why Capture calls
// ReadFrame without holding it.
void LiveCamera::PauseAfterTimeout() {
    std::string error;
    std::lock_guard lock(cameraMutex_);
    if (!session_.SetState(KSSTATE_PAUSE, &error)) {
        NoteError(error);
    }
}

void LiveCamera::NoteError(const std::string& error) {
    std::lock_guard figures(figuresMutex_);
    figures_.lastError = error;
}

void LiveCamera::Capture() {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> upright;
    while (!stopping_) {
        ResizeIfAsked();
        CameraSession::FrameInfo info{};
        const NTSTATUS status = session_.ReadFrame(&buffer, &info, [this] { PauseAfterTimeout(); });
        // Taken before the turning, so a frame's age includes the time spent on that.
        const Clock::time_point completed = Clock::now();
        if (!NT_SUCCESS(status)) {
            if (stopping_) {
                break;
            }
            // A stalled camera leaves the stream paused: note it and run it again. A replay that
            // stopped, or ran out of packets, says why.
            const std::string failure = session_.DeviceFailure();
            NoteError(failure.empty() ? StatusText(status) : failure);
            // Sleeps before taking the mutex, so control requests are not held up by the pause.
            std::this_thread::sleep_for(kRetryPause);
            std::string error;
            std::lock_guard lock(cameraMutex_);
            if (!session_.SetState(KSSTATE_RUN, &error)) {
                NoteError(error);
            }
            continue;
        }
        const int pictureHeight =
            buffer.empty() ? 0 : ReadFrameHeader(buffer.data(), buffer.size()).height;
        // Counts the bytes as read, before the turn; a frame that cannot be turned still counts as
        // a frame.
        Count(buffer.size(), pictureHeight, completed);
        if (buffer.empty()) {
            continue;
        }
        std::string error;
        if (!jpeg_orientation::Apply(turn_, buffer.data(), buffer.size(), &upright, &error)) {
            NoteError(error);
            continue;
        }
        // Each viewer holds a copy of exactly the frame's bytes, not of the read buffer.
        hub_->Publish(upright, completed);
    }
    // stopping_ is set without this mutex. Taking it here makes sure a Resize has either seen the
    // flag or is already waiting, so it cannot miss the wake-up.
    std::lock_guard lock(resizeMutex_);
    resized_.notify_all();
}

void LiveCamera::Count(size_t bytes, int pictureHeight, Clock::time_point now) {
    const usbcamd::CameraDevice::PipelineCounters counters =
        session_.Device()->Camera()->Counters();
    std::lock_guard lock(figuresMutex_);
    if (bytes == 0) {
        ++figures_.empty;
    } else {
        ++figures_.frames;
        figures_.frameBytes = bytes;
        figures_.pictureHeight = pictureHeight;
        wallSamples_.push_back(now);
    }
    figures_.dropped = counters.dropped;
    // Added for empty reads too, unlike the wall samples. Failed reads do not come here, so the
    // rates keep their last values during a stall.
    busSamples_.push_back({counters.busMilliseconds, counters.frames});
    // Keeps at least two samples to measure between. With bus times 0, 1000 and 2040 the span is
    // over 2000, so 0 is dropped and 1000 to 2040 remains.
    while (busSamples_.size() > 2 &&
           busSamples_.back().first - busSamples_.front().first > kRateWindowMs) {
        busSamples_.pop_front();
    }
    while (wallSamples_.size() > 2 &&
           now - wallSamples_.front() > std::chrono::milliseconds(kRateWindowMs)) {
        wallSamples_.pop_front();
    }
    const auto& first = busSamples_.front();
    const auto& last = busSamples_.back();
    // From 30 frames at 1000 ms to 90 at 3000 ms gives 1000 * 60 / 2000 = 30. A single sample is
    // both first and last and gives 0, not a division by zero.
    figures_.busFps = last.first > first.first
                          ? 1000.0 * static_cast<double>(last.second - first.second) /
                                static_cast<double>(last.first - first.first)
                          : 0;
    const double span =
        wallSamples_.size() > 1
            ? std::chrono::duration<double>(wallSamples_.back() - wallSamples_.front()).count()
            : 0;
    // Counts the gaps between frames, not the frames: 61 samples over 2 seconds make 30 per
    // second.
    figures_.wallFps = span > 0 ? static_cast<double>(wallSamples_.size() - 1) / span : 0;
}

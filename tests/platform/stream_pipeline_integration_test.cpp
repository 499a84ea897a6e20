// The camera class's streaming pipeline between a camera that sends recorded frames over its
// isochronous pipe and a client reading frames through the stream class.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "frames/jpeg_table_data.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"
#include "sim/libjpeg_support.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;

// The simulated bridge, with its isochronous pipe playing a loop of camera frames while capture
// runs, packet by packet at the selected setting's size, and faults on request.
class PlaybackCamera : public sim::SimulatedCamera {
  public:
    explicit PlaybackCamera(ImageSource source) : SimulatedCamera(source) {}

    // Frames go out in the order given and start over after the last; an empty list leaves the
    // pipe sending empty packets. The tests call this before they run the stream.
    void Play(std::vector<std::vector<std::uint8_t>> frames) { frames_ = std::move(frames); }
    void Unplug() { unplugged_ = true; }
    // The next `count` packets arrive with an error status.
    void FailPackets(unsigned count) { failPackets_ = count; }

    // Cuts the looped frames into packets. Each frame starts at the head of a packet and ends with
    // a short one when its size is not a multiple of the packet size, and the position is kept in
    // the object, so a frame may spread over several calls.
    NTSTATUS ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                    USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                                    ULONG* packetsRead) override {
        // Held for the whole call, so two calls cannot interleave their pieces of one frame.
        std::lock_guard<std::mutex> lock(mutex_);
        *packetsRead = 0;
        // Alternate setting 0 is treated like a missing camera: the whole call fails with no
        // packets read, unlike a bad packet, which is reported in its own descriptor.
        if (unplugged_ || AlternateSetting() == 0) {
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        const ULONG size = sim::PacketSizeOfAlternateSetting(AlternateSetting());
        const bool capturing = (Register(22) & 0x8000) != 0;
        // Stops at the last slot that fits whole: with room for three packets and a count of
        // eight, three are read and packetsRead says 3.
        for (ULONG i = 0; i < count && (i + 1) * size <= bufferLength; ++i) {
            // Slots lie a full packet size apart even when a packet is short. The zero length and
            // status set here stand as an empty good packet when capture is off or there is
            // nothing to play.
            packets[i] = {i * size, 0, 0};
            // A failed packet carries no bytes and does not move offset_, so playback resumes at
            // the same byte afterwards. Failures are used up whether or not capture is on.
            if (failPackets_ > 0) {
                --failPackets_;
                packets[i].Status = -1;
            } else if (capturing && !frames_.empty()) {
                const auto& frame = frames_[frame_ % frames_.size()];
                // A frame of 2500 bytes at a packet size of 1000 goes out as 1000, 1000 and 500;
                // the next frame waits for the next packet.
                const size_t take = std::min<size_t>(size, frame.size() - offset_);
                std::memcpy(buffer + i * size, frame.data() + offset_, take);
                packets[i].Length = static_cast<ULONG>(take);
                offset_ += take;
                if (offset_ == frame.size()) {
                    offset_ = 0;
                    ++frame_;
                }
            }
            *packetsRead = i + 1;
        }
        return STATUS_SUCCESS;
    }

  private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> frames_;
    // Counts the frames sent to their end and is reduced to an index where it is used. Stopping
    // capture resets neither this nor offset_, so a restart picks up in the middle of a frame.
    size_t frame_ = 0;
    size_t offset_ = 0;
    bool unplugged_ = false;
    unsigned failPackets_ = 0;
};

// Frames as the camera encodes them with the quality row a fresh device programs (6000: row 3).
std::vector<std::vector<std::uint8_t>> CameraFrames(int width, int height, int count) {
    std::vector<std::vector<std::uint8_t>> frames;
    const auto tables = sim::TablesFromDqtRow(QualityDqtBlocks[3]);
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(width, height);
    for (int i = 0; i < count; ++i) {
        sim::Picture picture = sim::MakeTestPicture(width, height);
        // Inverts the first sample of one pixel in the top row: pixel 0 for frame 0, pixel 7 for
        // frame 1, pixel 14 for frame 2. That gives the order test distinct frames to compare byte
        // by byte.
        picture.Pixel(i * 7 % width, 0)[0] ^= 0xFF;  // each frame a little different
        frames.push_back(sim::EncodeCameraFrame(picture, tables, options));
    }
    return frames;
}

// Member order matters here: the virtual clock and the memory-only registry are set up before the
// camera and the driver harness exist, and the harness, built on usb_, is destroyed before it.
class StreamPipeline : public ::testing::Test {
  protected:
    struct Setup {
        kclock::ScopedVirtualClock clock;
        Setup() { registry::UseMemoryOnly(); }
    };
    Setup setup_;
    PlaybackCamera usb_{ImageSource::kOv7620};
    testing_support::DriverHarness harness_{&usb_};

    // Opens the capture pin and takes the stream up through acquire and pause to run. Returns null
    // when the pin could not be opened; a refused state change is recorded as a failure but the
    // stream is still returned.
    HW_STREAM_OBJECT* OpenRunning(const GUID& subtype, LONG width, LONG height) {
        HW_STREAM_OBJECT* stream = OpenPin(0, subtype, width, height);
        if (stream != nullptr) {
            for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
                EXPECT_EQ(harness_.Device().SetStreamState(stream, state), STATUS_SUCCESS);
            }
        }
        return stream;
    }
    // Goes through a client's negotiation: find the offered range, let the driver turn it into a
    // full format, then open the pin with that format. The stream is left for the caller to run,
    // and the result is null if the pin does not offer this subtype and size.
    HW_STREAM_OBJECT* OpenPin(ULONG pin, const GUID& subtype, LONG width, LONG height) {
        const KS_DATARANGE_VIDEO* range =
            harness_.Device().FindVideoRange(pin, subtype, width, height);
        if (range == nullptr) {
            return nullptr;
        }
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        ULONG returned = 0;
        EXPECT_EQ(harness_.Device().IntersectDataRange(pin, range, sizeof(*range), &format,
                                                       sizeof(format), &returned),
                  STATUS_SUCCESS);
        HW_STREAM_OBJECT* stream = nullptr;
        EXPECT_EQ(harness_.Device().OpenStream(pin, &format, sizeof(format), &stream),
                  STATUS_SUCCESS);
        return stream;
    }
};

TEST_F(StreamPipeline, ReadsGetCompleteFramesInOrderWithBusTimes) {
    // Three frames for five reads, so the loop wraps: the reads expect frames 0, 1, 2, 0 and 1.
    const auto frames = CameraFrames(320, 240, 3);
    usb_.Play(frames);
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_TJPG, 320, 240);
    ASSERT_NE(stream, nullptr);
    const size_t packet = sim::PacketSizeOfAlternateSetting(2);
    // Below zero so that a first presentation time of 0 still counts as later.
    LONGLONG lastTime = -1;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        FrameRead read(buffer.data(), static_cast<ULONG>(buffer.size()));
        harness_.Device().SubmitRead(stream, read);
        ASSERT_EQ(read.Wait(), STATUS_SUCCESS);
        // The first frame completes when the second begins: frame i is frames[i % 3].
        const auto& sent = frames[i % 3];
        // The delivered frame is 570 bytes longer than the one sent. They go in after the two-byte
        // JPEG start marker, which is why the comparison below matches offset 572 of the buffer
        // with offset 2 of the sent frame.
        ASSERT_EQ(read.BytesUsed(), sent.size() + 570) << "frame " << i;
        buffer.resize(read.BytesUsed());
        EXPECT_TRUE(sim::DecodeJpegToRgb(buffer.data(), buffer.size()).has_value());
        EXPECT_EQ(std::memcmp(buffer.data() + 572, sent.data() + 2, sent.size() - 2), 0);
        EXPECT_EQ(read.PictureNumber(), i + 1);
        EXPECT_EQ(read.DropCount(), 0);
        // One packet a millisecond: the frame lasts as many milliseconds as it has packets.
        EXPECT_EQ(read.Duration(), LONGLONG((sent.size() + packet - 1) / packet) * 10000);
        EXPECT_GT(read.PresentationTime(), lastTime);
        lastTime = read.PresentationTime();
    }
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_STOP}) {
        ASSERT_EQ(harness_.Device().SetStreamState(stream, state), STATUS_SUCCESS);
    }
}

TEST_F(StreamPipeline, DecodedFormatsFillTheirImageSize) {
    usb_.Play(CameraFrames(176, 144, 2));
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_RGB24, 176, 144);
    ASSERT_NE(stream, nullptr);
    // Exactly one image, 176 x 144 x 3 = 76032 bytes, and the read must report all of it used,
    // however small the coded frame was.
    std::vector<std::uint8_t> buffer(176 * 144 * 3);
    FrameRead read(buffer.data(), static_cast<ULONG>(buffer.size()));
    harness_.Device().SubmitRead(stream, read);
    ASSERT_EQ(read.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.BytesUsed(), buffer.size());
}

TEST_F(StreamPipeline, StoppingCancelsPendingReadsAndStoppedStreamsRefuseThem) {
    // With no frames to play the packets arrive empty, so both reads are sure to be still pending
    // when the stream is paused.
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_I420, 320, 240);  // nothing plays
    ASSERT_NE(stream, nullptr);
    // One I420 image: 320 x 240 x 3 / 2 = 115200 bytes.
    std::vector<std::uint8_t> a(115200), b(115200);
    FrameRead first(a.data(), 115200), second(b.data(), 115200);
    EXPECT_EQ(harness_.Device().SubmitRead(stream, first), STATUS_PENDING);
    EXPECT_EQ(harness_.Device().SubmitRead(stream, second), STATUS_PENDING);
    ASSERT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Checked without waiting: leaving the run state must complete every queued read before
    // SetStreamState returns.
    EXPECT_TRUE(first.Done());
    EXPECT_EQ(first.Status(), STATUS_CANCELLED);
    EXPECT_EQ(second.Status(), STATUS_CANCELLED);
    ASSERT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    FrameRead late(a.data(), 115200);
    EXPECT_EQ(harness_.Device().SubmitRead(stream, late), STATUS_INVALID_DEVICE_STATE);
    // The stream is still stopped, so this also fixes the order of the checks: a missing buffer is
    // reported ahead of the wrong state.
    FrameRead bufferless(nullptr, 115200);
    EXPECT_EQ(harness_.Device().SubmitRead(stream, bufferless), STATUS_INVALID_PARAMETER);
}

// A read may be queued before the stream runs; whether the stream is then stopped or closed
// from pause, the read completes as cancelled instead of waiting for ever.
TEST_F(StreamPipeline, ReadsQueuedInPauseAreCancelledByStopAndByClose) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        HW_STREAM_OBJECT* stream = OpenPin(0, MEDIASUBTYPE_I420, 320, 240);
        ASSERT_NE(stream, nullptr);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
            ASSERT_EQ(harness_.Device().SetStreamState(stream, state), STATUS_SUCCESS);
        }
        std::vector<std::uint8_t> buffer(115200);
        FrameRead read(buffer.data(), 115200);
        ASSERT_EQ(harness_.Device().SubmitRead(stream, read), STATUS_PENDING);
        if (close) {
            // Closed straight from pause, without a stop first, so the close itself has to cancel
            // the read.
            ASSERT_EQ(harness_.Device().CloseStream(stream), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
        }
        // A bounded wait, so a read that is forgotten fails the test instead of hanging it.
        ASSERT_TRUE(read.WaitFor(5000)) << "the read was left pending";
        EXPECT_EQ(read.Status(), STATUS_CANCELLED);
        // In the close round the stream is already gone; in the stop round it is still open and
        // has to be closed here.
        if (!close) {
            ASSERT_EQ(harness_.Device().CloseStream(stream), STATUS_SUCCESS);
        }
    }
}

TEST_F(StreamPipeline, AnUnpluggedCameraCompletesReadsWithItsFailure) {
    usb_.Play(CameraFrames(320, 240, 2));
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    std::vector<std::uint8_t> buffer(115200);
    {
        FrameRead read(buffer.data(), 115200);
        harness_.Device().SubmitRead(stream, read);
        ASSERT_EQ(read.Wait(), STATUS_SUCCESS);
    }
    usb_.Unplug();
    // Frames already on their way still arrive; then the read that waits for more fails.
    NTSTATUS status = STATUS_SUCCESS;
    // Leaves at the first failed read. Eight tries bound the loop: if none fails, status is still
    // a success and the check below reports it.
    for (int i = 0; i < 8 && NT_SUCCESS(status); ++i) {
        FrameRead pending(buffer.data(), 115200);
        harness_.Device().SubmitRead(stream, pending);
        status = pending.Wait();
    }
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    FrameRead after(buffer.data(), 115200);
    // Once the failure has been seen, a new read is turned away at once with the same status and
    // is not queued.
    EXPECT_EQ(harness_.Device().SubmitRead(stream, after), STATUS_DEVICE_NOT_CONNECTED);
    // Taken while the stream is open, to show that closing it gives pool memory back even with the
    // camera gone.
    const size_t live = pool::GetStats().liveBlocks;
    ASSERT_EQ(harness_.Device().CloseStream(stream), STATUS_SUCCESS);
    EXPECT_LT(pool::GetStats().liveBlocks, live);
}

TEST_F(StreamPipeline, ErrorPacketsCostAFrameAndTheStreamGoesOn) {
    const auto frames = CameraFrames(320, 240, 2);
    usb_.Play(frames);
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_TJPG, 320, 240);
    ASSERT_NE(stream, nullptr);
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Set after the stream is running, so the bad packets fall somewhere in the frames being read,
    // and which frame they hit is not fixed.
    usb_.FailPackets(5);
    unsigned complete = 0;
    for (int i = 0; i < 6; ++i) {
        FrameRead read(buffer.data(), static_cast<ULONG>(buffer.size()));
        harness_.Device().SubmitRead(stream, read);
        ASSERT_EQ(read.Wait(), STATUS_SUCCESS);
        // A damaged frame still completes with success but at another length, so the length tells
        // whole frames from spoiled ones. Either sent frame may be next, hence both sizes.
        complete += read.BytesUsed() == frames[0].size() + 570 ||
                    read.BytesUsed() == frames[1].size() + 570;
    }
    // Five bad packets in a row may spoil up to two of the six reads, one on each side of a frame
    // boundary.
    EXPECT_GE(complete, 4u);
    EXPECT_EQ(harness_.Camera().Counters().errorPackets, 5u);
}

// A minidriver that does its stop and then reports a failed transfer: this one's own stop never
// fails, but the camera class must cope with one that does.
const USBCAMD_DEVICE_DATA2* realCallbacks = nullptr;
// Runs the real stop first and only then replaces its result, so the camera has truly stopped when
// the error is returned. It finds the real callback through realCallbacks, which must be set
// before this is installed.
NTSTATUS RefusingStopCaptureEx(DEVICE_OBJECT* bus, PVOID context, ULONG streamNumber) {
    realCallbacks->CamStopCaptureEx(bus, context, streamNumber);
    return STATUS_IO_DEVICE_ERROR;
}

// The pipeline has stopped by the time the minidriver refuses: the stream says it is paused, as it
// is, so it can be run again and frames flow, or be stopped.
TEST_F(StreamPipeline, AStopTheMinidriverRefusesLeavesTheStreamPaused) {
    usb_.Play(CameraFrames(320, 240, 2));
    HW_STREAM_OBJECT* stream = OpenRunning(MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    usbcamd::CameraDevice& camera = harness_.Camera();
    const usbcamd::StreamRecord* record = camera.FindStream(stream);
    ASSERT_NE(record, nullptr);
    realCallbacks = camera.Callbacks2();
    ASSERT_NE(realCallbacks, nullptr);
    // A copy of the table with one entry changed; the other callbacks stay the real ones.
    USBCAMD_DEVICE_DATA2 refusing = *realCallbacks;
    refusing.CamStopCaptureEx = RefusingStopCaptureEx;
    camera.SetCallbacks2(&refusing, camera.ControlFlags());
    EXPECT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_PAUSE), STATUS_IO_DEVICE_ERROR);
    // The real table goes back before the stream is run again, since the pause at the end of the
    // test expects success.
    camera.SetCallbacks2(realCallbacks, camera.ControlFlags());
    // The caller got the error, yet the recorded state has moved on from run to pause.
    EXPECT_EQ(record->state, KSSTATE_PAUSE);

    // Straight from pause to run, which works only if the refused stop did not leave the stream
    // marked as running.
    ASSERT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(115200);
    FrameRead read(buffer.data(), 115200);
    harness_.Device().SubmitRead(stream, read);
    ASSERT_TRUE(read.WaitFor(5000)) << "the pipeline was not started again";
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(harness_.Device().SetStreamState(stream, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StreamPipeline, StartAndStopAHundredTimesLeavesNoMemoryBehind) {
    usb_.Play(CameraFrames(160, 120, 1));
    HW_STREAM_OBJECT* stream = OpenPin(0, MEDIASUBTYPE_YUY2, 160, 120);
    ASSERT_NE(stream, nullptr);
    // Counted after the open, so the open stream's own blocks are in both counts and only what the
    // rounds leave behind can make a difference.
    const size_t live = pool::GetStats().liveBlocks;
    std::vector<std::uint8_t> buffer(160 * 120 * 2);
    for (int i = 0; i < 100; ++i) {
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            ASSERT_EQ(harness_.Device().SetStreamState(stream, state), STATUS_SUCCESS);
        }
        // Lives for one round. In the rounds that do not wait, the state changes below have to
        // finish with it before it goes out of scope.
        FrameRead read(buffer.data(), static_cast<ULONG>(buffer.size()));
        harness_.Device().SubmitRead(stream, read);
        if (i % 2 == 0) {
            ASSERT_EQ(read.Wait(), STATUS_SUCCESS);  // odd rounds stop with the read pending
        }
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_STOP}) {
            ASSERT_EQ(harness_.Device().SetStreamState(stream, state), STATUS_SUCCESS);
        }
    }
    // Equality after fifty rounds that read a frame and fifty that cancel one: a single block left
    // per round of either kind would show.
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
}

}  // namespace

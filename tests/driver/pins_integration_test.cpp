// A kernel-streaming client walking both pins: it enumerates their formats, intersects its own
// ranges, proposes and opens streams with the answers, switches formats and reads the stream
// properties, all through the stream class, the driver's request callback and the camera class.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_guids.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace {

using testing_support::DriverHarness;

constexpr ULONG kFormatBytes = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);

// Plays the client's part against a fully started device. The helpers only use what a client can
// see, the enumerated ranges and the answers to requests; the tests look into the camera class
// separately to confirm the effect.
class PinClient : public ::testing::Test {
  protected:
    StreamClassDevice& Device() { return harness_.Device(); }

    // The pin's ranges as the client enumerates them from the stream information.
    std::vector<KS_DATARANGE_VIDEO> Ranges(ULONG pin) {
        // With no stream information the result is an empty list, which the callers notice by its
        // size or by the first intersection.
        const HW_STREAM_INFORMATION* info = Device().StreamInfo(pin);
        std::vector<KS_DATARANGE_VIDEO> ranges;
        for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i) {
            const KSDATAFORMAT* format = info->StreamFormatsArray[i];
            // The array is typed as bare headers. FormatSize is what shows that a complete video
            // range lies behind the pointer, and the copy two lines down depends on it.
            EXPECT_EQ(format->FormatSize, sizeof(KS_DATARANGE_VIDEO));
            ranges.push_back(*reinterpret_cast<const KS_DATARANGE_VIDEO*>(format));
        }
        return ranges;
    }

    // The client's own range built from an enumerated one, asking for 15 frames per second.
    static KS_DATARANGE_VIDEO ClientRange(const KS_DATARANGE_VIDEO& offered) {
        KS_DATARANGE_VIDEO range = offered;
        // In units of 100 ns: 10000000 / 666666 is about 15 frames per second, fast enough not to
        // be clamped by the driver.
        range.VideoInfoHeader.AvgTimePerFrame = 666666;
        range.VideoInfoHeader.dwBitRate = offered.VideoInfoHeader.dwBitRate / 2;
        // Left for the driver to fill in, so a correct size in the answer must have been computed.
        range.VideoInfoHeader.bmiHeader.biSizeImage = 0;
        return range;
    }

    // Does what a real client does: first a query without a buffer to learn the size, then the
    // same request with room for the format. Both answers have to agree, so a refused range must
    // already be refused by the query.
    NTSTATUS Intersect(ULONG pin, const KS_DATARANGE_VIDEO& range,
                       KS_DATAFORMAT_VIDEOINFOHEADER* format) {
        ULONG needed = 0;
        const NTSTATUS query =
            Device().IntersectDataRange(pin, &range, sizeof(range), nullptr, 0, &needed);
        // A nonzero size has to come with the overflow status, for example 152 bytes needed; a
        // size of 0 means that no listed range matched.
        EXPECT_EQ(query, needed != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_NO_MATCH);
        ULONG returned = 0;
        const NTSTATUS status = Device().IntersectDataRange(pin, &range, sizeof(range), format,
                                                            kFormatBytes, &returned);
        // The sizes are checked only for an accepted range. For a refusal the caller compares the
        // returned status.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(needed, kFormatBytes);
            EXPECT_EQ(returned, kFormatBytes);
        }
        return status;
    }

    // A camera behind the device, so that stream states reach a bridge that answers.
    kclock::ScopedVirtualClock clock_;
    // Declared between the clock and the harness on purpose: members are built in this order and
    // destroyed in reverse, so the camera exists before the harness takes its address and outlives
    // it.
    sim::SimulatedCamera usb_{sim::ImageSource::kOv7620};
    DriverHarness harness_{&usb_};
};

// Takes each of the 48 formats through a complete stream life: intersect, open, propose, switch
// away and back, read the framing, close. Each stream is closed before the next is opened, since a
// pin carries one stream at a time.
TEST_F(PinClient, EveryFormatOfBothPinsNegotiatesAndOpens) {
    ASSERT_EQ(Device().StreamHeader().NumberOfStreams, 2u);
    // Taken once the device is up, so it includes what the device itself holds and only leftovers
    // of the streams would change it.
    const size_t liveBefore = pool::GetStats().liveBlocks;
    for (ULONG pin : {0u, 1u}) {
        const std::vector<KS_DATARANGE_VIDEO> ranges = Ranges(pin);
        // Ends the test on another count, because the first and last elements are read next.
        ASSERT_EQ(ranges.size(), 24u);
        EXPECT_EQ(ranges.front().DataRange.SubFormat, MEDIASUBTYPE_TJPG);
        EXPECT_EQ(ranges.front().VideoInfoHeader.bmiHeader.biWidth, 320);
        EXPECT_EQ(ranges.back().DataRange.SubFormat, MEDIASUBTYPE_RGB24);
        EXPECT_EQ(ranges.back().VideoInfoHeader.bmiHeader.biWidth, 640);

        for (size_t i = 0; i < ranges.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "pin " << pin << " format " << i);
            const KS_BITMAPINFOHEADER& offered = ranges[i].VideoInfoHeader.bmiHeader;
            KS_DATAFORMAT_VIDEOINFOHEADER format{};
            ASSERT_EQ(Intersect(pin, ClientRange(ranges[i]), &format), STATUS_SUCCESS);
            EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, 666666);
            // The client sent 0 here, so this compares the driver's computation with the size in
            // its own list.
            EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, offered.biSizeImage);
            EXPECT_EQ(format.DataFormat.SampleSize, ranges[i].DataRange.SampleSize);

            HW_STREAM_OBJECT* stream = nullptr;
            ASSERT_EQ(Device().OpenStream(pin, &format, kFormatBytes, &stream), STATUS_SUCCESS);
            // The camera class's record of the open stream, which has to equal the negotiated
            // format byte for byte.
            const KSDATAFORMAT* running = harness_.Camera().StreamFormat(pin);
            ASSERT_NE(running, nullptr);
            EXPECT_EQ(std::memcmp(running, &format, kFormatBytes), 0);
            EXPECT_EQ(Device().ProposeDataFormat(stream, &format, kFormatBytes), STATUS_SUCCESS);

            // Switch to the pin's next format and back, through the camera class's interface.
            KS_DATAFORMAT_VIDEOINFOHEADER next{};
            // The index wraps, so the last format, RGB24 640x480, switches to the first, TJPG at
            // 320 wide. Neighbouring entries thus also cover changes between compressed and
            // uncompressed formats.
            ASSERT_EQ(Intersect(pin, ClientRange(ranges[(i + 1) % ranges.size()]), &next),
                      STATUS_SUCCESS);
            EXPECT_EQ(Device().SetDataFormat(stream, &next, kFormatBytes), STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(harness_.Camera().StreamFormat(pin), &next, kFormatBytes), 0);
            // Switching back matters for the framing check below, which expects the frame size of
            // the original format.
            EXPECT_EQ(Device().SetDataFormat(stream, &format, kFormatBytes), STATUS_SUCCESS);
            EXPECT_EQ(Device().GetDataFormat(stream), STATUS_NOT_IMPLEMENTED);

            KSPROPERTY framingRequest{KSPROPSETID_Connection,
                                      KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
            KSALLOCATOR_FRAMING framing{};
            ULONG returned = 0;
            EXPECT_EQ(Device().GetStreamProperty(stream, &framingRequest, sizeof(framingRequest),
                                                 &framing, sizeof(framing), &returned),
                      STATUS_SUCCESS);
            EXPECT_EQ(returned, sizeof(framing));
            // The allocator has to be told the size of a whole image in the running format.
            EXPECT_EQ(framing.FrameSize, offered.biSizeImage);
            EXPECT_EQ(Device().CloseStream(stream), STATUS_SUCCESS);
            // Closing must also drop the recorded format, or the pin would still look open.
            EXPECT_EQ(harness_.Camera().StreamFormat(pin), nullptr);
        }
    }
    // Opening, switching and closing 48 streams must leave no allocation behind.
    EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
}

// The same bad format gets a different status depending on the request: opening reports an invalid
// parameter, while proposing or setting on an open stream reports no match.
TEST_F(PinClient, RefusedFormatsAndRanges) {
    for (ULONG pin : {0u, 1u}) {
        SCOPED_TRACE(pin);
        const std::vector<KS_DATARANGE_VIDEO> ranges = Ranges(pin);
        const std::vector<KS_DATARANGE_VIDEO> others = Ranges(1 - pin);

        // The other pin's ranges differ only in their description flags: no match.
        for (const KS_DATARANGE_VIDEO& other : others) {
            KS_DATAFORMAT_VIDEOINFOHEADER format{};
            EXPECT_EQ(Intersect(pin, ClientRange(other), &format), STATUS_NO_MATCH);
        }

        KS_DATAFORMAT_VIDEOINFOHEADER good{};
        ASSERT_EQ(Intersect(pin, ClientRange(ranges[5]), &good), STATUS_SUCCESS);  // I420 160x120
        KS_DATAFORMAT_VIDEOINFOHEADER thumbnail = good;
        thumbnail.DataFormat.SubFormat = MEDIASUBTYPE_TJPG;
        thumbnail.VideoInfoHeader.bmiHeader.biCompression = FOURCC_TJPG;
        KS_DATAFORMAT_VIDEOINFOHEADER wrongSize = good;
        // One byte off is enough, as the image size is compared exactly.
        wrongSize.VideoInfoHeader.bmiHeader.biSizeImage += 1;
        // Here only the subtype is changed; the compression code and the rest still describe I420.
        KS_DATARANGE_VIDEO thumbnailRange = ClientRange(ranges[5]);
        thumbnailRange.DataRange.SubFormat = MEDIASUBTYPE_TJPG;
        KS_DATAFORMAT_VIDEOINFOHEADER unused{};
        EXPECT_EQ(Intersect(pin, thumbnailRange, &unused), STATUS_NO_MATCH);

        HW_STREAM_OBJECT* stream = nullptr;
        for (const KS_DATAFORMAT_VIDEOINFOHEADER* refused : {&thumbnail, &wrongSize}) {
            EXPECT_EQ(Device().OpenStream(pin, refused, kFormatBytes, &stream),
                      STATUS_INVALID_PARAMETER);
            // A failed open must not hand back a stream object, and the successful open below
            // reuses this variable.
            EXPECT_EQ(stream, nullptr);
        }
        ASSERT_EQ(Device().OpenStream(pin, &good, kFormatBytes, &stream), STATUS_SUCCESS);
        HW_STREAM_OBJECT* second = nullptr;
        // A second open on the same pin is turned away even though its format is valid.
        EXPECT_EQ(Device().OpenStream(pin, &good, kFormatBytes, &second), STATUS_DEVICE_BUSY);
        for (const KS_DATAFORMAT_VIDEOINFOHEADER* refused : {&thumbnail, &wrongSize}) {
            EXPECT_EQ(Device().ProposeDataFormat(stream, refused, kFormatBytes), STATUS_NO_MATCH);
            EXPECT_EQ(Device().SetDataFormat(stream, refused, kFormatBytes), STATUS_NO_MATCH);
        }
        // The refused set requests must leave the running format as it was.
        EXPECT_EQ(std::memcmp(harness_.Camera().StreamFormat(pin), &good, kFormatBytes), 0);
        EXPECT_EQ(Device().CloseStream(stream), STATUS_SUCCESS);
    }
}

// Two limits are tested: the bytes really passed have to cover the claimed FormatSize, and the
// claimed size has to cover a video format.
TEST_F(PinClient, ClaimedSizesMustFitTheBytesPassed) {
    const std::vector<KS_DATARANGE_VIDEO> ranges = Ranges(0);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    ASSERT_EQ(Intersect(0, ClientRange(ranges[0]), &format), STATUS_SUCCESS);
    KS_DATARANGE_VIDEO range = ClientRange(ranges[0]);
    ULONG returned = 0;
    // A range claiming 296 bytes but passed with fewer never reaches the driver.
    EXPECT_EQ(
        Device().IntersectDataRange(0, &range, sizeof(range) - 1, &format, kFormatBytes, &returned),
        STATUS_INVALID_PARAMETER);
    HW_STREAM_OBJECT* stream = nullptr;
    // The format claims 152 bytes but only 151 are passed.
    EXPECT_EQ(Device().OpenStream(0, &format, kFormatBytes - 1, &stream), STATUS_INVALID_PARAMETER);
    // A format that says it is shorter than a video format is refused by the driver.
    KS_DATAFORMAT_VIDEOINFOHEADER truncated = format;
    // The header's 64 bytes plus 60 make 124, short of 152, although all 152 bytes are passed.
    // Only the claim is wrong this time.
    truncated.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 60;
    EXPECT_EQ(Device().OpenStream(0, &truncated, kFormatBytes, &stream), STATUS_INVALID_PARAMETER);
    // Only streams 0 and 1 exist. Opening stream 2 is an invalid parameter, whereas the
    // intersection below answers the same number with no match.
    EXPECT_EQ(Device().OpenStream(2, &format, kFormatBytes, &stream), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        Device().IntersectDataRange(2, &range, sizeof(range), &format, kFormatBytes, &returned),
        STATUS_NO_MATCH);
}

TEST_F(PinClient, StreamStateAndDroppedFramesAreTheCameraClasss) {
    const std::vector<KS_DATARANGE_VIDEO> ranges = Ranges(0);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    // The last entry, RGB24 640x480, whose image size reappears as the average frame size below.
    ASSERT_EQ(Intersect(0, ClientRange(ranges[23]), &format), STATUS_SUCCESS);
    HW_STREAM_OBJECT* stream = nullptr;
    ASSERT_EQ(Device().OpenStream(0, &format, kFormatBytes, &stream), STATUS_SUCCESS);
    EXPECT_EQ(Device().SetStreamState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    // The request is kept in a variable because the state comes back inside it, along with the
    // number of completions.
    HW_STREAM_REQUEST_BLOCK get = Device().MakeRequest(SRB_GET_STREAM_STATE);
    EXPECT_EQ(Device().SendStreamRequest(stream, get), STATUS_SUCCESS);
    EXPECT_EQ(get.CommandData.StreamState, KSSTATE_PAUSE);
    // Driver and camera class both see this request, yet it must be completed exactly once.
    EXPECT_EQ(get.CompletionCount, 1u);

    // Serves as input and output at once: the property at its start names the request, and the
    // counters after it are filled in.
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    dropped.Property = {PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                        KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    EXPECT_EQ(Device().GetStreamProperty(stream, &dropped, sizeof(dropped), &dropped,
                                         sizeof(dropped), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(dropped));
    // 640 * 3 bytes per row * 480 rows = 921600.
    EXPECT_EQ(dropped.AverageFrameSize, 921600u);
    // 40 bytes cannot hold the whole structure, so the request fails instead of returning part of
    // it.
    EXPECT_EQ(
        Device().GetStreamProperty(stream, &dropped, sizeof(dropped), &dropped, 40, &returned),
        STATUS_BUFFER_TOO_SMALL);
}

}  // namespace

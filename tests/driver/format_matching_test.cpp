/*
 * Checks how the driver decides whether a format or data range belongs to a pin, and what it
 * answers to the requests that depend on that decision. The first tests call the matching helpers
 * directly with formats derived from the pins' own range lists, changing a few fields at a time.
 * The Intersection fixture then sends ranges through a request block and watches the status, the
 * byte count and the memory behind the output buffer. The StreamRoutines fixture sends propose,
 * set and get requests to a bare device context whose camera-class interface is replaced by a
 * counting function, which shows when a format switch is passed on.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "driver/format_matching.h"
#include "driver/stream_formats.h"
#include "driver/stream_requests.h"
#include "platform/ks/ks_guids.h"

namespace {

constexpr ULONG kI420_640 = 8;  // index of I420 640x480 in each pin's list
// I420 160x120, the size at which the lists have no compressed entry.
constexpr ULONG kI420_160 = 5;

// Turns a listed range into the format a client would open. The header is copied first and still
// carries the range's size of 296 bytes, so FormatSize has to be overwritten with that of the
// shorter format, 152 bytes.
KS_DATAFORMAT_VIDEOINFOHEADER FormatOf(const KS_DATARANGE_VIDEO& range) {
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = range.VideoInfoHeader;
    return format;
}

// One change to a listed format and the verdict expected for it. The stream number is only what
// the matcher is told; the format itself is taken from pin 0 in each case.
struct FormatCase {
    const char* name;
    ULONG stream;
    void (*change)(KS_DATAFORMAT_VIDEOINFOHEADER&);
    BOOLEAN matches;
};

// The refused cases each alter a single property. The height of -480 gives the same image size as
// 480 but still counts as a different format, and the last case claims 151 bytes, one less than a
// video format needs. Stream 0xFFFFFFFF would pass as -1 if the number were compared as signed
// against an upper limit alone.
const FormatCase kFormatCases[] = {
    {"as listed", 0, [](KS_DATAFORMAT_VIDEOINFOHEADER&) {}, TRUE},
    {"on the still pin", 1, [](KS_DATAFORMAT_VIDEOINFOHEADER&) {}, TRUE},
    {"free fields changed", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) {
         // None of these four values takes part in the match, so a client may pick its own frame
         // rate and bit rate.
         f.VideoInfoHeader.AvgTimePerFrame = 1;
         f.VideoInfoHeader.dwBitRate = 7;
         f.VideoInfoHeader.bmiHeader.biBitCount = 99;
         f.DataFormat.SampleSize = 1;
     },
     TRUE},
    {"image size 0", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.VideoInfoHeader.bmiHeader.biSizeImage = 0; }, FALSE},
    {"negative height", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.VideoInfoHeader.bmiHeader.biHeight = -480; }, FALSE},
    {"other subtype", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.DataFormat.SubFormat = MEDIASUBTYPE_YUY2; }, FALSE},
    {"other specifier", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.DataFormat.Specifier = MEDIATYPE_Video; }, FALSE},
    {"stream 2", 2, [](KS_DATAFORMAT_VIDEOINFOHEADER&) {}, FALSE},
    {"stream 0xFFFFFFFF", 0xFFFFFFFF, [](KS_DATAFORMAT_VIDEOINFOHEADER&) {}, FALSE},
    {"shorter than a video format", 0,
     [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.DataFormat.FormatSize = sizeof(f) - 1; }, FALSE},
};

TEST(FormatInFormats, MatchesOnTypesAndSizesOnly) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's change cannot leak into the next.
        KS_DATAFORMAT_VIDEOINFOHEADER format = FormatOf(PinRanges(0)[kI420_640]);
        c.change(format);
        EXPECT_EQ(FormatInFormats(&format.DataFormat, c.stream), c.matches);
    }
    // A missing format is an ordinary mismatch, not a crash.
    EXPECT_FALSE(FormatInFormats(nullptr, 0));
}

// TJPG is offered by the pins, but not at 160x120. Subtype and size are each known on their own;
// the pair has to be refused.
TEST(FormatInFormats, CompressedThumbnailIsRefusedOnBothPins) {
    for (ULONG pin : {kCaptureStream, kStillStream}) {
        KS_DATAFORMAT_VIDEOINFOHEADER format = FormatOf(PinRanges(pin)[kI420_160]);
        format.DataFormat.SubFormat = MEDIASUBTYPE_TJPG;
        // Set together with the subtype, so the two agree and the refusal is not owed to a
        // contradiction between them.
        format.VideoInfoHeader.bmiHeader.biCompression = FOURCC_TJPG;
        EXPECT_FALSE(FormatInFormats(&format.DataFormat, pin));
    }
}

// Covers the generic header only, which is why ranges of different pins and picture sizes count as
// the same here. Telling those apart is left to the later steps of matching.
TEST(SameDataRange, ComparesTheThreeGuidsAndTheSize) {
    const KSDATARANGE a = PinRanges(0)[0].DataRange;
    KSDATARANGE b = PinRanges(1)[3].DataRange;  // other pin, other size: same header
    EXPECT_TRUE(SameDataRange(&a, &b));
    b.FormatSize = 300;
    EXPECT_FALSE(SameDataRange(&a, &b));
    // Restores the size, so that the GUID is the only difference in the last comparison.
    b = a;
    b.MajorFormat.Data1 ^= 1;
    EXPECT_FALSE(SameDataRange(&a, &b));
}

// The arguments are bits per pixel, width and height. For 12 bits, 640 pixels take 960 bytes, and
// 960 * 480 = 460800. A bit count of 0 gives empty rows and therefore size 0.
TEST(BitmapImageSize, RowsPadToFourBytesAndHeightSignDoesNotMatter) {
    EXPECT_EQ(BitmapImageSize(12, 640, 480), 460800u);
    EXPECT_EQ(BitmapImageSize(12, 640, -480), 460800u);
    EXPECT_EQ(BitmapImageSize(24, 175, 2), 528u * 2);  // 525 bytes per row padded to 528
    EXPECT_EQ(BitmapImageSize(0, 640, 480), 0u);
}

// Data intersection through the request, as the stream class sends it.
class Intersection : public ::testing::Test {
  protected:
    // Sends one intersection request and returns its status, which must also be the status left in
    // the request block. A buffer size of 0 passes a null buffer, which is how a client asks for
    // the size it needs.
    NTSTATUS Intersect(ULONG stream, KS_DATARANGE_VIDEO& range, ULONG bufferSize) {
        // Sixteen extra bytes follow the size the driver is told about. They keep the 0xEE pattern
        // unless something is written beyond the buffer.
        out_.assign(bufferSize + 16, 0xEE);
        info_ = {stream, &range.DataRange, bufferSize ? out_.data() : nullptr, bufferSize};
        srb_ = {};
        srb_.Command = SRB_GET_DATA_INTERSECTION;
        srb_.CommandData.IntersectInfo = &info_;
        const NTSTATUS status = DataIntersection(&srb_);
        EXPECT_EQ(srb_.Status, status);
        for (size_t i = bufferSize; i < out_.size(); ++i) {
            EXPECT_EQ(out_[i], 0xEE) << "written past the buffer at " << i;
        }
        return status;
    }
    // Meaningful only after a successful Intersect with at least 152 bytes. The reference points
    // into out_, so the next Intersect call overwrites or invalidates it.
    const KS_DATAFORMAT_VIDEOINFOHEADER& Result() const {
        return *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(out_.data());
    }

    // A member rather than a local, because srb_ keeps pointing to it after Intersect returns.
    STREAM_DATA_INTERSECT_INFO info_{};
    HW_STREAM_REQUEST_BLOCK srb_{};
    std::vector<ULONGLONG> storage_;
    std::vector<UCHAR> out_;
};

// Intervals are in units of 100 ns, so a larger number means a slower rate. Asking for 5000000 (2
// frames per second) is cut to 1666667 (6 per second), and the bit rate is then recomputed: 460800
// bytes * 8 * 6 = 22118400. At 1000000 and at 100000 the client's interval and bit rate both stay,
// as there is no clamp on the fast side.
TEST_F(Intersection, FrameIntervalIsClampedOnlyAboveTheSlowestRate) {
    struct Case {
        LONGLONG asked;
        LONGLONG returned;
        bool ownBitRate;
    } cases[] = {{5000000, 1666667, false}, {1000000, 1000000, true}, {100000, 100000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        KS_DATARANGE_VIDEO range = PinRanges(0)[kI420_640];
        range.VideoInfoHeader.AvgTimePerFrame = c.asked;
        // An arbitrary marker that shows whether the client's bit rate survived.
        range.VideoInfoHeader.dwBitRate = 12345;
        ASSERT_EQ(Intersect(0, range, 152), STATUS_SUCCESS);
        EXPECT_EQ(srb_.ActualBytesTransferred, 152u);
        EXPECT_EQ(Result().VideoInfoHeader.AvgTimePerFrame, c.returned);
        EXPECT_EQ(Result().VideoInfoHeader.dwBitRate, c.ownBitRate ? 12345u : 22118400u);
    }
}

// The image size and sample size in the client's range are neither compared nor trusted: 7 and 9
// still match, and both come back as the computed 460800. Other fields, such as the target
// rectangle, pass through unchanged.
TEST_F(Intersection, OutputIsTheClientsRangeAsAFormatWithTheComputedImageSize) {
    KS_DATARANGE_VIDEO range = PinRanges(1)[kI420_640];
    range.VideoInfoHeader.bmiHeader.biSizeImage = 7;
    range.DataRange.SampleSize = 9;
    range.VideoInfoHeader.rcTarget = {1, 2, 3, 4};
    // The buffer is larger than needed, yet the format must still report 152 bytes.
    ASSERT_EQ(Intersect(1, range, 200), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER& format = Result();
    EXPECT_EQ(format.DataFormat.FormatSize, 152u);
    EXPECT_EQ(format.DataFormat.SampleSize, 460800u);
    EXPECT_EQ(format.DataFormat.SubFormat, MEDIASUBTYPE_I420);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 460800u);
    EXPECT_EQ(format.VideoInfoHeader.rcTarget.bottom, 4);
    // The answer has to be acceptable as a format to open on the same pin.
    EXPECT_TRUE(FormatInFormats(&format.DataFormat, 1));
}

// The byte count is what the request reports as transferred. It is nonzero only for the size
// query.
struct RefusalCase {
    const char* name;
    ULONG stream;
    void (*change)(KS_DATARANGE_VIDEO&);
    ULONG bufferSize;
    NTSTATUS status;
    ULONG bytes;
};

// The bitmap header cases guard the size arithmetic. A format takes 112 bytes plus biSize, so 40
// gives 152. With biSize 44 even a size query fails, so the check comes before the answer to the
// query. With biSize 0 the 112-byte buffer would be large enough, but the image size field would
// lie outside it. With 0xFFFFFFF0 the 32-bit sum wraps to 96, which seems to fit in 152 bytes.
const RefusalCase kRefusals[] = {
    {"size query", 0, [](KS_DATARANGE_VIDEO&) {}, 0, STATUS_BUFFER_OVERFLOW, 152},
    {"short buffer", 0, [](KS_DATARANGE_VIDEO&) {}, 151, STATUS_BUFFER_TOO_SMALL, 0},
    {"stream 2", 2, [](KS_DATARANGE_VIDEO&) {}, 152, STATUS_NO_MATCH, 0},
    {"stream 0xFFFFFFFF", 0xFFFFFFFF, [](KS_DATARANGE_VIDEO&) {}, 152, STATUS_NO_MATCH, 0},
    {"still pin flags on the capture pin", 0,
     [](KS_DATARANGE_VIDEO& r) { r.StreamDescriptionFlags = KS_VIDEOSTREAM_STILL; }, 152,
     STATUS_NO_MATCH, 0},
    {"one byte of the caps", 0, [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.ShrinkTapsY = 1; }, 152,
     STATUS_NO_MATCH, 0},
    {"negative height", 0,
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biHeight = -480; }, 152,
     STATUS_NO_MATCH, 0},
    {"range size differs", 0, [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize = 200; }, 152,
     STATUS_NO_MATCH, 0},
    {"bitmap header larger than the range holds", 0,
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 44; }, 0,
     STATUS_INVALID_PARAMETER, 0},
    {"bitmap header too short for the image size", 0,
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0; }, 112,
     STATUS_INVALID_PARAMETER, 0},
    {"huge bitmap header", 0,
     [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0; }, 152,
     STATUS_INVALID_PARAMETER, 0},
};

TEST_F(Intersection, RefusalsAndSizeQueries) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        // Each case starts from an unchanged listed range, as the change function writes into it.
        KS_DATARANGE_VIDEO range = PinRanges(0)[kI420_640];
        c.change(range);
        EXPECT_EQ(Intersect(c.stream, range, c.bufferSize), c.status);
        EXPECT_EQ(srb_.ActualBytesTransferred, c.bytes);
    }
}

TEST_F(Intersection, EachPinRefusesTheOtherPinsRanges) {
    for (ULONG pin : {kCaptureStream, kStillStream}) {
        for (ULONG i = 0; i < kFormatsPerPin; ++i) {
            KS_DATARANGE_VIDEO own = PinRanges(pin)[i];
            // 1 - pin swaps the two stream numbers, which works because they are 0 and 1.
            KS_DATARANGE_VIDEO other = PinRanges(1 - pin)[i];
            EXPECT_EQ(Intersect(pin, own, 152), STATUS_SUCCESS) << pin << "/" << i;
            EXPECT_EQ(Intersect(pin, other, 152), STATUS_NO_MATCH) << pin << "/" << i;
        }
    }
}

// The three GUIDs are those of a listed range, so only the claimed size can keep the driver from
// reading video fields that are not there.
TEST_F(Intersection, HeaderOnlyRangeFindsNoMatch) {
    // FormatSize no larger than a bare header: nothing past it is read.
    std::vector<ULONGLONG> bare(sizeof(KSDATARANGE) / 8);
    // The storage is exactly one header long and 8-byte aligned, so a read past the header would
    // leave the allocation.
    std::memcpy(bare.data(), &PinRanges(0)[0].DataRange, sizeof(KSDATARANGE));
    auto* header = reinterpret_cast<KSDATARANGE*>(bare.data());
    header->FormatSize = sizeof(KSDATARANGE);
    STREAM_DATA_INTERSECT_INFO info{0, header, nullptr, 0};
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.CommandData.IntersectInfo = &info;
    EXPECT_EQ(DataIntersection(&srb), STATUS_NO_MATCH);
}

// The stream routines, against a device whose camera-class interface records format switches.
class StreamRoutines : public ::testing::Test {
  protected:
    // Stands in for the camera class's format switch. It is called through a plain function
    // pointer without access to the fixture, hence the static counter.
    static NTSTATUS RecordSetVideoFormat(PVOID, HW_STREAM_REQUEST_BLOCK* srb) {
        ++switches_;
        srb->Status = STATUS_UNSUCCESSFUL;  // a camera-class failure must not show
        return STATUS_UNSUCCESSFUL;
    }

    // Builds a new stream object and request, runs the control routine once and returns its
    // completed flag. It also checks that flag against the request: completed means exactly one
    // completion, otherwise none.
    BOOLEAN Send(SRB_COMMAND command, ULONG stream, KS_DATAFORMAT_VIDEOINFOHEADER* format) {
        object_ = {};
        object_.StreamNumber = stream;
        srb_ = {};
        srb_.Command = command;
        srb_.StreamObject = &object_;
        // Not a final status, so the one checked afterwards has to come from the routine.
        srb_.Status = STATUS_PENDING;
        srb_.CommandData.OpenFormat = format != nullptr ? &format->DataFormat : nullptr;
        // Neither TRUE nor FALSE. It counts as true, so a routine that forgets to set the flag for
        // a request it leaves alone is caught.
        BOOLEAN completed = 2;
        StreamControlRequest(&srb_, &device_, &completed);
        EXPECT_EQ(srb_.CompletionCount, completed ? 1u : 0u);
        return completed;
    }

    // The counter is static and outlives each fixture, so it is reset here. The version marks the
    // interface as available.
    void SetUp() override {
        switches_ = 0;
        device_.usbcamdInterface.Version = USBCAMD_VERSION_200;
        device_.usbcamdInterface.USBCAMD_SetVideoFormat = RecordSetVideoFormat;
    }

    static inline int switches_ = 0;
    DeviceContext device_{};
    HW_STREAM_OBJECT object_{};
    HW_STREAM_REQUEST_BLOCK srb_{};
};

// Proposing only checks the format, while setting one also passes the switch on once, provided
// that it matches. The recorder fails every switch, yet the accepted set request still reports
// success.
TEST_F(StreamRoutines, ProposeSetAndGetFormat) {
    KS_DATAFORMAT_VIDEOINFOHEADER good = FormatOf(PinRanges(1)[kI420_640]);
    KS_DATAFORMAT_VIDEOINFOHEADER bad = good;
    bad.VideoInfoHeader.bmiHeader.biSizeImage = 0;
    struct Case {
        SRB_COMMAND command;
        ULONG stream;
        KS_DATAFORMAT_VIDEOINFOHEADER* format;
        NTSTATUS status;
        int switches;
    } cases[] = {
        {SRB_PROPOSE_DATA_FORMAT, 1, &good, STATUS_SUCCESS, 0},
        {SRB_PROPOSE_DATA_FORMAT, 1, &bad, STATUS_NO_MATCH, 0},
        {SRB_PROPOSE_DATA_FORMAT, 7, &good, STATUS_NO_MATCH, 0},
        {SRB_SET_DATA_FORMAT, 1, &good, STATUS_SUCCESS, 1},
        {SRB_SET_DATA_FORMAT, 1, &bad, STATUS_NO_MATCH, 0},
        {SRB_SET_DATA_FORMAT, 0, nullptr, STATUS_NO_MATCH, 0},
        {SRB_GET_DATA_FORMAT, 1, nullptr, STATUS_NOT_IMPLEMENTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " stream " << c.stream);
        // Reset for each case, so the expected count covers a single request.
        switches_ = 0;
        EXPECT_TRUE(Send(c.command, c.stream, c.format));
        EXPECT_EQ(srb_.Status, c.status);
        EXPECT_EQ(switches_, c.switches);
    }
}

// The function pointer stays in place and only the version is 0, so this shows that the version
// decides. The request itself still succeeds.
TEST_F(StreamRoutines, UnavailableInterfaceIsNotCalled) {
    KS_DATAFORMAT_VIDEOINFOHEADER good = FormatOf(PinRanges(0)[0]);
    device_.usbcamdInterface.Version = 0;
    EXPECT_TRUE(Send(SRB_SET_DATA_FORMAT, 0, &good));
    EXPECT_EQ(srb_.Status, STATUS_SUCCESS);
    EXPECT_EQ(switches_, 0);
}

// A request that is not completed here stays open for the camera class, which finishes it.
// Completing it in the driver as well would finish it twice.
TEST_F(StreamRoutines, OtherRequestsAreLeftToTheCameraClass) {
    for (SRB_COMMAND command : {SRB_GET_STREAM_PROPERTY, SRB_SET_STREAM_STATE, SRB_READ_DATA,
                                static_cast<SRB_COMMAND>(0x123)}) {
        EXPECT_FALSE(Send(command, 0, nullptr)) << command;
    }
    // Starts as FALSE, so the data routine may either write the flag or leave it alone.
    BOOLEAN completed = FALSE;
    StreamDataRequest(&srb_, &device_, &completed);
    EXPECT_FALSE(completed);
}

}  // namespace

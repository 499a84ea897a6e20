/*
 * Sends stream-class request blocks to the driver through a harness-built device and checks the
 * returned status, how often the request was completed and what is left in the DeviceContext.
 * Tests steer the driver by writing to that context first, for example the sensor kind or the
 * stream count. The interface tests also put a local DEVICE_OBJECT in place of the class device;
 * its dispatch routine, AnswerQuery, plays the part chosen in a QueryTarget, and pool counters
 * show whether memory is given back.
 */
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "driver/callback_tables.h"
#include "driver/stream_formats.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_guids.h"
#include "support/driver_harness.h"

namespace {

using testing_support::DriverHarness;

class ReceivePacketTest : public ::testing::Test {
  protected:
    DeviceContext* Context() { return harness_.Context(); }
    StreamClassDevice& Device() { return harness_.Device(); }

    DriverHarness harness_;
};

TEST_F(ReceivePacketTest, InitializationRecordsTheDeviceObjectsAndRegistersVersion2) {
    EXPECT_EQ(Context()->classDeviceObject, Device().ClassDeviceObject());
    EXPECT_EQ(Context()->physicalDeviceObject, Device().PhysicalDeviceObject());
    EXPECT_EQ(harness_.Camera().Callbacks2(), &CameraCallbackTable2);
    EXPECT_EQ(harness_.Camera().ControlFlags(), 0x0Cu);
}

TEST(ReceivePacket, RealPhysicalDeviceObjectIsPreferred) {
    DriverHarness harness;  // loads the driver
    auto device = StreamClassDevice::Create(nullptr);
    ASSERT_NE(device, nullptr);
    DEVICE_OBJECT real{};
    PORT_CONFIGURATION_INFORMATION config{};
    config.ClassDeviceObject = device->ClassDeviceObject();
    config.PhysicalDeviceObject = device->PhysicalDeviceObject();
    // Both physical objects are supplied and have different addresses, so the check on the context
    // below shows which of the two was taken.
    config.RealPhysicalDeviceObject = &real;
    HW_STREAM_REQUEST_BLOCK srb = device->MakeRequest(SRB_INITIALIZE_DEVICE);
    srb.CommandData.ConfigInfo = &config;
    EXPECT_EQ(device->SendDeviceRequest(srb), STATUS_SUCCESS);
    EXPECT_EQ(srb.CompletionCount, 1u);
    auto* context = static_cast<DeviceContext*>(device->DeviceContext());
    EXPECT_EQ(context->physicalDeviceObject, &real);
    // Initialization was sent by hand, so the uninitialize callback is called by hand too. It
    // comes after the last look at the context and before real, to which the context points, goes
    // out of scope.
    CameraCallbackTable2.CamUnInitialize(nullptr, context);
}

TEST_F(ReceivePacketTest, StreamInformationFollowsStreamCountAndSensorKind) {
    // streamCount and kind go into the context; streams and sets are what the header must then
    // report. A count of 9 is reported as 2 and 0 stays 0, while kind alone decides the sets: 7
    // for kinds 0 and 1, 4 for kinds 2 and 4, 3 for kind 3.
    struct Case {
        ULONG streamCount;
        ULONG kind;
        ULONG streams;
        ULONG sets;
    } cases[] = {{2, 0, 2, 7}, {2, 1, 2, 7}, {2, 2, 2, 4}, {2, 3, 2, 3},
                 {2, 4, 2, 4}, {0, 2, 0, 4}, {9, 1, 2, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.streamCount << " streams, kind " << c.kind);
        Context()->streamCount = c.streamCount;
        Context()->sensorInfo->kind = c.kind;
        ASSERT_EQ(Device().QueryStreamInfo(), STATUS_SUCCESS);
        EXPECT_EQ(Device().StreamHeader().NumberOfStreams, c.streams);
        EXPECT_EQ(Device().StreamHeader().SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
        EXPECT_EQ(Device().StreamHeader().NumDevPropArrayEntries, c.sets);
        // The whole entry is compared, pointers included, so the reported entries must be plain
        // copies of the StreamInformation table.
        for (ULONG i = 0; i < c.streams; ++i) {
            EXPECT_EQ(std::memcmp(Device().StreamInfo(i), &StreamInformation[i],
                                  sizeof(HW_STREAM_INFORMATION)),
                      0);
        }
    }
}

TEST_F(ReceivePacketTest, StreamInformationIntoAShortBufferIsRefused) {
    alignas(8) UCHAR buffer[sizeof(HW_STREAM_DESCRIPTOR)] = {};
    HW_STREAM_REQUEST_BLOCK srb = Device().MakeRequest(SRB_GET_STREAM_INFO);
    srb.CommandData.StreamBuffer = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer);
    srb.NumberOfBytesToTransfer = sizeof(buffer);  // room for one entry, two are reported
    EXPECT_EQ(Device().SendDeviceRequest(srb), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(srb.CompletionCount, 1u);
}

TEST_F(ReceivePacketTest, PowerAndUninitializeCompleteWithTheirArrivingStatus) {
    for (SRB_COMMAND command : {SRB_CHANGE_POWER_STATE, SRB_UNINITIALIZE_DEVICE}) {
        for (NTSTATUS arriving : {STATUS_SUCCESS, STATUS_PENDING, STATUS_IO_DEVICE_ERROR}) {
            HW_STREAM_REQUEST_BLOCK srb = Device().MakeRequest(command);
            srb.Status = arriving;
            EXPECT_EQ(Device().SendDeviceRequest(srb), arriving);
            EXPECT_EQ(srb.CompletionCount, 1u);
        }
    }
    EXPECT_NE(Context()->settings, nullptr);  // the camera class did not uninitialize
}

TEST_F(ReceivePacketTest, OtherCommandsAreHandedToTheCameraClass) {
    struct Case {
        ULONG command;
        NTSTATUS status;
    } cases[] = {{SRB_OPEN_DEVICE_INSTANCE, STATUS_SUCCESS},
                 {SRB_CLOSE_DEVICE_INSTANCE, STATUS_SUCCESS},
                 {SRB_PAGING_OUT_DRIVER, STATUS_SUCCESS},
                 {SRB_UNKNOWN_DEVICE_COMMAND, STATUS_NOT_IMPLEMENTED},
                 {SRB_READ_DATA, STATUS_NOT_IMPLEMENTED},
                 {0x0FF, STATUS_NOT_IMPLEMENTED},
                 {0x10E, STATUS_NOT_IMPLEMENTED},
                 {SRB_CLOSE_STREAM, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        HW_STREAM_REQUEST_BLOCK srb = Device().MakeRequest(static_cast<SRB_COMMAND>(c.command));
        EXPECT_EQ(Device().SendDeviceRequest(srb), c.status) << std::hex << c.command;
        EXPECT_EQ(srb.CompletionCount, 1u) << std::hex << c.command;
    }
}

TEST_F(ReceivePacketTest, OpenWithAnUnlistedFormatIsRefusedWithoutTheCameraClass) {
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    // Entry 4 of the pin is I420 at 320x240. Starting from a published range leaves only the
    // spoiled field to explain a refusal.
    format.DataFormat = PinRanges(0)[4].DataRange;
    // The copied FormatSize describes the larger data range, so it is replaced by the size of the
    // structure that is really passed.
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = PinRanges(0)[4].VideoInfoHeader;
    for (ULONG stream : {0u, 1u, 2u}) {
        HW_STREAM_OBJECT object{};
        object.StreamNumber = stream;
        KS_DATAFORMAT_VIDEOINFOHEADER wrong = format;
        // Streams 0 and 1 get an image size of 0, which matches no published range. Stream 2 keeps
        // the correct size, so there the refusal has to come from the stream number, for which
        // PinRanges has no table.
        wrong.VideoInfoHeader.bmiHeader.biSizeImage =
            stream == 2 ? wrong.VideoInfoHeader.bmiHeader.biSizeImage : 0;
        HW_STREAM_REQUEST_BLOCK srb = Device().MakeRequest(SRB_OPEN_STREAM);
        srb.StreamObject = &object;
        srb.CommandData.OpenFormat = &wrong.DataFormat;
        EXPECT_EQ(Device().SendDeviceRequest(srb), STATUS_INVALID_PARAMETER) << stream;
        EXPECT_EQ(srb.CompletionCount, 1u);
        EXPECT_EQ(harness_.Camera().StreamFormat(stream), nullptr);
        EXPECT_NE(object.ReceiveControlPacket, nullptr);  // installed before the check
    }
    HW_STREAM_REQUEST_BLOCK noObject = Device().MakeRequest(SRB_OPEN_STREAM);
    noObject.CommandData.OpenFormat = &format.DataFormat;
    EXPECT_EQ(Device().SendDeviceRequest(noObject), STATUS_INVALID_PARAMETER);
}

TEST_F(ReceivePacketTest, DevicePropertiesAreValidatedThenReachTheHandler) {
    // Request layout for the proc amp items: 24 bytes of KSPROPERTY and four 4-byte fields give
    // the 40 bytes that these items ask for as a minimum.
    struct Request {
        KSPROPERTY property;
        LONG value;
        ULONG flags;
        ULONG capabilities;
        ULONG pad;
    };
    static_assert(sizeof(Request) == 40);
    // bytes is the length of both the property and the data buffer. The compression case sends 48,
    // the minimum of its item, so the length passes and the missing set access decides. Id 4 is
    // absent from the proc amp set of kind 1 but present for kind 2, so it is not found in one
    // case and succeeds in the other.
    struct Case {
        const char* name;
        ULONG kind;
        const GUID* set;
        ULONG id;
        bool isSet;
        ULONG bytes;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {"proc amp get", 1, &PROPSETID_VIDCAP_VIDEOPROCAMP, 0, false, 40, STATUS_SUCCESS, 40},
        {"proc amp set", 2, &PROPSETID_VIDCAP_VIDEOPROCAMP, 4, true, 40, STATUS_SUCCESS, 0},
        {"short buffer", 1, &PROPSETID_VIDCAP_VIDEOPROCAMP, 0, false, 36, STATUS_BUFFER_TOO_SMALL,
         0},
        {"unpublished id", 1, &PROPSETID_VIDCAP_VIDEOPROCAMP, 4, false, 40, STATUS_NOT_FOUND, 0},
        {"unpublished set", 1, &PROPSETID_VIDCAP_CAMERACONTROL, 0, false, 40, STATUS_NOT_FOUND, 0},
        {"get-only item set", 3, &PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, true, 48,
         STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->sensorInfo->kind = c.kind;
        // Has to follow the change of kind, since the published property sets depend on it.
        ASSERT_EQ(Device().QueryStreamInfo(), STATUS_SUCCESS);
        alignas(8) UCHAR buffer[64] = {};
        Request request{};
        request.property = {*c.set, c.id, c.isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
        std::memcpy(buffer, &request, sizeof(request));
        // Starts at a value that no case expects, so a returned count of 0 passes only if it was
        // really written.
        ULONG returned = 99;
        const NTSTATUS status =
            c.isSet ? Device().SetDeviceProperty(buffer, c.bytes, buffer, c.bytes, &returned)
                    : Device().GetDeviceProperty(buffer, c.bytes, buffer, c.bytes, &returned);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(returned, c.returned);
    }
}

// The class device object's answers to the interface query.
enum class Answer { Full, WithoutPipeState, Refuse, Pending };

// Script and record of one query, reached through DEVICE_OBJECT::Context. A completer that was
// started must be joined before the target goes out of scope, because destroying a joinable
// std::thread ends the process.
struct QueryTarget {
    explicit QueryTarget(Answer a) : answer(a) {}
    Answer answer;
    int calls = 0;
    std::thread completer;
};

NTSTATUS NoVideoFormat(PVOID, HW_STREAM_REQUEST_BLOCK*) {
    return STATUS_SUCCESS;
}
NTSTATUS NoPipeState(PVOID, ULONG) {
    return STATUS_SUCCESS;
}

// Writes the answer straight into the buffer that the request brought along, so it must run before
// IoCompleteRequest hands both back to the sender. Without the pipe-state entry the status is
// still success, so the driver has to look at the pointer itself.
void Fill(IRP* irp, bool withPipeState) {
    auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    auto* answer = reinterpret_cast<USBCAMD_INTERFACE*>(query.Interface);
    answer->Size = sizeof(USBCAMD_INTERFACE);
    answer->Version = USBCAMD_VERSION_200;
    answer->USBCAMD_SetVideoFormat = NoVideoFormat;
    answer->USBCAMD_SetIsoPipeState = withPipeState ? NoPipeState : nullptr;
    irp->IoStatus.Status = STATUS_SUCCESS;
}

// Counts the call, checks how the driver filled in the request, and then answers at once,
// completes it unanswered, or leaves the completion to a thread.
NTSTATUS AnswerQuery(DEVICE_OBJECT* self, IRP* irp) {
    auto* target = static_cast<QueryTarget*>(self->Context);
    ++target->calls;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_PNP);
    EXPECT_EQ(stack->MinorFunction, IRP_MN_QUERY_INTERFACE);
    EXPECT_EQ(*stack->Parameters.QueryInterface.InterfaceType, GUID_USBCAMD_INTERFACE);
    EXPECT_EQ(stack->Parameters.QueryInterface.Size, sizeof(USBCAMD_INTERFACE));
    EXPECT_EQ(stack->Parameters.QueryInterface.Version, USBCAMD_VERSION_200);
    // A PnP request starts out with this status, so a device that does not handle it can complete
    // it untouched. The Refuse answer below does just that.
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->RequestorMode, KernelMode);
    switch (target->answer) {
        case Answer::Full:
        case Answer::WithoutPipeState:
            Fill(irp, target->answer == Answer::Full);
            break;
        case Answer::Refuse:
            break;
        case Answer::Pending:
            // Marked before the thread starts, because the thread may complete the request at once
            // and it must not be touched here after that. Returning STATUS_PENDING goes together
            // with the mark.
            IoMarkIrpPending(irp);
            target->completer = std::thread([irp] {
                Fill(irp, true);
                IoCompleteRequest(irp, 0);
            });
            return STATUS_PENDING;
    }
    // Read first, because the request may be gone once it has been completed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, 0);
    return status;
}

TEST_F(ReceivePacketTest, TheCameraClassAnswersTheInterfaceQuery) {
    const USBCAMD_INTERFACE& kept = Context()->usbcamdInterface;
    EXPECT_EQ(kept.Version, USBCAMD_VERSION_200);
    EXPECT_EQ(kept.Size, sizeof(USBCAMD_INTERFACE));
    EXPECT_NE(kept.USBCAMD_SetVideoFormat, nullptr);
    EXPECT_NE(kept.USBCAMD_SetIsoPipeState, nullptr);
    EXPECT_EQ(harness_.Camera().InterfaceReferences(), 1);
}

TEST_F(ReceivePacketTest, InterfaceIsKeptOnlyWithItsPipeStateEntry) {
    struct Case {
        const char* name;
        bool hasDispatch;
        Answer answer;
        USHORT version;
    } cases[] = {{"full answer", true, Answer::Full, USBCAMD_VERSION_200},
                 {"no pipe-state entry", true, Answer::WithoutPipeState, 0},
                 {"refused", true, Answer::Refuse, 0},
                 {"answered later", true, Answer::Pending, USBCAMD_VERSION_200},
                 {"no answer at all", false, Answer::Full, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueryTarget target{c.answer};
        DEVICE_OBJECT classDevice{};
        classDevice.Dispatch = c.hasDispatch ? AnswerQuery : nullptr;
        classDevice.Context = &target;
        Context()->classDeviceObject = &classDevice;
        // Removes the interface obtained at start-up; otherwise its version would still be there
        // in the cases that expect 0.
        std::memset(&Context()->usbcamdInterface, 0, sizeof(USBCAMD_INTERFACE));
        const size_t liveBefore = pool::GetStats().liveBlocks;
        HW_STREAM_REQUEST_BLOCK srb = Device().MakeRequest(SRB_INITIALIZATION_COMPLETE);
        EXPECT_EQ(Device().SendDeviceRequest(srb), STATUS_SUCCESS);
        if (target.completer.joinable()) {
            target.completer.join();
        }
        EXPECT_EQ(srb.CompletionCount, 1u);
        EXPECT_EQ(target.calls, c.hasDispatch ? 1 : 0);
        EXPECT_EQ(Context()->usbcamdInterface.Version, c.version);
        EXPECT_EQ(Context()->usbcamdInterface.USBCAMD_SetVideoFormat != nullptr, c.version != 0);
        EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
    }
}

TEST_F(ReceivePacketTest, MemoryShortageInTheQuery) {
    QueryTarget target{Answer::Full};
    DEVICE_OBJECT classDevice{};
    classDevice.Dispatch = AnswerQuery;
    classDevice.Context = &target;
    Context()->classDeviceObject = &classDevice;
    const size_t liveBefore = pool::GetStats().liveBlocks;

    pool::FailNthAllocation(1);  // the interface buffer
    HW_STREAM_REQUEST_BLOCK first = Device().MakeRequest(SRB_INITIALIZATION_COMPLETE);
    // Failing to get the buffer fails the request, whereas a failure to allocate the query itself,
    // tested next, counts as no answer and still gives success.
    EXPECT_EQ(Device().SendDeviceRequest(first), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(first.CompletionCount, 1u);

    pool::FailNthAllocation(2);  // the request: nothing is sent
    // Only the pointer is cleared here, yet Version must read 0 at the end, so the driver has to
    // clear the rest of the interface itself.
    Context()->usbcamdInterface.USBCAMD_SetIsoPipeState = nullptr;
    HW_STREAM_REQUEST_BLOCK second = Device().MakeRequest(SRB_INITIALIZATION_COMPLETE);
    EXPECT_EQ(Device().SendDeviceRequest(second), STATUS_SUCCESS);
    pool::FailNthAllocation(0);
    EXPECT_EQ(target.calls, 0);
    EXPECT_EQ(Context()->usbcamdInterface.Version, 0);
    EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
}

}  // namespace

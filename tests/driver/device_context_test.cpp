// The records as the camera class leaves them after bring-up and teardown, and the two callback
// tables slot by slot.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "capture/bandwidth.h"
#include "capture/device_callbacks.h"
#include "capture/streaming_callbacks.h"
#include "driver/callback_tables.h"
#include "frames/frame_callbacks.h"
#include "platform/kernel/pool.h"
#include "support/driver_harness.h"

namespace {

using testing_support::DriverHarness;

// Slot i of a table lies i pointers from its start; slot 0 is the signature word.
template <typename Table>
std::uintptr_t Slot(const Table& table, size_t index) {
    // The word is copied out as bytes, so slots whose function pointer types differ all compare as
    // plain integers. There is no bounds check: the index has to stay below the table's slot
    // count.
    std::uintptr_t value = 0;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(&table) + index * sizeof(void*),
                sizeof(value));
    return value;
}

// The callback's own type is deduced, which lets functions with different signatures share one
// array of integers.
template <typename Function>
std::uintptr_t Address(Function* function) {
    return reinterpret_cast<std::uintptr_t>(function);
}

// One signature word plus twelve callbacks.
constexpr size_t kSlots = 13;

// Builds the expected address of each slot by hand and compares position by position, so two
// callbacks swapped in a table fail here even where their signatures agree. Slot 0 is expected to
// be zero in both tables.
TEST(CallbackTables, SlotsHoldTheCallbacksInTheirOrder) {
    // A field added to or removed from either structure stops the build here, before the loop
    // could read past the end of a table or miss a slot.
    static_assert(sizeof(USBCAMD_DEVICE_DATA) == kSlots * sizeof(void*));
    static_assert(sizeof(USBCAMD_DEVICE_DATA2) == kSlots * sizeof(void*));
    // Capture start and stop and the bandwidth callbacks are not in the tables yet (0).
    const std::uintptr_t version1[kSlots] = {0,
                                             Address(CamInitialize),
                                             Address(CamUnInitialize),
                                             Address(CamProcessUSBPacket),
                                             Address(CamNewVideoFrame),
                                             Address(CamProcessRawVideoFrame),
                                             Address(CamStartCapture),
                                             Address(CamStopCapture),
                                             Address(CamConfigure),
                                             Address(CamSaveState),
                                             Address(CamRestoreState),
                                             Address(CamAllocateBandwidth),
                                             Address(CamFreeBandwidth)};
    // The initialize, uninitialize, save and restore callbacks are shared with version 1; the
    // other eight slots take the Ex variants.
    const std::uintptr_t version2[kSlots] = {0,
                                             Address(CamInitialize),
                                             Address(CamUnInitialize),
                                             Address(CamProcessUSBPacketEx),
                                             Address(CamNewVideoFrameEx),
                                             Address(CamProcessRawVideoFrameEx),
                                             Address(CamStartCaptureEx),
                                             Address(CamStopCaptureEx),
                                             Address(CamConfigureEx),
                                             Address(CamSaveState),
                                             Address(CamRestoreState),
                                             Address(CamAllocateBandwidthEx),
                                             Address(CamFreeBandwidthEx)};
    for (size_t i = 0; i < kSlots; ++i) {
        EXPECT_EQ(Slot(CameraCallbackTable, i), version1[i]) << "version 1, slot " << i;
        EXPECT_EQ(Slot(CameraCallbackTable2, i), version2[i]) << "version 2, slot " << i;
    }
    // Both arguments are null, so the callback has to succeed without touching a device context.
    EXPECT_EQ(CamSaveState(nullptr, nullptr), STATUS_SUCCESS);
}

// Pins down the state that later code starts from: three allocated records, a handful of nonzero
// fields, and zero or null for the format fields and pointers listed below.
TEST(DeviceContextLifetime, AfterBringUpOnlyTheInitializedFieldsAreSet) {
    DriverHarness harness;  // no camera answers: the source is recorded as the OV7620
    const DeviceContext& device = *harness.Context();
    // These are assertions that end the test, because the settings and sensor records are
    // dereferenced further down.
    ASSERT_NE(device.settings, nullptr);
    ASSERT_NE(device.sensorInfo, nullptr);
    ASSERT_NE(device.interfaceInfo, nullptr);
    EXPECT_EQ(device.sensorInfo->kind, ULONG{SensorKindOv7620});
    EXPECT_EQ(device.sensorInfo->captureControl, 0x30A0u);
    EXPECT_EQ(device.sensorInfo->fullFrames, 1u);
    EXPECT_EQ(device.qualityLoadPending, 1);
    EXPECT_EQ(device.streamCount, 2u);
    EXPECT_EQ(device.compressionControlInitial, 0x0011);
    // Only registers 3 and 55 are expected to have a nonzero shadow; a stray value anywhere else
    // is reported with its register number.
    for (ULONG i = 0; i < kBridgeShadowRegisters; ++i) {
        const USHORT expected = i == 3 ? 0x4A5D : (i == 55 ? 0x0401 : 0);
        EXPECT_EQ(device.bridgeRegisterShadow[i], expected) << "register " << i;
    }
    // The comparison is bytewise over the whole record, so one nonzero setting is enough to fail
    // it.
    const CameraSettings zero{};
    EXPECT_EQ(std::memcmp(device.settings, &zero, sizeof(zero)), 0);
    // Nothing of a format exists before the first bandwidth allocation.
    const ULONG formatFields[] = {device.captureControl,
                                  device.compressionControl,
                                  device.width,
                                  device.height,
                                  device.bitCount,
                                  device.compression,
                                  device.imageSize,
                                  device.rgb555TableSize,
                                  device.halfWidth,
                                  device.uPlaneOffset,
                                  device.vPlaneOffset,
                                  device.lastLumaRowOffset,
                                  device.lastChromaRowOffset,
                                  device.lumaStepBack,
                                  device.chromaStepBack,
                                  device.firstPacketLength};
    // The array holds copies of the values, so a failure shows the value but not which field it
    // came from.
    for (ULONG field : formatFields) {
        EXPECT_EQ(field, 0u);
    }
    const void* pointers[] = {device.decodeBuffer,  device.rgb555Table,  device.yTable,
                              device.vToRedTable,   device.uToBlueTable, device.uToGreenTable,
                              device.vToGreenTable, device.decoder};
    for (const void* pointer : pointers) {
        EXPECT_EQ(pointer, nullptr);
    }
}

// Teardown clears each pointer as it gives up the record, and that is what makes a second call
// harmless: it finds nothing left to free.
TEST(DeviceContextLifetime, UninitializingTwiceFreesNothingTheSecondTime) {
    DriverHarness harness;
    DeviceContext* device = harness.Context();
    // Counted after bring-up, so the three records are part of this number.
    const size_t live = pool::GetStats().liveBlocks;
    EXPECT_EQ(CamUnInitialize(nullptr, device), STATUS_SUCCESS);
    EXPECT_EQ(device->settings, nullptr);
    EXPECT_EQ(device->sensorInfo, nullptr);
    EXPECT_EQ(device->interfaceInfo, nullptr);
    // Exactly the settings, sensor and interface records go. With 10 live blocks before, 7 remain
    // here, and still 7 after the second call.
    EXPECT_EQ(pool::GetStats().liveBlocks, live - 3);
    EXPECT_EQ(CamUnInitialize(nullptr, device), STATUS_SUCCESS);
    EXPECT_EQ(pool::GetStats().liveBlocks, live - 3);
}

}  // namespace

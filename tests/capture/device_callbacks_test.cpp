/*
 * Exercises the two configuration callbacks on hand-built interface records and bare device
 * contexts, passing null for the arguments these paths do not use. Each record lives in a byte
 * vector and is viewed through a cast pointer, so changes a callback makes to the record show up
 * in the bytes too. A successful call leaves a pool copy in the device context, and a later call
 * with a null interface drops it, which is how the tests give the copy back.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "capture/device_callbacks.h"
#include "platform/kernel/pool.h"

namespace {

// An interface record as the camera class passes it: the header and `pipes` pipe entries.
std::vector<unsigned char> InterfaceRecord(ULONG pipes) {
    // Zero pipes still gets storage for one, so the whole declared structure lies inside the
    // buffer, while Length below states the size for zero.
    std::vector<unsigned char> bytes(UsbInterfaceInformationSize(pipes ? pipes : 1), 0);
    auto* interface = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data());
    interface->Length = UsbInterfaceInformationSize(pipes);
    interface->NumberOfPipes = pipes;
    // Nonzero, so that both a reset to 0 and an untouched record can be told apart.
    interface->AlternateSetting = 7;
    return bytes;
}

TEST(CamConfigure, KeepsACopyWithSettingZeroAndTheLargerTransferSize) {
    DeviceContext device{};
    auto bytes = InterfaceRecord(2);
    auto* interface = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data());
    LONG dataPipe = 5, syncPipe = 5;
    ASSERT_EQ(CamConfigure(nullptr, &device, interface, nullptr, &dataPipe, &syncPipe), STATUS_SUCCESS);
    EXPECT_EQ(dataPipe, 0);
    EXPECT_EQ(syncPipe, -1);
    EXPECT_EQ(interface->AlternateSetting, 0);
    EXPECT_EQ(interface->Pipes[0].MaximumTransferSize, 0x8000u);
    ASSERT_NE(device.interfaceInfo, nullptr);
    // The bytes are compared after the call, so the copy must already hold setting 0 and the
    // raised transfer size.
    EXPECT_EQ(std::memcmp(device.interfaceInfo, bytes.data(), interface->Length), 0);

    // Without an interface the copy goes and nothing else changes.
    ASSERT_EQ(CamConfigure(nullptr, &device, nullptr, nullptr, &dataPipe, &syncPipe), STATUS_SUCCESS);
    EXPECT_EQ(device.interfaceInfo, nullptr);
}

TEST(CamConfigure, RefusesARecordTooShortForItsPipes) {
    // Taken before either attempt, so a block left behind by a refused record shows in the final
    // count.
    const size_t liveBefore = pool::GetStats().liveBlocks;
    for (ULONG pipes : {0u, 3u}) {
        DeviceContext device{};
        auto bytes = InterfaceRecord(pipes);
        auto* interface = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data());
        if (pipes == 3) {
            // The buffer still has room for three entries; only the stated length disagrees with
            // the pipe count.
            interface->Length = UsbInterfaceInformationSize(2);  // claims three pipes, holds two
        }
        LONG dataPipe, syncPipe;
        EXPECT_EQ(CamConfigure(nullptr, &device, interface, nullptr, &dataPipe, &syncPipe),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(device.interfaceInfo, nullptr);
        EXPECT_EQ(interface->AlternateSetting, 7);
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, liveBefore);
}

TEST(CamConfigureEx, FillsThePipeTableOnlyAsFarAsItGoes) {
    DeviceContext device{};
    auto bytes = InterfaceRecord(1);
    // The 9s mark entries that were never written: with three offered, the first two are
    // overwritten and the third keeps its marks.
    USBCAMD_Pipe_Config_Descriptor pipes[3] = {{9, 9}, {9, 9}, {9, 9}};
    ASSERT_EQ(CamConfigureEx(nullptr, &device, reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data()),
                             nullptr, 3, pipes, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(device.streamCount, 2u);
    EXPECT_EQ(pipes[0].StreamAssociation, USBCAMD_VIDEO_STILL_STREAM);
    EXPECT_EQ(pipes[0].PipeConfigFlags, USBCAMD_MULTIPLEX_PIPE);
    EXPECT_EQ(pipes[1].StreamAssociation, 0);
    EXPECT_EQ(pipes[1].PipeConfigFlags, 0);
    EXPECT_EQ(pipes[2].StreamAssociation, 9);  // past the table: untouched

    // A null interface leaves the stream count as it was.
    device.streamCount = 7;
    // This call also releases the copy made by the first one.
    EXPECT_EQ(CamConfigureEx(nullptr, &device, nullptr, nullptr, 1, pipes, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(device.streamCount, 7u);
    EXPECT_EQ(device.interfaceInfo, nullptr);
}

}  // namespace

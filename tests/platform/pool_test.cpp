/*
 * Checks the kernel services the driver runs on: tagged pool blocks, delays and floating-point
 * state saves. Pool counts and failure switches are global to the process, so tests compare
 * against an earlier snapshot and turn injected failures off before they end.
 */
#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/pool.h"

namespace {

TEST(Pool, CountsLiveBlocksAndKeepsTags) {
    const pool::Stats before = pool::GetStats();
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, POOL_TAG_WDM);
    void* b = ExAllocatePoolWithTag(PagedPool, 7, 0x12345678);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool::TagOf(a), POOL_TAG_WDM);
    EXPECT_EQ(pool::TypeOf(b), PagedPool);
    EXPECT_EQ(pool::GetStats().liveBlocks, before.liveBlocks + 2);
    // The count is of requested bytes, 100 + 7, without header or rounding.
    EXPECT_EQ(pool::GetStats().liveBytes, before.liveBytes + 107);
    ExFreePool(a);
    ExFreePool(b);
    EXPECT_EQ(pool::GetStats().liveBlocks, before.liveBlocks);
}

TEST(Pool, TagReadsWdmInMemory) {
    const ULONG tag = POOL_TAG_WDM;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&tag);
    // On a little-endian machine the lowest byte comes first, so the tag's low byte is 0x57 and
    // its high byte 0x20.
    EXPECT_EQ(bytes[0], 0x57);
    EXPECT_EQ(bytes[3], 0x20);
}

TEST(Pool, FailsTheNthAllocationOnlyOrFromThenOn) {
    // Counting starts at this call, and the failure happens once: the third allocation succeeds
    // again.
    pool::FailNthAllocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePool(first);
    ExFreePool(third);

    pool::FailFromNthAllocation(1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM), nullptr);
    // Zero ends the failing that began with the next allocation; otherwise later allocations would
    // keep returning null.
    pool::FailNthAllocation(0);
    void* after = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
    EXPECT_NE(after, nullptr);
    ExFreePool(after);
}

TEST(PoolDeathTest, FreeOfAForeignPointerAborts) {
    // Inside a larger buffer, so that the header check reads memory that exists.
    alignas(16) static unsigned char notFromThePool[256];
    // Offset 128 leaves room in the array for a header read in front of the pointer.
    EXPECT_DEATH(ExFreePool(notFromThePool + 128), "not a live pool block");
}

TEST(Clock, VirtualClockCountsWaitsWithoutWaiting) {
    kclock::ScopedVirtualClock clock;
    KeStallExecutionProcessor(100000);
    LARGE_INTEGER interval;
    // Units are 100 ns and negative means relative: 1000000 units are 100000 microseconds, which
    // with the stall's 100000 make 200000.
    interval.QuadPart = -1000000;  // 100 ms, relative
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(kclock::WaitedMicroseconds(), 200000u);
}

TEST(FloatState, SaveCanBeMadeToFail) {
    KFLOATING_SAVE save{};
    ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    EXPECT_EQ(fpstate::OutstandingSaves(), 1);
    EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_SUCCESS);
    fpstate::SetSaveFails(true);
    // A failure status is negative as a signed number. The failed save must not count as
    // outstanding, hence zero below.
    EXPECT_LT(KeSaveFloatingPointState(&save), 0);
    fpstate::SetSaveFails(false);
    EXPECT_EQ(fpstate::OutstandingSaves(), 0);
}

}  // namespace

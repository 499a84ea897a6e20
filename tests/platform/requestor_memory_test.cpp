// The requesting application's address space: what it maps, and what a driver's probe lets
// through for which access.
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/requestor_memory.h"

namespace {

constexpr ULONG R = REQUESTOR_ACCESS_READ;
constexpr ULONG W = REQUESTOR_ACCESS_WRITE;
constexpr ULONG RW = R | W;

TEST(RequestorMemory, MappingsMayNotBeEmptyWrapOrOverlap) {
    UCHAR a[16], b[16];
    RequestorAddressSpace space;
    ASSERT_TRUE(space.Map(0x1000, a, 16, RW));
    EXPECT_FALSE(space.Map(0x2000, b, 0, RW));
    // 0xFFFFFFF8 plus 16 runs 8 bytes past the 32-bit top. The next mapping ends with its last
    // byte at 0xFFFFFFFF, so its end, exactly 2^32, must not be taken for a wrap to zero.
    EXPECT_FALSE(space.Map(0xFFFFFFF8, b, 16, RW));  // past the top
    EXPECT_TRUE(space.Map(0xFFFFFFF0, b, 16, RW));   // up to it
    EXPECT_FALSE(space.Map(0x100F, b, 16, RW));      // its first byte is a's last
    EXPECT_FALSE(space.Map(0x0FF1, b, 16, RW));      // its last byte is a's first
    EXPECT_FALSE(space.Map(0x3000, nullptr, 16, RW));
    // A region is removed by its start address; b then covers 0x0FF0 to 0x0FFF, right up to a's
    // first byte.
    EXPECT_TRUE(space.Unmap(0xFFFFFFF0));
    EXPECT_TRUE(space.Map(0x0FF0, b, 16, RW));  // adjacent is fine
    EXPECT_FALSE(space.Unmap(0x5000));
}

TEST(RequestorMemory, ProbeNeedsTheWholeRangeInOneRegionWithItsRights) {
    UCHAR rw[16], ro[16], top[16];
    RequestorAddressSpace space;
    ASSERT_TRUE(space.Map(0x1000, rw, 16, RW));
    ASSERT_TRUE(space.Map(0x1010, ro, 16, R));  // adjacent, but a buffer may not span both
    ASSERT_TRUE(space.Map(0xFFFFFFF0, top, 16, RW));
    // A null expected means the probe must refuse. The range at 0x1008 is refused although both
    // regions it touches are readable, and the longest length must not wrap round into a valid
    // end.
    struct Case {
        ULONG address;
        ULONG length;
        ULONG access;
        const UCHAR* expected;
    } cases[] = {
        {0x1000, 16, RW, rw},
        {0x1004, 1, W, rw + 4},
        {0x1010, 16, R, ro},
        {0x1010, 1, W, nullptr},
        {0x1008, 16, R, nullptr},
        {0x1000, 0, R, nullptr},
        {0x0FFF, 2, R, nullptr},
        {0x2000, 1, R, nullptr},
        {0xFFFFFFFF, 1, RW, top + 15},
        {0xFFFFFFFF, 2, R, nullptr},
        {0xFFFFFFF0, 0xFFFFFFFF, R, nullptr},
        {0x1000, 4, 0, nullptr},
    };
    ScopedRequestor context(&space);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.length);
        // Starts as a non-null value, so a null afterwards proves that a refused probe clears the
        // pointer.
        PVOID system = reinterpret_cast<PVOID>(1);
        const NTSTATUS status = ProbeRequestorBuffer(c.address, c.length, c.access, &system);
        EXPECT_EQ(status, c.expected != nullptr ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION);
        // The offset into the region carries over: 0x1004 in the region at 0x1000 gives rw + 4.
        EXPECT_EQ(system, c.expected);
    }
}

TEST(RequestorMemory, TheRequestorIsTheServingThreadsOnlyForTheScope) {
    UCHAR byte = 0;
    RequestorAddressSpace space;
    ASSERT_TRUE(space.Map(0x1000, &byte, 1, RW));
    PVOID system = nullptr;
    EXPECT_EQ(ProbeRequestorBuffer(0x1000, 1, R, &system), STATUS_ACCESS_VIOLATION);
    {
        ScopedRequestor context(&space);
        EXPECT_EQ(ProbeRequestorBuffer(0x1000, 1, R, &system), STATUS_SUCCESS);
        {
            // A null scope hides the outer one, and leaving it brings the outer one back, as the
            // probe after it shows.
            ScopedRequestor none(nullptr);
            EXPECT_EQ(ProbeRequestorBuffer(0x1000, 1, R, &system), STATUS_ACCESS_VIOLATION);
        }
        EXPECT_EQ(ProbeRequestorBuffer(0x1000, 1, R, &system), STATUS_SUCCESS);
        // Another thread (the streaming thread, say) is not in the requestor's context.
        NTSTATUS other = STATUS_SUCCESS;
        // Joined at once, so other is written before it is read; it starts as success, so the
        // refusal must come from the probe.
        std::thread([&] { other = ProbeRequestorBuffer(0x1000, 1, R, &system); }).join();
        EXPECT_EQ(other, STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(ProbeRequestorBuffer(0x1000, 1, R, &system), STATUS_ACCESS_VIOLATION);
}

}  // namespace

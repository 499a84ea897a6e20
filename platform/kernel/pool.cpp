/*
 * Hands out malloc memory with a header placed just before the pointer the caller gets; freeing
 * and the tag and type queries step back to that header and abort unless its live marker is there.
 * One mutex guards the statistics and the injected-failure countdown, which is checked before
 * malloc is called.
 */
#include "platform/kernel/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr std::uint64_t kLiveMagic = 0x4C4F4F504D414343ull;  // arbitrary marker of a live block
constexpr std::uint64_t kFreedMagic = 0x4445455246524545ull;

// The alignment also rounds the header's size up to a multiple of 16, so the block after it keeps
// 16-byte alignment when malloc provides it.
struct alignas(16) BlockHeader {
    std::uint64_t magic;
    size_t bytes;
    ULONG tag;
    POOL_TYPE type;
};

std::mutex gLock;
pool::Stats gStats{};
size_t gFailCountdown = 0;  // allocations left before an injected failure
bool gFailSticky = false;

BlockHeader* HeaderOf(const void* block) {
    auto* header = reinterpret_cast<BlockHeader*>(const_cast<unsigned char*>(
                       static_cast<const unsigned char*>(block))) -
                   1;
    if (header->magic != kLiveMagic) {
        std::fprintf(stderr, "pool: %p is not a live pool block\n", block);
        std::abort();
    }
    return header;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        // Zero means no injection. With a countdown of 2 the first call lowers it to 1 and goes
        // on, the second reaches 0 and fails; sticky mode puts it back to 1, so later calls fail
        // too.
        if (gFailCountdown != 0) {
            if (--gFailCountdown == 0) {
                gFailCountdown = gFailSticky ? 1 : 0;
                ++gStats.failedAllocations;
                return nullptr;
            }
        }
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (header == nullptr) {
        return nullptr;
    }
    header->magic = kLiveMagic;
    header->bytes = bytes;
    header->tag = tag;
    header->type = type;
    void* block = header + 1;
    // Pool memory is not zeroed; fill it so that code relying on zeroed memory shows up.
    std::memset(block, 0xCD, bytes);
    std::lock_guard<std::mutex> guard(gLock);
    ++gStats.liveBlocks;
    gStats.liveBytes += bytes;
    ++gStats.totalAllocations;
    return block;
}

void ExFreePool(PVOID block) {
    if (block == nullptr) {
        std::fprintf(stderr, "pool: free of a null pointer\n");
        std::abort();
    }
    BlockHeader* header = HeaderOf(block);
    // HeaderOf accepts only kLiveMagic, so the marker is changed before the memory goes back to
    // malloc.
    header->magic = kFreedMagic;
    {
        std::lock_guard<std::mutex> guard(gLock);
        --gStats.liveBlocks;
        gStats.liveBytes -= header->bytes;
    }
    std::free(header);
}

namespace pool {

Stats GetStats() {
    std::lock_guard<std::mutex> guard(gLock);
    return gStats;
}

ULONG TagOf(const void* block) { return HeaderOf(block)->tag; }

POOL_TYPE TypeOf(const void* block) { return HeaderOf(block)->type; }

void FailNthAllocation(size_t n) {
    std::lock_guard<std::mutex> guard(gLock);
    gFailCountdown = n;
    gFailSticky = false;
}

void FailFromNthAllocation(size_t n) {
    std::lock_guard<std::mutex> guard(gLock);
    gFailCountdown = n;
    gFailSticky = n != 0;
}

}  // namespace pool

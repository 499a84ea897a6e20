// Kernel pool stand-in: tagged allocations with live accounting and failure injection.
//
// Every block carries a header with its tag and size so that a free of a pointer the pool never
// handed out (or a double free) is caught at once instead of corrupting memory.
#pragma once

#include "platform/kernel/types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Tag "Wdm " as it reads in memory: 57 64 6D 20.
constexpr ULONG POOL_TAG_WDM = 0x206D6457;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePool(PVOID block);

// Frees the block an owner's pointer holds, if any, and clears the pointer.
template <typename T>
inline void FreePoolAndClear(T*& block) {
    if (block != nullptr) {
        ExFreePool(const_cast<void*>(static_cast<const void*>(block)));
        block = nullptr;
    }
}

namespace pool {

struct Stats {
    size_t liveBlocks;
    size_t liveBytes;
    size_t totalAllocations;
    size_t failedAllocations;
};

Stats GetStats();
// Tag of a live block handed out by the pool.
ULONG TagOf(const void* block);
POOL_TYPE TypeOf(const void* block);

// Fails the Nth allocation from now (1 = the next one); 0 turns injection off.
void FailNthAllocation(size_t n);
// Fails every allocation from the Nth on, until cleared with FailNthAllocation(0).
void FailFromNthAllocation(size_t n);

}  // namespace pool

/*
 * Counts references to decoder table sets and swaps the published one under a spin flag.
 * Publication itself holds one reference, so a set's count reaches zero only after it has been
 * replaced and every decode that pinned it has let go. Whichever caller drops the last reference
 * frees the set.
 */
#include "jpeg/table_set.h"

#include <new>

#include "platform/kernel/pool.h"

namespace {

// Held only to read the published pointer and take a reference, or to swap the pointer: a few
// instructions, so a spin is enough.
class TablesLockGuard {
  public:
    explicit TablesLockGuard(JpegDecoder* d) : lock_(d->tablesLock) {
        while (lock_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TablesLockGuard() { lock_.clear(std::memory_order_release); }

  private:
    std::atomic_flag& lock_;
};

}  // namespace

JpegTables* AllocateTableSet() {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(JpegTables), POOL_TAG_WDM);
    if (memory == nullptr) {
        return nullptr;
    }
    // Pool memory arrives uninitialised, so the set is constructed in place; FreeTableSet pairs
    // this with an explicit destructor call and ExFreePool.
    JpegTables* tables = new (memory) JpegTables{};
    tables->references.store(1, std::memory_order_relaxed);
    return tables;
}

void FreeTableSet(JpegTables* tables) {
    for (int i = 0; i < kJpegSlots; ++i) {
        FreePoolAndClear(tables->dcSpecs[i]);
        FreePoolAndClear(tables->dcDecodeTables[i]);
        FreePoolAndClear(tables->acSpecs[i]);
        FreePoolAndClear(tables->acDecodeTables[i]);
        FreePoolAndClear(tables->quantTables16[i]);
        FreePoolAndClear(tables->quantTables32[i]);
    }
    tables->~JpegTables();
    ExFreePool(tables);
}

JpegTables* AcquireTables(JpegDecoder* d) {
    TablesLockGuard guard(d);
    // The lock must cover both the load and the increment: otherwise PublishTables could swap this
    // set out and drop its last reference in between.
    JpegTables* tables = d->publishedTables.load(std::memory_order_acquire);
    if (tables != nullptr) {
        tables->references.fetch_add(1, std::memory_order_relaxed);
    }
    return tables;
}

void ReleaseTables(JpegTables* tables) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (tables->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeTableSet(tables);
    }
}

void PublishTables(JpegDecoder* d, JpegTables* tables) {
    JpegTables* old;
    {
        TablesLockGuard guard(d);
        old = d->publishedTables.exchange(tables, std::memory_order_acq_rel);
    }
    if (old != nullptr) {
        ReleaseTables(old);
    }
}

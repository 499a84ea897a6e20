/*
 * Tracks saves and restores with a mark in the caller's structure and an atomic count; no register
 * contents are copied here, and each successful save must be paired with one restore of the same
 * structure.
 */
#include "platform/kernel/float_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<bool> gSaveFails{false};
std::atomic<long> gOutstanding{0};
}  // namespace

NTSTATUS KeSaveFloatingPointState(KFLOATING_SAVE* save) {
    if (save == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (gSaveFails) {
        // Cleared so that a restore after this failed save aborts instead of lowering the count.
        save->saved = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    save->saved = 1;
    ++gOutstanding;
    return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(KFLOATING_SAVE* save) {
    if (save == nullptr || save->saved != 1) {
        // Restoring a state that was never saved is a driver bug; make it loud.
        std::fprintf(stderr, "fpstate: restore without a matching save\n");
        std::abort();
    }
    save->saved = 0;
    --gOutstanding;
    return STATUS_SUCCESS;
}

namespace fpstate {
void SetSaveFails(bool fails) { gSaveFails = fails; }
long OutstandingSaves() { return gOutstanding; }
}  // namespace fpstate

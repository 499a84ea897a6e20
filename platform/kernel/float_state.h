// Saving and restoring the floating-point and SIMD register state around SIMD work.
#pragma once

#include "platform/kernel/types.h"

struct KFLOATING_SAVE {
    ULONG saved;  // nonzero between a successful save and its restore
    ULONG reserved[7];
};

NTSTATUS KeSaveFloatingPointState(KFLOATING_SAVE* save);
NTSTATUS KeRestoreFloatingPointState(KFLOATING_SAVE* save);

namespace fpstate {

// Makes every save fail with STATUS_INSUFFICIENT_RESOURCES while set (tests).
void SetSaveFails(bool fails);
// Saves not yet restored, across all threads: 0 whenever no SIMD work is in progress.
long OutstandingSaves();

}  // namespace fpstate

// SIMD work shares its registers with the floating-point unit: it runs only with that state
// saved, and restored afterwards.
#pragma once

#include "platform/kernel/float_state.h"

// Runs `work` between a save and a restore of the floating-point state. FALSE, with nothing run,
// when the state cannot be saved.
template <typename Work>
bool RunWithSimdState(Work&& work) {
    KFLOATING_SAVE save{};
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save))) {
        return false;
    }
    work();
    KeRestoreFloatingPointState(&save);
    return true;
}

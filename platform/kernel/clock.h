// Time services: busy stalls and thread delays.
//
// By default they really wait. In virtual mode (tests, simulation) they only advance a counter, so
// that the waits a sequence makes are observable without being waited.
#pragma once

#include "platform/kernel/types.h"

enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };

void KeStallExecutionProcessor(ULONG microseconds);
// interval: negative = relative, in 100-ns units (positive absolute times are treated as relative).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);

namespace kclock {

void SetVirtual(bool isVirtual);
bool IsVirtual();
// Microseconds waited through the two services since the last reset (virtual or real).
ULONGLONG WaitedMicroseconds();
void ResetWaited();

// Restores the previous mode when it goes out of scope.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() : previous_(IsVirtual()) {
        SetVirtual(true);
        ResetWaited();
    }
    ~ScopedVirtualClock() { SetVirtual(previous_); }
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

private:
    bool previous_;
};

}  // namespace kclock

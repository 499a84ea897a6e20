/*
 * Stalls and delays both end in Wait, which adds the time to an atomic counter and then sleeps
 * unless virtual mode is on, so the count grows the same way in either mode.
 */
#include "platform/kernel/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<bool> gVirtual{false};
std::atomic<ULONGLONG> gWaitedUs{0};

void Wait(ULONGLONG microseconds) {
    gWaitedUs += microseconds;
    if (!gVirtual) {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
}
}  // namespace

void KeStallExecutionProcessor(ULONG microseconds) { Wait(microseconds); }

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
    if (interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG ticks = interval->QuadPart;
    if (ticks < 0) {
        ticks = -ticks;
    }
    // Ten 100-ns ticks make a microsecond: -50000 becomes 50000 ticks, then 5000; a remainder
    // under ten ticks is dropped.
    Wait(static_cast<ULONGLONG>(ticks) / 10);
    return STATUS_SUCCESS;
}

namespace kclock {
void SetVirtual(bool isVirtual) { gVirtual = isVirtual; }
bool IsVirtual() { return gVirtual; }
ULONGLONG WaitedMicroseconds() { return gWaitedUs; }
void ResetWaited() { gWaitedUs = 0; }
}  // namespace kclock

#include "platform/kernel/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace cpu {
namespace {
std::atomic<int> gForced{-1};

unsigned Leaf1Edx() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return edx;
    }
#endif
    return 0;
}
}  // namespace

bool HasMmx() {
    int forced = gForced;
    if (forced >= 0) {
        return forced != 0;
    }
    return (Leaf1Edx() >> 23) & 1;
}

bool HasSse2() {
    // Asked once per frame by the converters: keep the answer, CPUID is slow under a hypervisor.
    static const bool has = (Leaf1Edx() >> 26) & 1;
    return has;
}

void ForceMmx(bool value) { gForced = value ? 1 : 0; }
void ClearForcedMmx() { gForced = -1; }

}  // namespace cpu

/*
 * Stops at the first differing byte, so a result equal to length means a full match.
 */
#include "platform/kernel/types.h"

size_t RtlCompareMemory(const void* a, const void* b, size_t length) {
    const auto* pa = static_cast<const UCHAR*>(a);
    const auto* pb = static_cast<const UCHAR*>(b);
    size_t i = 0;
    while (i < length && pa[i] == pb[i]) {
        ++i;
    }
    return i;
}

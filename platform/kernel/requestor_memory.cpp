/*
 * Turns 32-bit addresses in a requestor's space into host pointers. Each space keeps a
 * mutex-guarded list of non-overlapping regions. ScopedRequestor stores a space in a thread-local
 * pointer, and ProbeRequestorBuffer asks that space to translate, so a probe answers only for the
 * thread it runs on.
 */
#include "platform/kernel/requestor_memory.h"

namespace {

thread_local const RequestorAddressSpace* currentRequestor = nullptr;

// One past the last byte, in 64 bits so that a range ending at the top of the space does not wrap.
ULONGLONG EndOf(ULONG address, ULONG length) {
    return static_cast<ULONGLONG>(address) + length;
}

constexpr ULONGLONG kSpaceEnd = 0x100000000ull;

}  // namespace

bool RequestorAddressSpace::Map(ULONG address, void* host, ULONG length, ULONG access) {
    // An end equal to kSpaceEnd is accepted: 0xFFFFF000 with length 0x1000 ends exactly at the
    // top.
    if (host == nullptr || length == 0 || EndOf(address, length) > kSpaceEnd) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Region& region : regions_) {
        // The ranges are half-open, so [0x1000, 0x2000) and [0x2000, 0x3000) touch without
        // overlapping.
        if (address < EndOf(region.address, region.length) &&
            region.address < EndOf(address, length)) {
            return false;
        }
    }
    regions_.push_back({address, length, static_cast<UCHAR*>(host), access});
    return true;
}

bool RequestorAddressSpace::Unmap(ULONG address) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
        if (it->address == address) {
            regions_.erase(it);
            return true;
        }
    }
    return false;
}

UCHAR* RequestorAddressSpace::Translate(ULONG address, ULONG length, ULONG access) const {
    if (length == 0 || EndOf(address, length) > kSpaceEnd) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Region& region : regions_) {
        // One region must hold the whole range; a range that crosses from one region into an
        // adjacent one fails.
        if (address >= region.address &&
            EndOf(address, length) <= EndOf(region.address, region.length)) {
            if ((region.access & access) != access) {
                return nullptr;
            }
            return region.host + (address - region.address);
        }
    }
    return nullptr;
}

ScopedRequestor::ScopedRequestor(const RequestorAddressSpace* space) : previous_(currentRequestor) {
    currentRequestor = space;
}

// Restoring the previous space, not null, lets scopes nest on one thread.
ScopedRequestor::~ScopedRequestor() {
    currentRequestor = previous_;
}

NTSTATUS ProbeRequestorBuffer(ULONG address, ULONG length, ULONG access, PVOID* systemAddress) {
    *systemAddress = nullptr;
    // Translate would accept an access of 0, since no right could then be missing, so it is
    // refused here.
    if (currentRequestor == nullptr || access == 0) {
        return STATUS_ACCESS_VIOLATION;
    }
    UCHAR* host = currentRequestor->Translate(address, length, access);
    if (host == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *systemAddress = host;
    return STATUS_SUCCESS;
}

// The address space of the application whose request a driver is serving. Some property data
// carries 32-bit addresses in that space; a driver may touch them only after probing them for the
// access it needs, as it would probe user buffers before using them.
//
// A client describes its space as regions of its own memory mapped at 32-bit addresses, each
// readable, writable or both. While the stream class serves one of the client's requests the
// serving thread runs in that space (ScopedRequestor); the driver's probe (requestor_probe.h)
// answers for it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/kernel/requestor_probe.h"

class RequestorAddressSpace {
  public:
    // Maps `length` bytes at `host` to [address, address + length). Refused (false) when the
    // range is empty, runs past the top of the 32-bit space, or overlaps another region.
    bool Map(ULONG address, void* host, ULONG length, ULONG access);
    // Removes the region that starts at `address`; false when there is none.
    bool Unmap(ULONG address);

    // The host memory behind [address, address + length) when one region holds all of it with
    // every right in `access`; null for a length of 0, a range that wraps, or one not so mapped.
    UCHAR* Translate(ULONG address, ULONG length, ULONG access) const;

  private:
    struct Region {
        ULONG address;
        ULONG length;
        UCHAR* host;
        ULONG access;
    };
    mutable std::mutex mutex_;
    std::vector<Region> regions_;
};

// Makes `space` the current thread's requestor until the end of the scope (null: a requestor
// with nothing mapped, so that every probe fails).
class ScopedRequestor {
  public:
    explicit ScopedRequestor(const RequestorAddressSpace* space);
    ~ScopedRequestor();
    ScopedRequestor(const ScopedRequestor&) = delete;
    ScopedRequestor& operator=(const ScopedRequestor&) = delete;

  private:
    const RequestorAddressSpace* previous_;
};

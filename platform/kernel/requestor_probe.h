// The driver's side of the requesting application's address space: addresses that property data
// carries are probed for the access the driver needs before it touches them.
#pragma once

#include "platform/kernel/types.h"

constexpr ULONG REQUESTOR_ACCESS_READ = 0x1;
constexpr ULONG REQUESTOR_ACCESS_WRITE = 0x2;

// Checks that the current requestor can access `length` bytes at `address` with `access`
// (REQUESTOR_ACCESS_READ and/or _WRITE) and gives the system address to use for them.
// STATUS_ACCESS_VIOLATION, with *systemAddress null, when it cannot (also for a length of 0 and
// for a range that wraps).
NTSTATUS ProbeRequestorBuffer(ULONG address, ULONG length, ULONG access, PVOID* systemAddress);

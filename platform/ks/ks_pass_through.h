// The request data of the camera's pass-through property sets: transfers on its serial bus and
// access to its bridge registers. The buffers they name are 32-bit addresses in the requesting
// application's address space (platform/kernel/requestor_memory.h).
#pragma once

#include <cstddef>

#include "platform/kernel/types.h"

// Serial transfer set ids.
constexpr ULONG KSPROPERTY_SERIAL_TRANSFER_WRITE = 0;
constexpr ULONG KSPROPERTY_SERIAL_TRANSFER_READ = 1;

// Register access set ids.
constexpr ULONG KSPROPERTY_REGISTER_ACCESS_WRITE = 0;
constexpr ULONG KSPROPERTY_REGISTER_ACCESS_READ = 1;

struct SERIAL_TRANSFER_DATA {
    ULONG Address;      // one byte: the device's 8-bit write address
    ULONG ReadBuffer;   // bytes read (read)
    ULONG ReadCount;    // bytes to read (read)
    ULONG WriteBuffer;  // data bytes (write) or sub-address bytes (read)
    ULONG WriteCount;
};
static_assert(sizeof(SERIAL_TRANSFER_DATA) == 20);
static_assert(offsetof(SERIAL_TRANSFER_DATA, WriteCount) == 16);

struct REGISTER_ACCESS_DATA {
    ULONG Register;  // bridge register index in the low 16 bits
    ULONG Value;     // a 16-bit value: the source of a write, the destination of a read
};
static_assert(sizeof(REGISTER_ACCESS_DATA) == 8);
static_assert(offsetof(REGISTER_ACCESS_DATA, Value) == 4);

// Basic kernel types and status codes as the minidriver sees them.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOLEAN = std::uint8_t;
using BOOL = std::int32_t;  // 32-bit Boolean used inside kernel-streaming records
using PVOID = void*;
using NTSTATUS = std::int32_t;

// Macros, as the platform has them, so that other C headers defining them agree.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// Both views share the same eight bytes. On a little-endian machine LowPart is the low half and
// the signed HighPart carries the sign: a QuadPart of 0x100000002 reads as LowPart 2 and HighPart
// 1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Codes with the top bit set are negative and count as failures. STATUS_TIMEOUT and STATUS_PENDING
// are positive and so count as success.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Codes from 0x80000000 up do not fit a positive signed 32-bit value, so they are written unsigned
// and cast: 0xC0000001 becomes -1073741823.
constexpr NTSTATUS Status(std::uint32_t code) { return static_cast<NTSTATUS>(code); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = Status(0x00000102);
// Passes NT_SUCCESS although the operation has not finished, so code that needs the final result
// must compare against this code by name.
constexpr NTSTATUS STATUS_PENDING = Status(0x00000103);
// The top two bits give the severity: 0x8 codes are warnings and 0xC codes are errors. NT_SUCCESS
// rejects both, so a caller that accepts a warning must test for it separately.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = Status(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = Status(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = Status(0xC0000005);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = Status(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = Status(0xC00000BB);
constexpr NTSTATUS STATUS_KEY_DELETED = Status(0xC000017C);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = Status(0xC0000185);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = Status(0xC000009D);
constexpr NTSTATUS STATUS_NOT_FOUND = Status(0xC0000225);
constexpr NTSTATUS STATUS_NO_MATCH = Status(0xC0000272);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = Status(0xC0000184);
constexpr NTSTATUS STATUS_CANCELLED = Status(0xC0000120);
constexpr NTSTATUS STATUS_IO_TIMEOUT = Status(0xC00000B5);

// Memory comparison service: the number of leading bytes that are equal.
size_t RtlCompareMemory(const void* a, const void* b, size_t length);

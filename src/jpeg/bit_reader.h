// Input byte reader and bit reader. Entropy-coded bytes reach the bit reader only through
// NextDataByte, which removes byte stuffing and hands markers met inside the data to the marker
// stage. The bit reader holds at most one partly used byte between calls: bitIndex is the position
// of the next unread bit of bitBuffer's low byte (-1 = none, 7 = a whole pending byte).
#pragma once

#include <cstring>

#include "jpeg/decoder_records.h"

// Byte at inputPos, then one on. Past the frame: 0xFF, then 0xD9 (a synthetic EOI). Positions past
// that synthetic marker are never real data; a frame that reaches them fails.
UCHAR ReadInputByte(JpegDecoder* d);
USHORT ReadInputWord(JpegDecoder* d);
UCHAR NextDataByte(JpegDecoder* d);
LONG ReadBit(JpegDecoder* d);
ULONG ReceiveBits(JpegDecoder* d, LONG n);
void ResetDecodingState(JpegDecoder* d);

// The fast readers below look ahead only at bytes that NextDataByte would hand over unchanged
// (plain data bytes before the next 0xFF, no resynchronisation), and consume exactly the bytes the
// bit-by-bit readers would have consumed, so the state after them is the same.

// Unread bits first, then up to seven clean bytes, most significant first. Returns the number of
// valid bits (at the top of the 64-bit window), 32 or more; or 0 when fewer than four clean bytes
// follow, and the bit-by-bit readers must go on.
inline int PeekBits(JpegDecoder* d, std::uint64_t* window) {
    if (d->resyncing != 0 || d->inputPos >= d->inputLength) {
        return 0;
    }
    if (d->inputPos >= d->cleanEnd) {
        const void* ff =
            std::memchr(d->inputData + d->inputPos, 0xFF, d->inputLength - d->inputPos);
        d->cleanEnd = ff != nullptr
                          ? static_cast<std::size_t>(static_cast<const UCHAR*>(ff) - d->inputData)
                          : d->inputLength;
    }
    const std::size_t clean = d->cleanEnd - d->inputPos;
    const int unread = d->bitIndex + 1;
    if (clean < 4 || unread > 8) {
        return 0;  // (more than eight unread bits only after a marker upset the reader)
    }
    const UCHAR* at = d->inputData + d->inputPos;
    std::uint64_t next;
    int bytes;
    if (clean >= 8) {
        std::memcpy(&next, at, 8);
        next = __builtin_bswap64(next) >> 8;
        bytes = 7;
    } else {
        bytes = static_cast<int>(clean < 7 ? clean : 7);
        next = 0;
        for (int i = 0; i < bytes; ++i) {
            next = (next << 8) | at[i];
        }
    }
    const int bits = unread + 8 * bytes;
    const std::uint64_t pending = d->bitBuffer & ((1u << unread) - 1);
    *window = ((pending << (8 * bytes)) | next) << (64 - bits);
    return bits;
}

// Consumes n bits of the window PeekBits returned.
inline void ConsumeBits(JpegDecoder* d, int n) {
    const int unread = d->bitIndex + 1;
    if (n <= unread) {
        d->bitIndex -= n;
        return;
    }
    const int need = n - unread;
    const int bytes = (need + 7) >> 3;
    d->inputPos += static_cast<std::size_t>(bytes);
    d->bitBuffer = d->inputData[d->inputPos - 1];  // the newest byte in the low byte
    d->bitIndex = bytes * 8 - need - 1;
}

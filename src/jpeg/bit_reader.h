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

// The fast bit reader: a 64-bit window refilled eight bytes at a time while no 0xFF is near, and
// a byte at a time (taking stuffed 0xFF 0x00 pairs as NextDataByte does) up to the next marker. It
// takes no byte that NextDataByte would not hand over unchanged, and EndFastBits leaves exactly
// the state the bit-by-bit readers would have left after the same bits, so either kind of reader
// can go on from there.
struct FastBitReader {
    std::uint64_t window;  // unread bits, the next one at the top
    int bits;              // how many
    std::size_t pos;       // next input byte not in the window
    std::size_t cleanEnd;  // no 0xFF in [pos, cleanEnd)
    std::size_t startPos;
    int startUnread;
    LONG taken;    // data bytes taken into the window (a stuffed pair counts once)
    bool stuffed;  // a stuffed pair was taken
};

// Finds the stretch without 0xFF that starts at `pos`.
void FindCleanBytes(JpegDecoder* d, std::size_t pos);
// Byte-at-a-time refill near a 0xFF or the end of the input.
void RefillFastBitsNearMarker(JpegDecoder* d, FastBitReader* r);

// False when only the bit-by-bit readers may go on (resynchronising, or more than a byte of
// unread bits left by a marker).
inline bool BeginFastBits(JpegDecoder* d, FastBitReader* r) {
    if (d->resyncing != 0 || d->bitIndex > 7 || d->bitIndex < -1) {
        return false;
    }
    const int unread = d->bitIndex + 1;
    r->window = unread == 0 ? 0
                            : static_cast<std::uint64_t>(d->bitBuffer & ((1u << unread) - 1))
                                  << (64 - unread);
    r->bits = unread;
    r->pos = d->inputPos;
    r->startPos = d->inputPos;
    r->startUnread = unread;
    r->taken = 0;
    r->stuffed = false;
    if (d->cleanFrom > r->pos || r->pos >= d->cleanEnd) {
        FindCleanBytes(d, r->pos);
    }
    r->cleanEnd = d->cleanEnd;
    return true;
}

// Tops the window up to 56 bits or more where the input allows.
inline void RefillFastBits(JpegDecoder* d, FastBitReader* r) {
    if (r->pos + 8 <= r->cleanEnd) {
        // Eight clean bytes: the bits below the counted ones are the bytes that follow, so a later
        // refill ors the same bits in again.
        std::uint64_t next;
        std::memcpy(&next, d->inputData + r->pos, 8);
        next = __builtin_bswap64(next);
        const int take = (63 - r->bits) >> 3;
        r->window |= next >> r->bits;
        r->pos += static_cast<std::size_t>(take);
        r->taken += take;
        r->bits += take * 8;
        return;
    }
    RefillFastBitsNearMarker(d, r);
}

// Hands the position back to the bit-by-bit readers.
inline void EndFastBits(JpegDecoder* d, const FastBitReader* r) {
    const LONG consumed = r->startUnread + 8 * r->taken - r->bits;
    if (consumed <= r->startUnread) {
        d->bitIndex = r->startUnread - consumed - 1;
        return;
    }
    const LONG need = consumed - r->startUnread;
    const LONG bytes = (need + 7) >> 3;
    d->bitIndex = bytes * 8 - need - 1;
    if (!r->stuffed) {
        d->inputPos = r->startPos + static_cast<std::size_t>(bytes);
        d->bitBuffer = d->inputData[d->inputPos - 1];
        return;
    }
    // Back from the next byte over the data bytes taken but not reached (at most eight): a reader
    // kept open over a scan would otherwise walk all of it. Every 0xFF taken opened a stuffed
    // pair, so a 0x00 after a 0xFF taken is the second byte of one.
    const UCHAR* in = d->inputData;
    std::size_t pos = r->pos;
    bool pair = false;
    for (LONG i = r->taken; i >= bytes; --i) {
        pair = pos >= r->startPos + 2 && in[pos - 1] == 0x00 && in[pos - 2] == 0xFF;
        if (i > bytes) {
            pos -= pair ? 2 : 1;
        }
    }
    d->inputPos = pos;
    d->bitBuffer = pair ? 0xFF : in[pos - 1];
}

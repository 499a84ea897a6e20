/*
 * Feeds the entropy decoder from a bounded input buffer, removing stuffed zero bytes and handling
 * markers met in the data. ReadBit and ReceiveBits draw on bitBuffer, refilled through
 * NextDataByte; bitIndex is the next unread bit, -1 when none is left. RefillFastBitsNearMarker
 * fills a separate 64-bit window and stops in front of a marker.
 */
#include "jpeg/bit_reader.h"

#include "jpeg/markers.h"

UCHAR ReadInputByte(JpegDecoder* d) {
    const std::size_t pos = d->inputPos++;
    if (pos < d->inputLength) {
        return d->inputData[pos];
    }
    // Past its end the input appears to continue with an end-of-image marker. With a length of 10,
    // position 10 gives 0xFF and 11 gives 0xD9; from 12 on an error is also recorded, unless one
    // is already set.
    if (pos == d->inputLength) {
        return 0xFF;
    }
    if (pos > d->inputLength + 1 && d->errorCode == kJpegNoError) {
        d->errorCode = kJpegStreamError;  // read beyond the synthetic EOI: the frame is short
    }
    return 0xD9;
}

USHORT ReadInputWord(JpegDecoder* d) {
    const UCHAR high = ReadInputByte(d);
    const UCHAR low = ReadInputByte(d);
    return static_cast<USHORT>((high << 8) | low);
}

UCHAR NextDataByte(JpegDecoder* d) {
    if (d->resyncing != 0) {
        // Zeros are supplied without consuming input while resyncing is set.
        return 0;
    }
    const UCHAR b = ReadInputByte(d);
    if (b != 0xFF) {
        return b;
    }
    const UCHAR c = ReadInputByte(d);
    if (c == 0x00) {
        return 0xFF;
    }
    // A marker inside entropy-coded data.
    d->errorCode = kJpegStreamError;
    ++d->markersInData;
    if (d->restartsInUse == 0) {
        d->currentMarker = c;
        ProcessMarker(d);
        while (ReadMarker(d) >= 0) {
        }
    }
    return c;
}

LONG ReadBit(JpegDecoder* d) {
    if (d->bitIndex < 0) {
        const UCHAR b = NextDataByte(d);
        d->bitBuffer = b;
        d->bitIndex = 7;
    }
    const LONG bit = static_cast<LONG>((d->bitBuffer >> d->bitIndex) & 1);
    --d->bitIndex;
    return bit;
}

ULONG ReceiveBits(JpegDecoder* d, LONG n) {
    // bitIndex + 1 is the number of unread bits. With 3 left and n = 5, one byte is added, the
    // value is taken 6 bits up, and 6 bits remain.
    while (d->bitIndex + 1 < n) {
        d->bitBuffer <<= 8;
        const UCHAR b = NextDataByte(d);
        d->bitBuffer |= b;
        d->bitIndex += 8;
    }
    const ULONG value = (d->bitBuffer >> (d->bitIndex + 1 - n)) & ((1u << n) - 1);
    d->bitIndex -= n;
    return value;
}

void ResetDecodingState(JpegDecoder* d) {
    d->bitBuffer = 0;
    // Makes the next read fetch a fresh byte.
    d->bitIndex = -1;
    d->resyncing = 0;
    d->restartsInUse = 0;
    d->expectedRestart = 0;
    d->lastRestartFound = 0;
    d->endOfInput = 0;
    d->endOfImage = 1;
}

void FindCleanBytes(JpegDecoder* d, std::size_t pos) {
    d->cleanFrom = pos;
    if (pos >= d->inputLength) {
        d->cleanEnd = pos;
        return;
    }
    // Bytes from cleanFrom up to cleanEnd contain no 0xFF, so they need no marker check: 12 34 FF
    // from position 0 gives a cleanEnd of 2.
    const void* ff = std::memchr(d->inputData + pos, 0xFF, d->inputLength - pos);
    d->cleanEnd = ff != nullptr
                      ? static_cast<std::size_t>(static_cast<const UCHAR*>(ff) - d->inputData)
                      : d->inputLength;
}

void RefillFastBitsNearMarker(JpegDecoder* d, FastBitReader* r) {
    // Only whole bytes are added from here on: clear the look-ahead bits below the counted ones.
    r->window = r->bits == 0 ? 0 : r->window & (~std::uint64_t{0} << (64 - r->bits));
    // (Up to 63 bits, not 64: a clean refill shifts the next bytes right by the count.)
    while (r->bits < 56) {
        UCHAR b;
        if (r->pos < r->cleanEnd) {
            b = d->inputData[r->pos];
            r->pos += 1;
        } else if (r->pos + 1 < d->inputLength && d->inputData[r->pos] == 0xFF &&
                   d->inputData[r->pos + 1] == 0x00) {
            b = 0xFF;
            r->pos += 2;
            r->stuffed = true;
            FindCleanBytes(d, r->pos);
            r->cleanEnd = d->cleanEnd;
        } else {
            return;  // a marker or the end of the input: the bit-by-bit readers take it
        }
        // Places the byte just below the counted bits: with 12 counted, it is shifted up by 44.
        r->window |= static_cast<std::uint64_t>(b) << (56 - r->bits);
        r->bits += 8;
        // Counts data bytes, so a stuffed pair adds one here though pos moved by two.
        r->taken += 1;
    }
}

// Huffman decoding tables: derivation from the code-length counts, the bit-by-bit symbol decoding
// that is the reference, and a look-ahead decoding of the same codes from a window of known bits.
#pragma once

#include "jpeg/decoder_records.h"

// False when the counts name more symbols than a table can hold.
bool DeriveHuffmanTable(const HuffmanSpec* spec, HuffmanDecodeTable* table);

// The next symbol under the current table, bit by bit; 0 after an invalid code (which also starts
// a resynchronisation and fails the frame).
LONG DecodeHuffmanSymbol(JpegDecoder* d);

// EXTEND: a value of `size` bits whose top bit is clear is negative.
inline LONG ExtendBits(ULONG bits, LONG size) {
    const LONG v = static_cast<LONG>(bits);
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

// Entries of HuffmanDecodeTable::fast. Bits 0..3: the code length (0: not resolved by the
// look-up); bits 4..7: code and value bits together when the value bits fit in the look-up too,
// else 0; bits 8..15: the symbol; bits 16..31: the extended value (size = symbol & 15).
constexpr LONG kFastEntryLonger = 0;    // longer than kFastBits: walk on bit by bit
constexpr LONG kFastEntryInvalid = 16;  // no code of the table starts with these bits

inline LONG FastEntryLength(LONG entry) {
    return entry & 15;
}
inline LONG FastEntryTotal(LONG entry) {
    return (entry >> 4) & 15;
}
inline LONG FastEntrySymbol(LONG entry) {
    return (entry >> 8) & 0xFF;
}
inline LONG FastEntryValue(LONG entry) {
    return entry >> 16;
}

// Entries of HuffmanDecodeTable::acFast, each from the entry of `fast` for the same bits.
// Bits 0..5: the bits a taken entry consumes (see below); bits 8..15: the step; bits 16..21: the
// code length (0: not resolved by the look-up). A run/value symbol whose value bits came with the
// look-up has step run + 1, shift count code and value length, and its extended value in bits
// 22..31 (it has at most kFastBits - 1 value bits). End of block has step kAcEntryEndStep and
// shift count the code length. Every other resolved symbol has step and shift count 0 and the
// symbol in bits 24..31; those entries take the general case.
constexpr LONG kAcEntryLonger = 0;        // as kFastEntryLonger
constexpr LONG kAcEntryInvalid = 1 << 6;  // no code of the table starts with these bits
constexpr LONG kAcEntryEndStep = 0x80;    // more than any run can step, so it ends the block
static_assert(kFastBits <= 10, "an acFast value has 10 bits");

inline LONG AcEntryShift(LONG entry) {
    return entry & 63;
}
inline LONG AcEntryStep(LONG entry) {
    return (entry >> 8) & 0xFF;
}
inline LONG AcEntryLength(LONG entry) {
    return (entry >> 16) & 63;
}
inline LONG AcEntryValue(LONG entry) {
    return entry >> 22;
}
inline LONG AcEntrySymbol(LONG entry) {
    return static_cast<LONG>(static_cast<ULONG>(entry) >> 24);
}

// Entries of HuffmanDecodeTable::acPair. Bits 0..7: the bits both symbols take; 8..15: the bits
// the first takes; 16..23: the first's step (as in acFast: run + 1, kAcEntryEndStep for the end of
// block, 0 when the look-up does not resolve a symbol of those kinds); 24..31: the second's step (0
// when there is none); 32..47: the second's value. The first symbol's code lies within the look-up
// but its value bits need not (code and value take at most kAcPairFirstBits): bits 48..55 hold its
// code length and 56..63 64 minus its value bits, and its value is read from the window. A second
// symbol is there only when both lie within the look-up.
constexpr LONG kAcPairFirstBits = 18;  // three look-ups fit the 56 bits a clean refill leaves
inline LONG AcPairTotal(std::uint64_t entry) {
    return static_cast<LONG>(entry & 0xFF);
}
inline LONG AcPairFirstBits(std::uint64_t entry) {
    return static_cast<LONG>((entry >> 8) & 0xFF);
}
inline LONG AcPairFirstStep(std::uint64_t entry) {
    return static_cast<LONG>((entry >> 16) & 0xFF);
}
inline LONG AcPairSecondStep(std::uint64_t entry) {
    return static_cast<LONG>((entry >> 24) & 0xFF);
}
inline std::int16_t AcPairSecondValue(std::uint64_t entry) {
    return static_cast<std::int16_t>(entry >> 32);
}
// The first symbol's value, from the window the entry was looked up with.
inline LONG AcPairFirstValue(std::uint64_t entry, std::uint64_t window) {
    const std::uint64_t bits = window << ((entry >> 48) & 63);
    const unsigned dropped = static_cast<unsigned>(entry >> 56);  // 64 - value bits, 49..63
    const auto raw = static_cast<LONG>(bits >> dropped);
    // EXTEND: a clear top bit makes the value negative.
    return static_cast<std::int64_t>(bits) < 0
               ? raw
               : raw - static_cast<LONG>(~std::uint64_t{0} >> dropped);
}

// The symbol of a code longer than kFastBits at the top of `window` (whose look-up gave `entry`),
// carrying on as the bit-by-bit decoding would from bit kFastBits; -1 for an invalid code.
inline LONG LongCodeSymbol(const HuffmanSpec* spec, const HuffmanDecodeTable* table,
                           std::uint64_t window, LONG entry, int* length) {
    if (entry != kFastEntryLonger) {
        return -1;
    }
    LONG code = static_cast<LONG>(window >> (64 - kFastBits));
    LONG l = kFastBits;
    while (code > table->maxCode[l] && l < table->maxLength) {
        code = 2 * code + static_cast<LONG>((window >> (63 - l)) & 1);
        ++l;
    }
    if (code > table->maxCode[l]) {
        return -1;
    }
    const LONG j = table->valuePtr[l] + code - table->minCode[l];
    if (j < 0 || j >= spec->symbolCount) {
        return -1;
    }
    *length = l;
    return spec->symbols[j];
}

// The symbol at the top of `window` and its code length, or -1 when the code is invalid (the
// bit-by-bit procedure must then run, for its error handling). `window` holds at least 32 valid
// bits.
inline LONG LookAheadSymbol(const HuffmanSpec* spec, const HuffmanDecodeTable* table,
                            std::uint64_t window, int* length) {
    const LONG entry = table->fast[window >> (64 - kFastBits)];
    if (FastEntryLength(entry) != 0) {
        *length = FastEntryLength(entry);
        return FastEntrySymbol(entry);
    }
    return LongCodeSymbol(spec, table, window, entry, length);
}

// Huffman decoding tables: derivation from the code-length counts, the bit-by-bit symbol decoding
// that is the reference, and a look-ahead decoding of the same codes from a window of known bits.
#pragma once

#include "jpeg/decoder_records.h"

// False when the counts name more symbols than a table can hold.
bool DeriveHuffmanTable(const HuffmanSpec* spec, HuffmanDecodeTable* table);

// The next symbol under the current table, bit by bit; 0 after an invalid code (which also starts
// a resynchronisation and fails the frame).
LONG DecodeHuffmanSymbol(JpegDecoder* d);

// The symbol at the top of `window` and its code length, or -1 when the reference must decide
// (an invalid code). `window` holds at least 32 valid bits.
inline LONG LookAheadSymbol(const HuffmanSpec* spec, const HuffmanDecodeTable* table,
                            std::uint64_t window, int* length) {
    const unsigned top = static_cast<unsigned>(window >> 56);
    const int known = table->lookaheadLength[top];
    if (known != 0) {
        if (known > 8) {
            return -1;
        }
        *length = known;
        return table->lookaheadSymbol[top];
    }
    // Longer than eight bits: carry on as the bit-by-bit decoding would from the eighth bit.
    LONG code = static_cast<LONG>(top);
    LONG l = 8;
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

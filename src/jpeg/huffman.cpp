#include "jpeg/huffman.h"

#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"

namespace {

constexpr UCHAR kLookAheadUndecided = 0;  // the code is longer than eight bits
constexpr UCHAR kLookAheadInvalid = 0xFF;

// What the bit-by-bit procedure does with the eight bits `top`: a code length 1..8, or one of the
// two markers above. Derived from the decoding table itself so both decodings agree by
// construction.
UCHAR ResolveEightBits(const HuffmanSpec* spec, const HuffmanDecodeTable* table, unsigned top,
                       UCHAR* symbol) {
    LONG code = static_cast<LONG>(top >> 7);
    LONG l = 1;
    while (code > table->maxCode[l] && l < table->maxLength) {
        if (l == 8) {
            return kLookAheadUndecided;
        }
        code = 2 * code + static_cast<LONG>((top >> (7 - l)) & 1);
        ++l;
    }
    if (code > table->maxCode[l]) {
        return kLookAheadInvalid;
    }
    const LONG j = table->valuePtr[l] + code - table->minCode[l];
    if (j < 0 || j >= spec->symbolCount) {
        return kLookAheadInvalid;
    }
    *symbol = static_cast<UCHAR>(spec->symbols[j]);
    return static_cast<UCHAR>(l);
}

}  // namespace

bool DeriveHuffmanTable(const HuffmanSpec* spec, HuffmanDecodeTable* table) {
    LONG sizes[kMaxHuffmanSymbols + 1];
    LONG codes[kMaxHuffmanSymbols];
    LONG count = 0;
    for (LONG length = 1; length <= 16; ++length) {
        for (LONG i = 0; i < spec->codeCounts[length]; ++i) {
            if (count == kMaxHuffmanSymbols) {
                return false;
            }
            sizes[count++] = length;
        }
    }
    sizes[count] = 0;
    LONG code = 0;
    LONG size = sizes[0];
    for (LONG k = 0; k < count;) {
        while (k < count && sizes[k] == size) {
            codes[k++] = code++;
        }
        code <<= 1;
        ++size;
    }
    table->maxLength = 1;
    LONG first = 0;
    for (LONG length = 1; length <= 16; ++length) {
        if (spec->codeCounts[length] == 0) {
            table->maxCode[length] = -1;
            table->minCode[length] = 0;
            table->valuePtr[length] = 0;
            continue;
        }
        table->valuePtr[length] = first;
        table->minCode[length] = codes[first];
        first += spec->codeCounts[length];
        table->maxCode[length] = codes[first - 1];
        table->maxLength = length;
    }
    for (unsigned top = 0; top < 256; ++top) {
        UCHAR symbol = 0;
        table->lookaheadLength[top] = ResolveEightBits(spec, table, top, &symbol);
        table->lookaheadSymbol[top] = symbol;
    }
    return true;
}

LONG DecodeHuffmanSymbol(JpegDecoder* d) {
    const HuffmanDecodeTable* table = d->currentTable;
    LONG code = ReadBit(d);
    LONG l = 1;
    while (code > table->maxCode[l] && l < table->maxLength) {
        code = 2 * code + ReadBit(d);
        ++l;
    }
    if (code > table->maxCode[l]) {
        ResynchronizeAtRestart(d);
        d->errorCode = kJpegStreamError;
        return 0;
    }
    const LONG j = table->valuePtr[l] + code - table->minCode[l];
    if (j < 0 || j >= d->currentSpec->symbolCount) {
        ResynchronizeAtRestart(d);
        d->errorCode = kJpegStreamError;
        return 0;
    }
    return d->currentSpec->symbols[j];
}

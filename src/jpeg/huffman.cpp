#include "jpeg/huffman.h"

#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"

namespace {

// What the bit-by-bit procedure does with the kFastBits bits `top`: the table entry (see
// FastEntry* in huffman.h). Derived from the decoding table itself so that both decodings agree by
// construction.
LONG ResolveFastBits(const HuffmanSpec* spec, const HuffmanDecodeTable* table, unsigned top) {
    LONG code = static_cast<LONG>(top >> (kFastBits - 1));
    LONG l = 1;
    while (code > table->maxCode[l] && l < table->maxLength) {
        if (l == kFastBits) {
            return kFastEntryLonger;
        }
        code = 2 * code + static_cast<LONG>((top >> (kFastBits - 1 - l)) & 1);
        ++l;
    }
    if (code > table->maxCode[l]) {
        return kFastEntryInvalid;
    }
    const LONG j = table->valuePtr[l] + code - table->minCode[l];
    if (j < 0 || j >= spec->symbolCount) {
        return kFastEntryInvalid;
    }
    const LONG symbol = spec->symbols[j];
    if (symbol < 0 || symbol > 255) {
        return kFastEntryLonger;  // (no table the driver builds has one) left to the walk
    }
    const LONG size = symbol & 15;
    LONG entry = (symbol << 8) | l;
    if (l + size <= kFastBits) {
        const LONG bits = static_cast<LONG>(top >> (kFastBits - l - size)) & ((1 << size) - 1);
        const LONG value = size == 0 ? 0 : ExtendBits(static_cast<ULONG>(bits), size);
        entry |= ((l + size) << 4) | static_cast<LONG>(static_cast<ULONG>(value) << 16);
    }
    return entry;
}

// The acFast entry for the `fast` entry `entry`.
LONG AcEntryFor(LONG entry) {
    if (entry == kFastEntryLonger) {
        return kAcEntryLonger;
    }
    if (entry == kFastEntryInvalid) {
        return kAcEntryInvalid;
    }
    const LONG length = FastEntryLength(entry);
    const LONG symbol = FastEntrySymbol(entry);
    const LONG total = FastEntryTotal(entry);
    if (symbol == 0x00) {
        return length | (kAcEntryEndStep << 8) | (length << 16);
    }
    if ((symbol & 15) != 0 && total != 0) {
        const ULONG value = static_cast<ULONG>(FastEntryValue(entry));
        return static_cast<LONG>(static_cast<ULONG>(total) |
                                 static_cast<ULONG>(((symbol >> 4) + 1) << 8) |
                                 static_cast<ULONG>(length << 16) | (value << 22));
    }
    return static_cast<LONG>(static_cast<ULONG>(length << 16) | (static_cast<ULONG>(symbol) << 24));
}

// A symbol the pair look-up takes, from the `fast` entry for its bits: its step, the bits it takes
// and its value; false for a symbol of another kind or one not held whole by `available` bits.
bool PairSymbol(LONG entry, LONG available, LONG* step, LONG* taken, LONG* value) {
    const LONG length = FastEntryLength(entry);
    if (length == 0) {
        return false;  // longer or invalid
    }
    const LONG symbol = FastEntrySymbol(entry);
    if (symbol == 0x00) {
        *step = kAcEntryEndStep;
        *taken = length;
        *value = 0;
        return length <= available;
    }
    const LONG total = FastEntryTotal(entry);
    if ((symbol & 15) == 0 || total == 0 || total > available) {
        return false;
    }
    *step = (symbol >> 4) + 1;
    *taken = total;
    *value = FastEntryValue(entry);
    return true;
}

// The first symbol of a pair look-up, from the `fast` entry for its bits: the end of block, or a
// run/value symbol of at most kAcPairFirstBits code and value bits (its code within the look-up).
bool PairFirstSymbol(LONG entry, LONG* step, LONG* taken, LONG* length, LONG* size) {
    *length = FastEntryLength(entry);
    if (*length == 0) {
        return false;  // longer or invalid
    }
    const LONG symbol = FastEntrySymbol(entry);
    *size = symbol & 15;
    if (symbol == 0x00) {
        *step = kAcEntryEndStep;
        *taken = *length;
        return true;
    }
    if (*size == 0 || *length + *size > kAcPairFirstBits) {
        return false;
    }
    *step = (symbol >> 4) + 1;
    *taken = *length + *size;
    return true;
}

// The acPair entry for the kFastBits bits `top`. The second symbol is resolved from the bits left
// with zeros below them; it is kept only when it lies wholly within the bits left, so those zeros
// decide nothing.
std::uint64_t AcPairFor(const HuffmanSpec* spec, const HuffmanDecodeTable* table, unsigned top) {
    LONG step1 = 0;
    LONG taken1 = 0;
    LONG length1 = 0;
    LONG size1 = 0;
    if (!PairFirstSymbol(table->fast[top], &step1, &taken1, &length1, &size1)) {
        return 0;
    }
    LONG step2 = 0;
    LONG taken2 = 0;
    LONG value2 = 0;
    if (step1 != kAcEntryEndStep && taken1 < kFastBits) {
        const unsigned rest = (top << taken1) & ((1u << kFastBits) - 1);
        LONG s = 0;
        LONG t = 0;
        LONG v = 0;
        if (PairSymbol(ResolveFastBits(spec, table, rest), kFastBits - taken1, &s, &t, &v)) {
            step2 = s;
            taken2 = t;
            if (s != kAcEntryEndStep) {
                value2 = v;
            }
        }
    }
    return static_cast<std::uint64_t>(taken1 + taken2) | (static_cast<std::uint64_t>(taken1) << 8) |
           (static_cast<std::uint64_t>(step1) << 16) | (static_cast<std::uint64_t>(step2) << 24) |
           (static_cast<std::uint64_t>(static_cast<std::uint16_t>(value2)) << 32) |
           (static_cast<std::uint64_t>(length1) << 48) |
           (static_cast<std::uint64_t>(64 - size1) << 56);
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
    for (unsigned top = 0; top < (1u << kFastBits); ++top) {
        table->fast[top] = ResolveFastBits(spec, table, top);
        table->acFast[top] = AcEntryFor(table->fast[top]);
    }
    for (unsigned top = 0; top < (1u << kFastBits); ++top) {
        table->acPair[top] = AcPairFor(spec, table, top);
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

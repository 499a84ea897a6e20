#include "jpeg/coefficient_decoding.h"

#include <cstring>

#include "jpeg/bit_reader.h"
#include "jpeg/huffman.h"
#include "jpeg/markers.h"

namespace {

inline LONG WrapAdd(LONG a, LONG b) {
    return static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b));
}

inline std::uint64_t LoadBigEndian64(const UCHAR* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, 8);
    return __builtin_bswap64(value);
}

// The DC difference of a block decoded by DecodeAcFast first (see there).
struct DcFirst {
    const HuffmanSpec* spec;
    const HuffmanDecodeTable* table;
    bool taken;  // out: the DC was taken and block[0] written
};

// AC symbols from the fast reader, from coefficient *k on, until the block ends (true, with the
// result in *result) or the next symbol needs the bit-by-bit procedure: fewer than 32 bits before
// a marker or the end of the input, or an invalid code (false, nothing of that symbol consumed).
// With kDc, the block's DC difference comes first, as TakeDcDifference takes it, the window staying
// in registers from one to the other; when it cannot be taken (dc->taken false) nothing is
// consumed, and after it no AC symbol is taken if the frame already has an error.
template <typename Coef, bool kDc = false>
[[gnu::always_inline]] inline bool DecodeAcFast(JpegDecoder* d, FastBitReader* r,
                                                const HuffmanSpec* spec,
                                                const HuffmanDecodeTable* table, Coef* block,
                                                LONG* k, LONG* result, DcFirst* dc = nullptr) {
    const UCHAR* input = d->inputData;
    // The reader's state in locals: the refill from clean bytes is done here, the one near a
    // marker through the reader.
    std::uint64_t window = r->window;
    int bits = r->bits;
    std::size_t pos = r->pos;
    std::size_t cleanEnd = r->cleanEnd;
    // Clean refills advance the data bytes taken exactly as far as pos: counted from here.
    std::size_t takenFrom = pos;
    std::ptrdiff_t at = *k;  // pointer-wide: it indexes the zig-zag table
    bool ended = false;
    bool single = false;  // the next symbol is taken on its own
    auto handBack = [&] {
        r->window = window;
        r->bits = bits;
        r->pos = pos;
        r->cleanEnd = cleanEnd;
        r->taken += static_cast<LONG>(pos - takenFrom);
        takenFrom = pos;
    };
    // Tops the window up from clean bytes, without a test of how many bits are left (the bits
    // below the counted ones are the bytes that follow, so a later refill ors the same bits in
    // again): it then ends with 56 to 63 bits. Near a marker, and only below `low` bits, the
    // reader takes bytes one at a time; true when it did.
    auto refill = [&](int low) {
        if (__builtin_expect(pos + 8 <= cleanEnd, 1)) {
            window |= LoadBigEndian64(input + pos) >> bits;
            pos += static_cast<std::size_t>((63 - bits) >> 3);
            bits |= 56;
            return false;
        }
        if (bits >= low) {
            return false;
        }
        handBack();
        RefillFastBitsNearMarker(d, r);
        window = r->window;
        bits = r->bits;
        pos = r->pos;
        takenFrom = pos;
        cleanEnd = r->cleanEnd;
        return true;
    };
    if constexpr (kDc) {
        dc->taken = false;
        refill(32);
        if (bits < 32) {
            handBack();
            return false;
        }
        const LONG entry = dc->table->fast[window >> (64 - kFastBits)];
        int length = FastEntryLength(entry);
        const LONG s = length != 0 ? FastEntrySymbol(entry)
                                   : LongCodeSymbol(dc->spec, dc->table, window, entry, &length);
        if (s < 0 || s >= 16) {  // larger categories take the reference's error handling
            handBack();
            return false;
        }
        // As TakeDcDifference: the value bits with no branch on their number.
        window <<= length;
        const LONG raw = static_cast<LONG>((window >> 1) >> (63 - s));  // 0 when s is 0
        const LONG value = raw < ((1 << s) >> 1) ? raw - (1 << s) + 1 : raw;
        window <<= s;
        bits -= length + static_cast<int>(s);
        d->dcPredictorValue = WrapAdd(d->dcPredictorValue, value);
        block[0] = static_cast<Coef>(d->dcPredictorValue);
        dc->taken = true;
        if (d->errorCode == kJpegStreamError) {
            handBack();
            return false;
        }
    }
    while (at < 64) {
        // Every symbol, the window topped up first.
        if (__builtin_expect(refill(3 * kAcPairFirstBits), 0)) {
            if (bits < 32) {  // the longest code and its value bits take 31
                break;
            }
            if (bits < 3 * kAcPairFirstBits) {
                single = true;  // at a marker: enough bits for one symbol at a time
            }
        }
        if (__builtin_expect(!single, 1)) {
            // Up to three look-ups of one or two symbols each: each takes at most
            // kAcPairFirstBits of the bits there, so every look-up still sees valid bits. Whatever
            // the pair look-up does not take whole (a longer code or value, a run of sixteen
            // zeros, a symbol that reaches the last coefficient or runs past it) is taken on its
            // own below.
            bool done = false;
            for (int n = 0; n < 3; ++n) {
                const std::uint64_t e = table->acPair[window >> (64 - kFastBits)];
                const std::ptrdiff_t st1 = AcPairFirstStep(e);
                if (__builtin_expect(st1 == 0 || at + st1 >= 64, 0)) {
                    if (st1 == kAcEntryEndStep) {
                        const LONG length = AcPairFirstBits(e);
                        window <<= length;
                        bits -= length;
                        *result = static_cast<LONG>(at);
                        ended = true;
                        done = true;
                    } else {
                        single = true;
                    }
                    break;
                }
                at += st1;
                const Coef value1 = static_cast<Coef>(AcPairFirstValue(e, window));
                const std::ptrdiff_t st2 = AcPairSecondStep(e);
                if (__builtin_expect(at + st2 >= 64, 0)) {
                    block[kZigzagToNatural[at - 1]] = value1;
                    if (st2 == kAcEntryEndStep) {
                        const LONG length = AcPairTotal(e);
                        window <<= length;
                        bits -= length;
                        *result = static_cast<LONG>(at);
                        ended = true;
                        done = true;
                    } else {
                        // The second symbol again, on its own.
                        const LONG length = AcPairFirstBits(e);
                        window <<= length;
                        bits -= length;
                    }
                    break;
                }
                // Without a second symbol the second store goes where the first value then lands.
                block[kZigzagToNatural[at + st2 - 1]] = static_cast<Coef>(AcPairSecondValue(e));
                block[kZigzagToNatural[at - 1]] = value1;
                at += st2;
                const LONG length = AcPairTotal(e);
                window <<= length;
                bits -= length;
            }
            if (done) {
                break;
            }
            continue;
        }
        single = false;
        const LONG entry = table->acFast[window >> (64 - kFastBits)];
        const LONG step = AcEntryStep(entry);
        // Most symbols: a nonzero value whose bits came with the look-up, or the end of block.
        if (__builtin_expect(step != 0, 1)) {
            LONG e = entry;
            std::ptrdiff_t st = step;
            at += st;
            if (at >= 64) {
                if (at > 64) {
                    // The end of block, or a run past the last coefficient (a failure): the
                    // code only is consumed.
                    const LONG length = AcEntryLength(e);
                    window <<= length;
                    bits -= length;
                    *result = static_cast<LONG>(st == kAcEntryEndStep ? at - st : at - 1);
                    ended = true;
                    break;
                }
                // The last position: complete.
            }
            block[kZigzagToNatural[at - 1]] = static_cast<Coef>(AcEntryValue(e));
            window <<= AcEntryShift(e);
            bits -= AcEntryShift(e);
            continue;
        }
        int length = AcEntryLength(entry);
        LONG rs;
        if (length != 0) {
            rs = AcEntrySymbol(entry);
        } else {
            rs = LongCodeSymbol(spec, table, window, entry, &length);
            if (rs < 0) {
                break;
            }
        }
        const LONG size = rs & 15;
        const LONG run = (rs >> 4) & 15;
        if (size == 0) {
            window <<= length;
            bits -= length;
            if (run != 15) {
                *result = static_cast<LONG>(at);  // end of block
                ended = true;
                break;
            }
            at += 16;
            continue;
        }
        at += run;
        if (at > 63) {
            window <<= length;
            bits -= length;
            *result = static_cast<LONG>(at);
            ended = true;
            break;
        }
        // (A value whose bits came with the look-up took the case above.)
        window <<= length;
        const LONG value = ExtendBits(static_cast<ULONG>(window >> (64 - size)), size);
        window <<= size;
        bits -= length + size;
        block[kZigzagToNatural[at]] = static_cast<Coef>(value);
        ++at;
    }
    r->window = window;
    r->bits = bits;
    r->pos = pos;
    r->cleanEnd = cleanEnd;
    r->taken += static_cast<LONG>(pos - takenFrom);
    *k = static_cast<LONG>(at);
    if (!ended && at >= 64) {
        *result = 63;  // full (or a ZRL reached the end): complete
        ended = true;
    }
    return ended;
}

// Coefficients k..63, symbol by symbol, the fast reader taking over wherever it can.
template <typename Coef>
LONG DecodeAcFrom(JpegDecoder* d, Coef* block, LONG k) {
    // An error already in the frame fails the block at its first symbol: the reference does that.
    const bool fast = !d->useReferenceHuffman;
    while (k < 64) {
        if (fast && d->errorCode != kJpegStreamError) {
            FastBitReader reader;
            if (BeginFastBits(d, &reader)) {
                LONG result = 0;
                const bool ended =
                    DecodeAcFast(d, &reader, d->currentSpec, d->currentTable, block, &k, &result);
                EndFastBits(d, &reader);
                if (ended) {
                    return result;
                }
            }
        }
        // One symbol bit by bit, then the fast reader again.
        if (d->inputPos > d->inputLength) {
            return 65;
        }
        const LONG rs = DecodeHuffmanSymbol(d);
        if (d->errorCode == kJpegStreamError) {
            return 65;
        }
        const LONG s = rs & 15;
        const LONG r = (rs >> 4) & 15;
        if (s == 0) {
            if (r != 15) {
                return k;
            }
            k += 16;
            continue;
        }
        k += r;
        if (k > 63) {
            return k;
        }
        block[kZigzagToNatural[k]] = static_cast<Coef>(ExtendBits(ReceiveBits(d, s), s));
        ++k;
    }
    return 63;  // the block filled up to its last coefficient (or a ZRL reached it): complete
}

template <typename Coef>
void ClearAc(Coef* block) {
    for (int k = 1; k < 64; ++k) {
        block[k] = 0;
    }
}

// The DC difference at the top of the reader's window, added to the predictor; false (nothing
// consumed) when the bit-by-bit procedure must decode it.
[[gnu::always_inline]] inline bool TakeDcDifference(JpegDecoder* d, FastBitReader* reader) {
    if (reader->bits < 32) {
        RefillFastBits(d, reader);
        if (reader->bits < 32) {
            return false;
        }
    }
    const LONG entry = d->currentTable->fast[reader->window >> (64 - kFastBits)];
    int length = FastEntryLength(entry);
    const LONG s = length != 0 ? FastEntrySymbol(entry)
                               : LongCodeSymbol(d->currentSpec, d->currentTable, reader->window,
                                                entry, &length);
    if (s < 0 || s >= 16) {  // larger categories take the reference's error handling
        return false;
    }
    // The value bits straight from the window, whatever their number (0 included), with no
    // branch on it: the DC category changes from block to block.
    std::uint64_t window = reader->window << length;
    const LONG raw = static_cast<LONG>((window >> 1) >> (63 - s));  // 0 when s is 0
    const LONG value = raw < ((1 << s) >> 1) ? raw - (1 << s) + 1 : raw;
    reader->window = window << s;
    reader->bits -= length + static_cast<int>(s);
    d->dcPredictorValue = WrapAdd(d->dcPredictorValue, value);
    return true;
}

LONG DecodeDcBitByBit(JpegDecoder* d) {
    const LONG s = DecodeHuffmanSymbol(d);
    if (s == 0) {
        return d->dcPredictorValue;
    }
    if (s > 16) {
        // A category the bit reader cannot deliver: only tables other than the driver's have it.
        d->errorCode = kJpegStreamError;
        return d->dcPredictorValue;
    }
    d->dcPredictorValue = WrapAdd(d->dcPredictorValue, ExtendBits(ReceiveBits(d, s), s));
    return d->dcPredictorValue;
}

// DC and AC of one block through one fast reader, as DecodeDcCoefficient then
// DecodeAcCoefficients would decode them.
template <typename Coef>
LONG DecodeBlock(JpegDecoder* d, const HuffmanSpec* dcSpec, const HuffmanDecodeTable* dcTable,
                 const HuffmanSpec* acSpec, const HuffmanDecodeTable* acTable, Coef* block) {
    d->currentSpec = dcSpec;
    d->currentTable = dcTable;
    FastBitReader reader;
    bool fast = !d->useReferenceHuffman && BeginFastBits(d, &reader);
    if (fast && !TakeDcDifference(d, &reader)) {
        EndFastBits(d, &reader);
        fast = false;
    }
    const LONG dc = fast ? d->dcPredictorValue : DecodeDcBitByBit(d);
    block[0] = static_cast<Coef>(dc);
    ClearAc(block);
    d->currentSpec = acSpec;
    d->currentTable = acTable;
    LONG k = 1;
    if (fast) {
        if (d->errorCode != kJpegStreamError) {
            LONG result = 0;
            const bool ended = DecodeAcFast(d, &reader, acSpec, acTable, block, &k, &result);
            EndFastBits(d, &reader);
            if (ended) {
                return result;
            }
        } else {
            EndFastBits(d, &reader);
        }
    }
    return DecodeAcFrom(d, block, k);
}

}  // namespace

LONG DecodeDcCoefficient(JpegDecoder* d) {
    if (!d->useReferenceHuffman) {
        FastBitReader reader;
        if (BeginFastBits(d, &reader)) {
            const bool taken = TakeDcDifference(d, &reader);
            EndFastBits(d, &reader);
            if (taken) {
                return d->dcPredictorValue;
            }
        }
    }
    return DecodeDcBitByBit(d);
}

LONG DecodeAcCoefficients(JpegDecoder* d, LONG* block) {
    ClearAc(block);
    return DecodeAcFrom(d, block, 1);
}
LONG DecodeAcCoefficients(JpegDecoder* d, std::int16_t* block) {
    ClearAc(block);
    return DecodeAcFrom(d, block, 1);
}

LONG DecodeBlockCoefficients(JpegDecoder* d, const HuffmanSpec* dcSpec,
                             const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                             const HuffmanDecodeTable* acTable, LONG* block) {
    return DecodeBlock(d, dcSpec, dcTable, acSpec, acTable, block);
}
LONG DecodeBlockCoefficients(JpegDecoder* d, const HuffmanSpec* dcSpec,
                             const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                             const HuffmanDecodeTable* acTable, std::int16_t* block) {
    return DecodeBlock(d, dcSpec, dcTable, acSpec, acTable, block);
}

LONG DecodeScanBlock(JpegDecoder* d, ScanReader* s, const HuffmanSpec* dcSpec,
                     const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                     const HuffmanDecodeTable* acTable, std::int16_t* block) {
    if (!s->open && !d->useReferenceHuffman) {
        s->open = BeginFastBits(d, &s->reader);
    }
    LONG k = 1;
    bool dcTaken = false;
    if (s->open) {
        DcFirst dc{dcSpec, dcTable, false};
        LONG result = 0;
        const bool ended = DecodeAcFast<std::int16_t, true>(d, &s->reader, acSpec, acTable, block,
                                                            &k, &result, &dc);
        d->currentSpec = acSpec;
        d->currentTable = acTable;
        if (ended) {
            return result;  // the reader stays open for the next block
        }
        CloseScanReader(d, s);
        dcTaken = dc.taken;
    }
    if (!dcTaken) {
        d->currentSpec = dcSpec;
        d->currentTable = dcTable;
        block[0] = static_cast<std::int16_t>(DecodeDcBitByBit(d));
        d->currentSpec = acSpec;
        d->currentTable = acTable;
    }
    return DecodeAcFrom(d, block, k);
}

void CloseScanReader(JpegDecoder* d, ScanReader* s) {
    if (s->open) {
        EndFastBits(d, &s->reader);
        s->open = false;
    }
}

void ResetDcPredictors(JpegDecoder* d) {
    for (LONG& predictor : d->scan.dcPredictor) {
        predictor = 0;
    }
}

void ProcessRestartBoundary(JpegDecoder* d) {
    const LONG interval = d->frame.restartInterval;
    if (interval != 0) {
        d->restartsInUse = 1;
    }
    if (d->currentMcu == 0 || interval == 0 || d->currentMcu % interval != 0) {
        return;
    }
    if (d->resyncing == 0) {
        ReadRestartMarker(d);
    }
    if (d->resyncing != 0 && (d->currentMcu / interval) % 8 == (d->lastRestartFound + 1) % 8) {
        d->resyncing = 0;
    }
    ResetDcPredictors(d);
}

void ReadRestartMarker(JpegDecoder* d) {
    LONG code;
    for (;;) {
        code = ReadMarker(d);
        if (code < 0) {
            d->errorCode = kJpegStreamError;
            ResynchronizeAtRestart(d);
            return;
        }
        if ((code & 0xF8) == 0xD0 || d->aborted) {
            break;
        }
    }
    if ((code & 7) != d->expectedRestart) {
        d->errorCode = kJpegStreamError;
    }
    d->expectedRestart = (d->expectedRestart + 1) & 7;
    while (ReadMarker(d) >= 0 && !d->aborted) {
    }
}

void ResynchronizeAtRestart(JpegDecoder* d) {
    if (d->restartsInUse == 0) {
        d->errorCode = kJpegStreamError;
        return;
    }
    UCHAR m;
    for (;;) {
        while (d->inputPos < d->inputLength && d->inputData[d->inputPos] != 0xFF) {
            ++d->inputPos;
        }
        if (d->inputPos + 1 >= d->inputLength) {
            d->inputPos = d->inputLength;
            d->errorCode = kJpegStreamError;
            return;
        }
        m = d->inputData[d->inputPos + 1];
        d->inputPos += 2;
        if ((m & 0xF8) == 0xD0) {
            break;
        }
    }
    d->lastRestartFound = m & 7;
    d->resyncing = 1;
    d->expectedRestart = (m + 1) & 7;
    d->bitBuffer = 0;
    d->bitIndex = -1;
    ResetDcPredictors(d);
}

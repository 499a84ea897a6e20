#include "jpeg/coefficient_decoding.h"

#include "jpeg/bit_reader.h"
#include "jpeg/huffman.h"
#include "jpeg/markers.h"

namespace {

// EXTEND: a value whose top bit is clear is negative.
inline LONG Extend(ULONG bits, LONG size) {
    const LONG v = static_cast<LONG>(bits);
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

inline LONG WrapAdd(LONG a, LONG b) {
    return static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b));
}

template <typename Coef>
LONG DecodeAc(JpegDecoder* d, Coef* block) {
    for (int k = 1; k < 64; ++k) {
        block[k] = 0;
    }
    LONG k = 1;
    const bool fast = !d->useReferenceHuffman;
    const HuffmanSpec* spec = d->currentSpec;
    const HuffmanDecodeTable* table = d->currentTable;
    while (k < 64) {
        if (d->inputPos > d->inputLength) {
            return 65;
        }
        std::uint64_t window = 0;
        const int available = fast ? PeekBits(d, &window) : 0;
        if (available != 0) {
            // Symbols and their value bits straight from the window while it surely holds the
            // longest code and value (16 + 15 bits); the reader state is brought up to date once.
            int used = 0;
            bool undecided = false;
            while (k < 64 && used + 31 <= available) {
                int length = 0;
                const LONG rs = LookAheadSymbol(spec, table, window << used, &length);
                if (rs < 0) {
                    undecided = true;
                    break;
                }
                used += length;
                if (d->errorCode == kJpegStreamError) {
                    ConsumeBits(d, used);
                    return 65;
                }
                const LONG s = rs & 15;
                const LONG r = (rs >> 4) & 15;
                if (s == 0) {
                    if (r != 15) {
                        ConsumeBits(d, used);
                        return k;
                    }
                    k += 16;
                    continue;
                }
                k += r;
                if (k > 63) {
                    ConsumeBits(d, used);
                    return k;
                }
                const ULONG bits = static_cast<ULONG>((window << used) >> (64 - s));
                used += s;
                block[kZigzagToNatural[k]] = static_cast<Coef>(Extend(bits, s));
                ++k;
            }
            ConsumeBits(d, used);
            if (!undecided) {
                continue;
            }
            if (d->inputPos > d->inputLength) {
                return 65;
            }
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
        block[kZigzagToNatural[k]] = static_cast<Coef>(Extend(ReceiveBits(d, s), s));
        ++k;
    }
    return 63;  // the block filled up to its last coefficient (or a ZRL reached it): complete
}

}  // namespace

LONG DecodeDcCoefficient(JpegDecoder* d) {
    std::uint64_t window = 0;
    int length = 0;
    LONG s = -1;
    const bool windowed = !d->useReferenceHuffman && PeekBits(d, &window) != 0;
    if (windowed) {
        s = LookAheadSymbol(d->currentSpec, d->currentTable, window, &length);
    }
    if (s >= 0) {
        ConsumeBits(d, length);
    } else {
        s = DecodeHuffmanSymbol(d);
    }
    if (s == 0) {
        return d->dcPredictorValue;
    }
    if (s > 16) {
        // A category the bit reader cannot deliver: only tables other than the driver's have it.
        d->errorCode = kJpegStreamError;
        return d->dcPredictorValue;
    }
    ULONG bits;
    if (windowed && length != 0) {
        bits = static_cast<ULONG>((window << length) >> (64 - s));
        ConsumeBits(d, s);
    } else {
        bits = ReceiveBits(d, s);
    }
    d->dcPredictorValue = WrapAdd(d->dcPredictorValue, Extend(bits, s));
    return d->dcPredictorValue;
}

LONG DecodeAcCoefficients(JpegDecoder* d, LONG* block) {
    return DecodeAc(d, block);
}
LONG DecodeAcCoefficients(JpegDecoder* d, std::int16_t* block) {
    return DecodeAc(d, block);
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

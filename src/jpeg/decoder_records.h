// The decoder's records: the immutable table set, the frame and scan headers, and the per-device
// decoding state. Everything the decoding stages share lives in one JpegDecoder per device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg_decoder.h"

constexpr int kJpegSlots = 16;  // identifiers of components and tables are 0..15
constexpr int kMaxHuffmanSymbols = 256;
constexpr int kFastBits = 10;  // bits resolved by one look-up in a decoding table

// Natural (row-major) position of each zig-zag position, and the inverse.
extern const UCHAR kZigzagToNatural[64];
extern const UCHAR kNaturalToZigzag[64];

struct HuffmanSpec {
    LONG codeCounts[17];  // entries 1..16
    LONG symbols[kMaxHuffmanSymbols];
    LONG symbolCount;
};

struct HuffmanDecodeTable {
    LONG maxLength;
    LONG maxCode[17];  // entries 1..16; -1 where no code has that length
    LONG minCode[17];
    LONG valuePtr[17];
    // What the next kFastBits bits decode to, for codes of at most that many bits (see
    // FastEntry*): the code length, the symbol and, when the value bits fit too, the extended
    // value and the length of code and value together. 0 = a longer or an invalid code.
    LONG fast[1 << kFastBits];
    // The same look-up laid out for the AC loop (see AcEntry* in huffman.h): a run/value symbol
    // whose value bits fit is taken with a single test, its shift count in the low bits.
    LONG acFast[1 << kFastBits];
    // One or two AC symbols from one look-up (see AcPair* in huffman.h): a run/value symbol whose
    // value bits fit, or the end of block, and after it, where the bits left hold it whole, a
    // second such symbol.
    std::uint64_t acPair[1 << kFastBits];
};

// Built once per quality change, then read-only. Freed when the last reference goes: one for being
// published, one per decode that pinned it.
struct JpegTables {
    std::atomic<LONG> references;
    std::int16_t* quantTables16[kJpegSlots];
    LONG* quantTables32[kJpegSlots];
    LONG dcTableCount;
    HuffmanSpec* dcSpecs[kJpegSlots];
    HuffmanDecodeTable* dcDecodeTables[kJpegSlots];
    LONG acTableCount;
    HuffmanSpec* acSpecs[kJpegSlots];
    HuffmanDecodeTable* acDecodeTables[kJpegSlots];
};

struct JpegFrameHeader {
    LONG frameType;
    LONG precision;
    LONG lines;
    LONG samplesPerLine;
    LONG restartInterval;
    LONG componentCount;
    LONG componentIds[kJpegSlots];
    LONG hSampling[kJpegSlots];  // indexed by component identifier
    LONG vSampling[kJpegSlots];
    LONG quantTableId[kJpegSlots];
    LONG planeWidth[kJpegSlots];
    std::uint64_t planeWidthReciprocal[kJpegSlots];  // see DivisionReciprocal
    LONG planeHeight[kJpegSlots];
    ULONG planeOffset[kJpegSlots];
    ULONG mcuOrigin[kJpegSlots];
    ULONG nextMcuOrigin[kJpegSlots];
    LONG maxH;
    LONG maxV;
    LONG mcusPerLine;
    LONG mcuRows;
};

struct JpegScanHeader {
    LONG scanComponentCount;
    LONG spectralStart;
    LONG spectralEnd;
    LONG approxHigh;
    LONG approxLow;
    LONG dcPredictor[kJpegSlots];
    LONG scanMcusPerLine;
    std::uint64_t scanMcusPerLineReciprocal;  // see DivisionReciprocal
    LONG scanMcuRows;
    LONG scanComponentIds[kJpegSlots];
    LONG dcTableIds[kJpegSlots];
    LONG acTableIds[kJpegSlots];
};

enum JpegErrorCode : LONG { kJpegNoError = 0, kJpegStreamError = 2, kJpegMarkerError = 4 };

struct JpegDecoder {
    void* poolBlock;  // the pool allocation the records were placed in
    JpegFrameHeader frame;
    JpegScanHeader scan;

    // Table publication: ProgramCompressionQuality swaps the set under tablesLock; a decode takes
    // a reference under the same lock and keeps that set until its frame ends.
    std::atomic<JpegTables*> publishedTables;
    std::atomic_flag tablesLock;
    const JpegTables* tables;  // the set pinned by the frame being decoded

    // Input.
    const UCHAR* inputData;
    std::size_t inputLength;
    std::size_t inputPos;
    // [cleanFrom, cleanEnd) holds no 0xFF: bytes the fast bit reader may take without looking.
    std::size_t cleanFrom;
    std::size_t cleanEnd;

    // Output.
    UCHAR* outputBase;
    ULONG outputSize;
    ULONG totalPlaneBytes;
    bool planesFit;  // the planes of the current frame header lie inside the decode buffer

    // Bit reader.
    ULONG bitBuffer;
    LONG bitIndex;

    LONG currentMarker;
    ULONG markersInData;  // markers met inside entropy-coded data (and their headers read)
    LONG errorCode;
    LONG endOfInput;
    LONG endOfImage;
    LONG restartsInUse;
    LONG resyncing;
    LONG expectedRestart;
    LONG lastRestartFound;
    LONG currentMcu;
    LONG mcuCount;
    LONG dcPredictorValue;

    // A header the decoder cannot hold or honour (identifiers of 16 and more, missing tables,
    // planes beyond the buffer): the frame ends at once as failed.
    bool aborted;
    bool frameHeaderValid;
    bool simdPath;  // this frame uses the 16-bit block and the SIMD transform
    // The reference decoding for differential tests: Huffman codes bit by bit only, and every
    // scan through the general block loop.
    bool useReferenceHuffman;
    // The SIMD path transforms blocks two at a time with AVX2 (chosen when the records are
    // allocated, where the processor has it): a block with coefficients waits in its buffer for
    // the next one, and a scan never ends with one waiting.
    bool pairTransforms;
    bool blockPending;
    LONG nextBlock;  // the buffer the next block decodes into; the other one is the waiting block
    UCHAR* pendingOut;  // where the waiting block goes, and its row stride
    std::ptrdiff_t pendingStride;
    const std::int16_t* pendingQuant;

    const HuffmanSpec* currentSpec;
    const HuffmanDecodeTable* currentTable;

    // Both paths decode into 16-bit blocks (the plain transform reads only the low 16 bits of a
    // coefficient). Between blocks, a buffer's coefficients 1..63 are zero from zig-zag position
    // blockExtent on (where its last block ended), so a buffer whose last block had only its DC
    // needs no clearing.
    alignas(32) std::int16_t blocks[2][64];
    LONG blockExtent[2];
};

// Unsigned 32-bit division by a divisor known ahead (a plane width, the MCUs of a scan line):
// the reciprocal ceil(2^64 / divisor), exact for every 32-bit dividend; 0 stands for a divisor
// of 0 or 1.
inline std::uint64_t DivisionReciprocal(ULONG divisor) {
    return divisor > 1 ? ~std::uint64_t{0} / divisor + 1 : 0;
}
inline ULONG DivideBy(ULONG dividend, ULONG divisor, std::uint64_t reciprocal) {
    if (reciprocal == 0) {
        return divisor == 1 ? dividend : dividend / divisor;
    }
    return static_cast<ULONG>((static_cast<unsigned __int128>(reciprocal) * dividend) >> 64);
}

// Marks the frame failed and stops it.
inline void AbortFrame(JpegDecoder* d) {
    d->errorCode = kJpegStreamError;
    d->aborted = true;
}

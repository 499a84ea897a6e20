// The decoder's entry points: the per-device records, and the frame and scan loops.
#include "jpeg/jpeg_decoder.h"

#include <cstring>
#include <new>

#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"
#include "jpeg/idct.h"
#include "jpeg/markers.h"
#include "jpeg/plane_layout.h"
#include "jpeg/table_set.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/pool.h"

const UCHAR kZigzagToNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
const UCHAR kNaturalToZigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

namespace {

// kScanHandedOver: the regular loop stopped after an MCU; the general loop goes on from there.
enum ScanResult : LONG { kScanComplete = 0, kScanFailed = 1, kScanHandedOver = 2 };

// Zeroes what the previous block in this buffer may have left: all of it at once unless that
// block had its DC only, which it overwrites anyway. Eight 16-byte stores written out: a loop or a
// memset of this size becomes a string store whose start-up costs more than the stores.
inline void ClearBlock(std::int16_t* block, LONG extent) {
    if (extent > 1) {
        using Lanes = std::int16_t __attribute__((vector_size(16), aligned(16)));
        Lanes* lanes = reinterpret_cast<Lanes*>(block);  // the blocks are 32-byte aligned
        const Lanes zero = {};
        lanes[0] = zero;
        lanes[1] = zero;
        lanes[2] = zero;
        lanes[3] = zero;
        lanes[4] = zero;
        lanes[5] = zero;
        lanes[6] = zero;
        lanes[7] = zero;
    }
}

// The waiting block, transformed alone.
void FlushPendingBlock(JpegDecoder* d) {
    if (d->blockPending) {
        d->blockPending = false;
        InverseTransformBlockSimd(d->blocks[d->nextBlock ^ 1], d->pendingOut, d->pendingStride,
                                  d->pendingQuant);
    }
}

// The SIMD transform of a decoded block; `end` is where its coefficients ended (1: DC only).
inline void TransformSimd(JpegDecoder* d, LONG end, UCHAR* out, std::ptrdiff_t stride,
                          const std::int16_t* quant) {
    std::int16_t* block = d->blocks[d->nextBlock];
    if (!d->pairTransforms) {
        InverseTransformBlockSimd(block, out, stride, quant);
    } else if (d->blockPending) {
        d->blockPending = false;
        InverseTransformBlockPairAvx2(d->blocks[d->nextBlock ^ 1], d->pendingOut, d->pendingStride,
                                      d->pendingQuant, block, out, stride, quant);
    } else if (end <= 1) {
        InverseTransformBlockSimd(block, out, stride, quant);  // a DC-only block is filled at once
    } else {
        d->blockPending = true;
        d->pendingOut = out;
        d->pendingStride = stride;
        d->pendingQuant = quant;
        d->nextBlock ^= 1;
    }
}

// Decodes the next block of the scan into its buffer; false when the block failed (the frame then
// fails). *result is where its coefficients ended.
inline bool DecodeNextBlock(JpegDecoder* d, ScanReader* reader, const HuffmanSpec* dcSpec,
                            const HuffmanDecodeTable* dcTable, const HuffmanSpec* acSpec,
                            const HuffmanDecodeTable* acTable, LONG* result) {
    const LONG current = d->nextBlock;
    std::int16_t* block = d->blocks[current];
    ClearBlock(block, d->blockExtent[current]);
    *result = DecodeScanBlock(d, reader, dcSpec, dcTable, acSpec, acTable, block);
    d->blockExtent[current] = *result < 64 ? *result : 64;
    return *result < 64 && !d->aborted;
}

// Transforms the block just decoded to `out`, its rows `stride` apart, with the path of the frame.
inline void TransformBlock(JpegDecoder* d, LONG result, UCHAR* out, std::ptrdiff_t stride,
                           const std::int16_t* quant16, const LONG* quant32) {
    if (d->simdPath) {
        TransformSimd(d, result, out, stride, quant16);
        return;
    }
    UCHAR* rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = out + r * stride;
    }
    const std::int16_t* block = d->blocks[d->nextBlock];
    const LONG levelShift = d->frame.precision <= 8 ? 128 : 2048;
    const LONG maxSample = d->frame.precision <= 8 ? 255 : 4095;
    if (result <= 1) {
        InverseTransformDcOnlyBlock(block[0], rows, quant32, levelShift, maxSample);
    } else {
        InverseTransformBlock(block, rows, quant32, levelShift, maxSample);
    }
}

// Writes a decoded block of component c at (y, x) of the MCU placed at `placement`, reading the
// frame header as it is now.
void PlaceDecodedBlock(JpegDecoder* d, LONG c, const McuPlacement* placement, LONG y, LONG x,
                       LONG result) {
    const JpegTables* tables = d->tables;
    UCHAR* start = nullptr;
    const LONG tq = d->frame.quantTableId[c];
    const bool haveTable =
        d->simdPath ? tables->quantTables16[tq] != nullptr : tables->quantTables32[tq] != nullptr;
    if (!haveTable || placement == nullptr || !BlockStart(d, c, *placement, y, x, &start)) {
        // Nothing is written outside a plane or without a table, and such a frame is not a picture.
        d->errorCode = kJpegStreamError;
        return;
    }
    TransformBlock(d, result, start, d->frame.planeWidth[c], tables->quantTables16[tq],
                   tables->quantTables32[tq]);
}

// Decodes one block of scan component j and writes it at its place. False when the block failed.
bool DecodeBlock(JpegDecoder* d, ScanReader* reader, LONG j, LONG c, const McuPlacement* placement,
                 LONG y, LONG x) {
    const JpegTables* tables = d->tables;
    const LONG td = d->scan.dcTableIds[j];
    const LONG ta = d->scan.acTableIds[j];
    if (tables->dcDecodeTables[td] == nullptr || tables->acDecodeTables[ta] == nullptr) {
        AbortFrame(d);  // a scan header of an earlier frame naming a table this set lacks
        return false;
    }
    LONG result = 0;
    if (!DecodeNextBlock(d, reader, tables->dcSpecs[td], tables->dcDecodeTables[td],
                         tables->acSpecs[ta], tables->acDecodeTables[ta], &result)) {
        return false;
    }
    PlaceDecodedBlock(d, c, placement, y, x, result);
    return true;
}

// Blocks (y, x) on of scan component j in the current MCU (c, counts and placement as taken at
// the component's start), each decoded and placed and the position stepped; false when a block
// failed.
bool DecodeComponentBlocks(JpegDecoder* d, ScanReader* reader, LONG j, LONG c, LONG hCount,
                           LONG vCount, const McuPlacement* placement, LONG y, LONG x) {
    for (; y < vCount; ++y, x = 0) {
        for (; x < hCount; ++x) {
            if (d->resyncing == 0 && !DecodeBlock(d, reader, j, c, placement, y, x)) {
                return false;
            }
            AdvanceBlockPosition(d, j, y, x, vCount, hCount);
        }
    }
    return true;
}

// Scan components j on of the current MCU; false when a block failed.
bool DecodeMcuComponents(JpegDecoder* d, ScanReader* reader, LONG j) {
    JpegScanHeader& s = d->scan;
    for (; j < s.scanComponentCount; ++j) {
        d->dcPredictorValue = s.dcPredictor[j];
        const LONG c = s.scanComponentIds[j];
        const bool single = s.scanComponentCount == 1;
        const LONG hCount = single ? 1 : d->frame.hSampling[c];
        const LONG vCount = single ? 1 : d->frame.vSampling[c];
        McuPlacement placement;
        const bool placed = PlaceMcu(d, c, &placement);
        if (!DecodeComponentBlocks(d, reader, j, c, hCount, vCount, placed ? &placement : nullptr,
                                   0, 0)) {
            return false;
        }
        s.dcPredictor[j] = d->dcPredictorValue;
    }
    return true;
}

// A scan component as the regular loop below walks it.
struct RegularComponent {
    LONG c;
    LONG hCount;
    LONG vCount;
    const HuffmanSpec* dcSpec;
    const HuffmanDecodeTable* dcTable;
    const HuffmanSpec* acSpec;
    const HuffmanDecodeTable* acTable;
    const std::int16_t* quant16;
    const LONG* quant32;
    UCHAR* plane;
    std::size_t width;       // also the row stride
    std::size_t mcuStep;     // bytes from one MCU to the next along a line
    std::size_t mcuRowStep;  // bytes from one MCU line to the next
};

// Whether the scan can take the regular loop from its current MCU, and the components it walks:
// no restart interval, a known line count, every table there, MCU lines that fill the plane
// lines exactly and every block of every MCU inside its plane, and every component's position
// where the general loop's stepping would have it, each named once. Anything else takes the
// general loop.
bool PrepareRegularScan(JpegDecoder* d, RegularComponent* out) {
    const JpegFrameHeader& f = d->frame;
    const JpegScanHeader& s = d->scan;
    const JpegTables* tables = d->tables;
    if (f.restartInterval != 0 || d->mcuCount < 0 || !d->planesFit || s.scanMcusPerLine <= 0 ||
        s.scanComponentCount < 1 || s.scanComponentCount > kJpegSlots || d->currentMcu < 0 ||
        d->currentMcu >= d->mcuCount ||
        std::int64_t{s.scanMcusPerLine} * s.scanMcuRows != d->mcuCount) {
        return false;
    }
    const auto perLine = static_cast<std::uint64_t>(s.scanMcusPerLine);
    const auto mcuRows = static_cast<std::uint64_t>(s.scanMcuRows);
    const auto mcu = static_cast<std::uint64_t>(d->currentMcu);
    const bool single = s.scanComponentCount == 1;
    for (LONG j = 0; j < s.scanComponentCount; ++j) {
        RegularComponent& r = out[j];
        r.c = s.scanComponentIds[j];
        const LONG td = s.dcTableIds[j];
        const LONG ta = s.acTableIds[j];
        const LONG tq = f.quantTableId[r.c];
        if (r.c < 0 || r.c >= kJpegSlots || f.hSampling[r.c] == 0 || td < 0 || td >= kJpegSlots ||
            ta < 0 || ta >= kJpegSlots || tq < 0 || tq >= kJpegSlots ||
            tables->dcDecodeTables[td] == nullptr || tables->acDecodeTables[ta] == nullptr ||
            (d->simdPath ? tables->quantTables16[tq] == nullptr
                         : tables->quantTables32[tq] == nullptr)) {
            return false;
        }
        for (LONG i = 0; i < j; ++i) {
            if (out[i].c == r.c) {
                return false;  // a component named twice steps its position twice an MCU
            }
        }
        r.hCount = single ? 1 : f.hSampling[r.c];
        r.vCount = single ? 1 : f.vSampling[r.c];
        r.dcSpec = tables->dcSpecs[td];
        r.dcTable = tables->dcDecodeTables[td];
        r.acSpec = tables->acSpecs[ta];
        r.acTable = tables->acDecodeTables[ta];
        r.quant16 = tables->quantTables16[tq];
        r.quant32 = tables->quantTables32[tq];
        const auto width = static_cast<std::uint64_t>(f.planeWidth[r.c]);
        const auto height = static_cast<std::uint64_t>(f.planeHeight[r.c]);
        const auto blockColumns = static_cast<std::uint64_t>(r.hCount) * 8;
        const auto blockRows = static_cast<std::uint64_t>(r.vCount) * 8;
        if (f.planeWidth[r.c] <= 0 || f.planeHeight[r.c] <= 0 || width != perLine * blockColumns ||
            height < mcuRows * blockRows) {
            return false;
        }
        const std::uint64_t origin =
            (mcu / perLine) * blockRows * width + (mcu % perLine) * blockColumns;
        if (origin != f.mcuOrigin[r.c]) {
            return false;
        }
        r.plane = d->outputBase + f.planeOffset[r.c];
        r.width = width;
        r.mcuStep = blockColumns;
        r.mcuRowStep = blockRows * width;
    }
    return true;
}

// The headers after a marker met in block (y, x) of scan component j were read, and may have
// changed the frame and the scan: the general loop takes the MCU on from that decoded block, as it
// would have taken it (the component's placement as taken at its start), and then the rest of the
// scan.
[[gnu::noinline, gnu::cold]] LONG HandOverMidMcu(JpegDecoder* d, ScanReader* reader,
                                                 const RegularComponent& r, LONG j, LONG row,
                                                 LONG column, LONG y, LONG x, LONG result) {
    const McuPlacement placement{static_cast<ULONG>(row) * 8 * static_cast<ULONG>(r.vCount),
                                 static_cast<ULONG>(column) * 8 * static_cast<ULONG>(r.hCount)};
    PlaceDecodedBlock(d, r.c, &placement, y, x, result);
    AdvanceBlockPosition(d, j, y, x, r.vCount, r.hCount);
    const bool rowDone = x + 1 == r.hCount;
    if (!DecodeComponentBlocks(d, reader, j, r.c, r.hCount, r.vCount, &placement,
                               rowDone ? y + 1 : y, rowDone ? 0 : x + 1)) {
        return kScanFailed;
    }
    d->scan.dcPredictor[j] = d->dcPredictorValue;
    if (!DecodeMcuComponents(d, reader, j + 1)) {
        return kScanFailed;
    }
    ++d->currentMcu;
    return kScanHandedOver;
}

// The general loop's steps for the regular geometry PrepareRegularScan admitted, with the MCU
// positions counted instead of placed and checked block by block. The records end as the general
// loop leaves them, also when a block fails.
LONG DecodeRegularScan(JpegDecoder* d, ScanReader* reader, const RegularComponent* comps) {
    JpegScanHeader& s = d->scan;
    JpegFrameHeader& f = d->frame;
    const LONG perLine = s.scanMcusPerLine;
    const LONG count = s.scanComponentCount;
    // The first marker met in the data hands the scan over, so one count serves the whole loop.
    const ULONG markers = d->markersInData;
    LONG column = d->currentMcu % perLine;
    for (LONG row = d->currentMcu / perLine; row < s.scanMcuRows; ++row, column = 0) {
        for (; column < perLine; ++column) {
            if (d->aborted) {
                return kScanFailed;
            }
            for (LONG j = 0; j < count; ++j) {
                const RegularComponent& r = comps[j];
                UCHAR* const mcu = r.plane + static_cast<std::size_t>(row) * r.mcuRowStep +
                                   static_cast<std::size_t>(column) * r.mcuStep;
                // Where the general loop's stepping puts the component's next MCU.
                const ULONG next = static_cast<ULONG>(
                    column + 1 < perLine ? mcu - r.plane + r.mcuStep
                                         : static_cast<std::size_t>(row + 1) * r.mcuRowStep);
                d->dcPredictorValue = s.dcPredictor[j];
                for (LONG y = 0; y < r.vCount; ++y) {
                    for (LONG x = 0; x < r.hCount; ++x) {
                        if (d->resyncing != 0) {
                            continue;
                        }
                        LONG result = 0;
                        const bool decoded = DecodeNextBlock(d, reader, r.dcSpec, r.dcTable,
                                                             r.acSpec, r.acTable, &result);
                        if (__builtin_expect(!decoded || d->markersInData != markers, 0)) {
                            if (y > 0) {
                                f.nextMcuOrigin[r.c] = next;
                            }
                            if (!decoded) {
                                return kScanFailed;
                            }
                            return HandOverMidMcu(d, reader, r, j, row, column, y, x, result);
                        }
                        UCHAR* const start = mcu + static_cast<std::size_t>(y) * 8 * r.width +
                                             static_cast<std::size_t>(x) * 8;
                        TransformBlock(d, result, start, static_cast<std::ptrdiff_t>(r.width),
                                       r.quant16, r.quant32);
                    }
                }
                s.dcPredictor[j] = d->dcPredictorValue;
                f.nextMcuOrigin[r.c] = next;
                f.mcuOrigin[r.c] = next;
            }
            ++d->currentMcu;
        }
    }
    return kScanComplete;
}

LONG DecodeScanMcusInOrder(JpegDecoder* d, ScanReader* reader) {
    JpegScanHeader& s = d->scan;
    if (s.scanMcusPerLine <= 0) {
        return kScanFailed;
    }
    RegularComponent comps[kJpegSlots];
    if (!d->useReferenceHuffman && d->resyncing == 0 && !d->aborted &&
        PrepareRegularScan(d, comps)) {
        const LONG result = DecodeRegularScan(d, reader, comps);
        if (result != kScanHandedOver) {
            return result;
        }
    }
    // While the line count is unknown the scan is bounded by what the buffer could hold.
    const LONG mcuLimit = static_cast<LONG>(d->outputSize / 64) + 1;
    for (;;) {
        if (d->aborted) {
            return kScanFailed;
        }
        if (d->mcuCount < 0) {
            if (d->currentMcu > mcuLimit) {
                d->errorCode = kJpegStreamError;
                return kScanFailed;
            }
            CloseScanReader(d, reader);
            if (d->currentMcu % s.scanMcusPerLine == 0 && PeekMarker(d) == 0xDC) {
                ReadMarker(d);
                if (d->aborted) {
                    return kScanFailed;
                }
            }
        }
        if (d->mcuCount >= 0 && d->currentMcu >= d->mcuCount) {
            return kScanComplete;
        }
        if (d->frame.restartInterval != 0) {
            CloseScanReader(d, reader);
            ProcessRestartBoundary(d);
        }
        if (!DecodeMcuComponents(d, reader, 0)) {
            return kScanFailed;
        }
        ++d->currentMcu;
    }
}

// A scan never ends with the fast reader open or a block waiting for its transform.
LONG DecodeScanMcus(JpegDecoder* d) {
    ScanReader reader;
    reader.open = false;
    const LONG result = DecodeScanMcusInOrder(d, &reader);
    CloseScanReader(d, &reader);
    FlushPendingBlock(d);
    return result;
}

ULONG DecodeFrame(JpegDecoder* d, ULONG* totalBytesOut) {
    if (ParseMarkers(d) < 0 || d->aborted) {
        return 0;
    }
    for (;;) {
        if (d->mcuCount >= 0 && d->currentMcu >= d->mcuCount) {
            d->currentMcu = 0;
            if (ParseMarkers(d) < 0 || d->aborted) {
                return 0;
            }
            if (d->endOfInput != 0 || d->endOfImage != 0) {
                if (totalBytesOut != nullptr) {
                    *totalBytesOut = d->totalPlaneBytes;
                }
                return d->errorCode == kJpegNoError ? 1 : 0;
            }
        } else if (DecodeScanMcus(d) == kScanFailed) {
            d->currentMcu = 0;
            return 0;
        }
    }
}

constexpr std::uintptr_t kCacheLine = 64;

}  // namespace

void AllocateJpegDecoder(DeviceContext* device) {
    ReleaseJpegDecoder(device);
    // Pool blocks are only 16-byte aligned: the records are placed on the first cache line inside
    // theirs (their coefficient blocks need 32; off it, every other 32-byte load of a block spans
    // two cache lines, some 3% of a frame's decoding).
    void* memory =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(JpegDecoder) + kCacheLine, POOL_TAG_WDM);
    // Without the records every frame fails and the quality writes still reach the bridge.
    if (memory == nullptr) {
        device->decoder = nullptr;
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    device->decoder =
        new (reinterpret_cast<void*>((address + kCacheLine - 1) & ~(kCacheLine - 1))) JpegDecoder{};
    device->decoder->poolBlock = memory;
    device->decoder->pairTransforms = ProcessorHasAvx2();
}

void ReleaseJpegDecoder(DeviceContext* device) {
    JpegDecoder* decoder = device->decoder;
    if (decoder == nullptr) {
        return;
    }
    PublishTables(decoder, nullptr);
    void* const memory = decoder->poolBlock;
    decoder->~JpegDecoder();
    ExFreePool(memory);
    device->decoder = nullptr;
}

ULONG DecodeJpegFrame(JpegDecoder* decoder, const UCHAR* frame, ULONG frameLength,
                      UCHAR* decodeBuffer, ULONG decodeBufferSize, ULONG* totalBytesOut) {
    if (decoder == nullptr || decodeBuffer == nullptr || (frame == nullptr && frameLength != 0)) {
        return 0;
    }
    JpegDecoder* d = decoder;
    JpegTables* tables = AcquireTables(d);
    if (tables == nullptr) {
        return 0;  // no tables built (or their build failed): nothing to decode against
    }
    d->tables = tables;
    // The SIMD transform never runs without the floating-point state saved; when the save fails
    // this frame takes the plain path, which every table set also supports.
    KFLOATING_SAVE floatState{};
    d->simdPath = processorHasMmx != 0 && NT_SUCCESS(KeSaveFloatingPointState(&floatState));

    d->inputData = frame;
    d->inputLength = frameLength;
    d->inputPos = 0;
    d->cleanFrom = 0;
    d->cleanEnd = 0;
    d->outputBase = decodeBuffer;
    d->outputSize = decodeBufferSize;
    d->totalPlaneBytes = 0;
    d->errorCode = kJpegNoError;
    d->aborted = false;
    d->currentMcu = 0;
    d->planesFit = d->frameHeaderValid && PlanesFitBuffer(d);
    ResetDecodingState(d);

    const ULONG result = DecodeFrame(d, totalBytesOut);

    if (d->simdPath) {
        KeRestoreFloatingPointState(&floatState);
    }
    d->tables = nullptr;
    d->currentSpec = nullptr;
    d->currentTable = nullptr;
    ReleaseTables(tables);
    return result;
}

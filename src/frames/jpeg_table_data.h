// The quantization and Huffman table segments that complete the camera's frames.
//
// The camera's frames carry no tables. The same bytes serve three users: the pass-through inserts
// them into "TJPG" frames, the decoder builds its tables from them, and the bridge's encoder is
// programmed from the quantization rows. The twelve rows, the Huffman block and one 0xFF byte lie
// back to back in memory; the table builders stop a segment at the next 0xFF and rely on that.
#pragma once

#include "platform/kernel/types.h"

constexpr ULONG kQualityRowCount = 12;
constexpr ULONG kQualityRowBytes = 138;  // two DQT segments of 69 bytes
constexpr ULONG kDqtSegmentBytes = 69;
constexpr ULONG kStandardDhtBytes = 432;  // four DHT segments
constexpr ULONG kInsertedTableBytes = kQualityRowBytes + kStandardDhtBytes;  // 570

struct JpegTableData {
    UCHAR qualityDqtBlocks[kQualityRowCount][kQualityRowBytes];
    UCHAR standardDhtBlock[kStandardDhtBytes];
    UCHAR terminator;  // 0xFF
};
static_assert(sizeof(JpegTableData) == kQualityRowCount * kQualityRowBytes + kStandardDhtBytes + 1);

extern const JpegTableData kJpegTableData;

// The row a quality index selects: indexes past the last row use the last row, so that the
// pass-through, the decoder and the bridge always agree on the tables.
inline ULONG QualityRowFor(ULONG qualityIndex) {
    return qualityIndex < kQualityRowCount ? qualityIndex : kQualityRowCount - 1;
}

// Row i serves quality index i.
inline const UCHAR (&QualityDqtBlocks)[kQualityRowCount][kQualityRowBytes] = kJpegTableData.qualityDqtBlocks;
inline const UCHAR (&StandardDhtBlock)[kStandardDhtBytes] = kJpegTableData.standardDhtBlock;

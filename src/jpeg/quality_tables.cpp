#include "jpeg/quality_tables.h"

#include <cstring>

#include "frames/jpeg_table_data.h"
#include "hw/register_access.h"
#include "jpeg/huffman.h"
#include "jpeg/table_set.h"
#include "platform/kernel/pool.h"

namespace {

// Reads the table data; the segments are found by their 0xFF starts, so a reader never goes past
// the terminator that ends the data.
struct TableReader {
    const UCHAR* at;
    const UCHAR* end;

    bool Has(std::size_t n) const { return static_cast<std::size_t>(end - at) >= n; }
    UCHAR Byte() { return *at++; }
    USHORT Word() {
        const USHORT value = static_cast<USHORT>((at[0] << 8) | at[1]);
        at += 2;
        return value;
    }
};

const UCHAR* TableDataEnd() {
    return reinterpret_cast<const UCHAR*>(&kJpegTableData) + sizeof(kJpegTableData);
}

template <typename T>
T* AllocateTable(std::size_t count) {
    return static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T) * count, POOL_TAG_WDM));
}

template <typename T>
void Replace(T*& slot, T* table) {
    if (slot != nullptr) {
        ExFreePool(slot);
    }
    slot = table;
}

}  // namespace

bool BuildQuantTables(JpegTables* tables, ULONG qualityIndex) {
    TableReader reader{QualityDqtBlocks[QualityRowFor(qualityIndex)], TableDataEnd()};
    for (int pass = 0; pass < 2; ++pass) {
        if (!reader.Has(4)) {
            return false;
        }
        reader.Word();  // marker
        reader.Word();  // length
        for (;;) {
            if (!reader.Has(1)) {
                return false;
            }
            const UCHAR pqTq = reader.Byte();
            if (pqTq == 0xFF) {
                --reader.at;  // the next segment starts here
                break;
            }
            const int pq = pqTq >> 4;
            const int tq = pqTq & 15;
            if (pq > 1) {
                return true;  // nothing further is built
            }
            if (!reader.Has(pq == 0 ? 64 : 128)) {
                return false;
            }
            // Both widths: the path is chosen per frame, and either must find its table.
            std::int16_t* table16 = AllocateTable<std::int16_t>(64);
            LONG* table32 = AllocateTable<LONG>(64);
            Replace(tables->quantTables16[tq], table16);
            Replace(tables->quantTables32[tq], table32);
            if (table16 == nullptr || table32 == nullptr) {
                return false;
            }
            LONG previous = 16;
            for (int k = 0; k < 64; ++k) {
                LONG value = pq == 0 ? reader.Byte() : reader.Word();
                if (value == 0) {
                    value = previous;  // a zero would wipe the coefficient out
                }
                previous = value;
                table16[kZigzagToNatural[k]] = static_cast<std::int16_t>(value);
                table32[kZigzagToNatural[k]] = value;
            }
        }
    }
    return true;
}

namespace {

// Walks the standard table block: for each table in order, its counts and symbols are read into
// specFor(tc, th) and then visit(tc, th) is called. False when the block is malformed, specFor
// gives no room or a visit fails.
template <typename SpecFor, typename Visit>
bool ReadStandardTables(SpecFor&& specFor, Visit&& visit) {
    TableReader reader{StandardDhtBlock, TableDataEnd()};
    for (int pass = 0; pass < 4; ++pass) {
        if (!reader.Has(4)) {
            return false;
        }
        reader.Word();
        reader.Word();
        for (;;) {
            if (!reader.Has(1)) {
                return false;
            }
            const UCHAR tcTh = reader.Byte();
            if (tcTh == 0xFF) {
                --reader.at;
                break;
            }
            if (!reader.Has(16)) {
                return false;
            }
            const int tc = tcTh >> 4;
            const int th = tcTh & 15;
            HuffmanSpec* spec = specFor(tc, th);
            if (spec == nullptr) {
                return false;
            }
            spec->codeCounts[0] = 0;
            LONG total = 0;
            for (int length = 1; length <= 16; ++length) {
                spec->codeCounts[length] = reader.Byte();
                total += spec->codeCounts[length];
            }
            if (total > kMaxHuffmanSymbols || !reader.Has(static_cast<std::size_t>(total))) {
                return false;
            }
            spec->symbolCount = total;
            for (LONG i = 0; i < total; ++i) {
                spec->symbols[i] = reader.Byte();
            }
            if (!visit(tc, th)) {
                return false;
            }
        }
    }
    return true;
}

// The block's tables derived once: they are the same at every quality, and deriving one costs
// more than the rest of a set's build. Read-only once made.
constexpr int kMaxStandardTables = 8;
struct StandardTables {
    int count = 0;  // tables read (the last one may have failed its derivation)
    bool derived[kMaxStandardTables];
    HuffmanSpec specs[kMaxStandardTables];
    HuffmanDecodeTable decode[kMaxStandardTables];
};

const StandardTables& DerivedStandardTables() {
    static StandardTables tables;
    static const bool made = [] {
        ReadStandardTables(
            [](int, int) {
                return tables.count < kMaxStandardTables ? &tables.specs[tables.count] : nullptr;
            },
            [](int, int) {
                const int index = tables.count++;
                tables.derived[index] =
                    DeriveHuffmanTable(&tables.specs[index], &tables.decode[index]);
                return tables.derived[index];
            });
        return true;
    }();
    (void)made;
    return tables;
}

}  // namespace

bool BuildHuffmanTables(JpegTables* tables) {
    const StandardTables& standard = DerivedStandardTables();
    int index = 0;
    HuffmanDecodeTable* decode = nullptr;
    return ReadStandardTables(
        [&](int tc, int th) {
            HuffmanSpec* spec = AllocateTable<HuffmanSpec>(1);
            decode = AllocateTable<HuffmanDecodeTable>(1);
            Replace(tc == 0 ? tables->dcSpecs[th] : tables->acSpecs[th], spec);
            Replace(tc == 0 ? tables->dcDecodeTables[th] : tables->acDecodeTables[th], decode);
            return decode == nullptr ? nullptr : spec;
        },
        [&](int tc, int th) {
            // The block read here is the one the tables were derived from, table for table.
            if (index >= standard.count || !standard.derived[index]) {
                return false;
            }
            std::memcpy(decode, &standard.decode[index++], sizeof(*decode));
            LONG& count = tc == 0 ? tables->dcTableCount : tables->acTableCount;
            count = count > th + 1 ? count : th + 1;
            return true;
        });
}

BOOLEAN ProgramCompressionQuality(DeviceContext* device, ULONG qualityIndex) {
    const ULONG row = QualityRowFor(qualityIndex);
    bool built = false;
    if (device->decoder != nullptr) {
        JpegTables* tables = AllocateTableSet();
        built = tables != nullptr && BuildQuantTables(tables, row) && BuildHuffmanTables(tables);
        if (!built && tables != nullptr) {
            ReleaseTables(tables);
            tables = nullptr;
        }
        // A failed build withdraws the old set too: its tables no longer match the encoder's.
        PublishTables(device->decoder, tables);
    }
    const UCHAR* luminance = QualityDqtBlocks[row] + 5;
    const UCHAR* chrominance = QualityDqtBlocks[row] + kDqtSegmentBytes + 5;
    bool written = true;
    for (int pass = 0; pass < 2; ++pass) {
        const UCHAR* values = pass == 0 ? luminance : chrominance;
        const USHORT base = pass == 0 ? 0x40 : 0x60;
        for (int k = 0; k < 32; ++k) {
            const USHORT value = static_cast<USHORT>((values[kNaturalToZigzag[2 * k + 1]] << 8) |
                                                     values[kNaturalToZigzag[2 * k]]);
            written = WriteRegister(device, static_cast<USHORT>(base + k), value) && written;
        }
    }
    return (built && written) ? TRUE : FALSE;
}

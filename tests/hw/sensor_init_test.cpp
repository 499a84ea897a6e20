/*
 * Checks the register tables of the sensors and how InitSensor sends them to the simulated chips.
 * TableWrites and HeiWrites flatten the tables into ordered lists of pairs, which the tests
 * compare with the chips' write logs and final registers. Those expectations come from the
 * driver's own tables, so a wrong value in a table would agree with itself. The literal spot
 * checks, the row-by-row table comparison and the fingerprints pin the contents independently. The
 * compressed format has to be set before InitSensor, since the frame size selects the table for
 * some sensors.
 */
#include <array>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "hw/sensor_init.h"
#include "sim/simulated_camera.h"
#include "support/driver_harness.h"

namespace {

using sim::ImageSource;
using sim::SimulatedCamera;
using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// The writes one chip should receive, in order.
struct ChipExpectation {
    std::uint8_t address;
    Writes writes;
    std::vector<RegisterPair> spotChecks;  // final values worth stating outright
};

// Joins the tables in the order given, so a pair in a later table follows, and can override, one
// in an earlier table. The loop has no other bound than kTableEnd, so a table without that entry
// would be read past its end.
Writes TableWrites(std::initializer_list<const RegisterPair*> tables) {
    Writes writes;
    for (const RegisterPair* table : tables) {
        for (; table->reg != kTableEnd; ++table) {
            writes.emplace_back(table->reg, table->value);
        }
    }
    return writes;
}

// The HEI sequence holds the writes for both devices in one list. Picking out one device keeps its
// own order but drops how the two are interleaved, so that interleaving is not checked here.
Writes HeiWrites(HeiDevice device) {
    Writes writes;
    for (const HeiWrite& w : kHeiSequence) {
        if (w.device == device) {
            writes.emplace_back(w.reg, w.value);
        }
    }
    return writes;
}

struct InitCase {
    const char* name;
    ImageSource source;
    ULONG width;
    ULONG height;
    // One entry for each chip to be checked: a single one for most sources, two for HEI.
    std::vector<ChipExpectation> chips;
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class InitSensorFiles : public ::testing::TestWithParam<InitCase> {};

// The whole register file of every chip after InitSensor is its state after detection with the
// table's writes applied in order, later writes winning.
TEST_P(InitSensorFiles, RegisterFilesMatchTheTable) {
    const InitCase& c = GetParam();
    SimulatedCamera camera(c.source);
    testing_support::DriverHarness harness(&camera);
    DeviceContext* device = harness.Context();
    // The size must be in place before InitSensor runs, because the OV7620 and Sanyo cases differ
    // in nothing else.
    harness.SetCompressedFormat(0x30323449, c.width, c.height, 12);
    for (const ChipExpectation& chip : c.chips) {
        // Fill the files first so that a write that never arrives shows.
        for (int r = 0; r < 256; ++r) {
            camera.Chip(chip.address)->SetRegister(static_cast<std::uint8_t>(r), 0xEE);
        }
    }

    InitSensor(device);

    for (const ChipExpectation& chip : c.chips) {
        SCOPED_TRACE(testing::Message() << "chip " << int(chip.address));
        const sim::BusChip* model = camera.Chip(chip.address);
        std::array<std::uint8_t, 256> expected;
        // Matches the fill value put into the chips, so a register that the table leaves out is
        // expected to keep 0xEE.
        expected.fill(0xEE);
        for (const auto& [reg, value] : chip.writes) {
            expected[reg] = value;
        }
        for (const RegisterPair& spot : chip.spotChecks) {
            // This looks at the expectation, not at the chip. It ties the table to literal values,
            // which the comparisons below cannot do because both of their sides derive from the
            // same table.
            EXPECT_EQ(expected[spot.reg], spot.value) << "register " << int(spot.reg);
        }
        // The log shows order and repeated writes, which the final register values would hide. The
        // equality also requires that neither detection nor the fill above left entries in it.
        EXPECT_EQ(model->Writes(), chip.writes);
        for (int r = 0; r < 256; ++r) {
            EXPECT_EQ(model->Register(static_cast<std::uint8_t>(r)), expected[r])
                << "register " << r;
        }
    }
}

const Writes kOvBase = TableWrites({kOv7620BaseTable.data()});
const Writes kOvCif = TableWrites({kOv7620CifTable.data()});
const Writes kOvVga = TableWrites({kOv7620VgaTable.data()});
// The common Sanyo table comes first and the field or frame table after it; the write log is
// compared in this same order. Together they make 22 pairs.
const Writes kSanyoField = TableWrites({kSanyoTable.data(), kSanyoFieldTable.data()});
const Writes kSanyoFrame = TableWrites({kSanyoTable.data(), kSanyoFrameTable.data()});
const std::vector<RegisterPair> kOvBaseSpots = {
    {0x0D, 0x24}, {0x14, 0xA4}, {0x77, 0xFF}, {0x24, 0x16}, {0x25, 0x36}};
const std::vector<RegisterPair> kSanyoFieldSpots = {
    {0x00, 0x01}, {0x1E, 0xC1}, {0x1F, 0x00}, {0x2C, 0x01}, {0x39, 0x1F}};
// Registers 0x00 and 0x1E hold the same values as in the field list. Registers 0x1F, 0x2C and 0x39
// differ, so they tell the two modes apart.
const std::vector<RegisterPair> kSanyoFrameSpots = {
    {0x00, 0x01}, {0x1E, 0xC1}, {0x1F, 0x02}, {0x2C, 0x03}, {0x39, 0x3E}};

// For the OV7620, 160, 176, 200 and 320 wide all expect the base table, 352 the CIF table and 640
// the VGA table. The 200 by 150 case shows that an unusual size still gets the base table. For the
// Sanyo, 160 and 320 expect the field table, 352 and 640 the frame table.
INSTANTIATE_TEST_SUITE_P(
    Sources, InitSensorFiles,
    ::testing::Values(
        InitCase{"Saa7111",
                 ImageSource::kSaa7111,
                 320,
                 240,
                 {{0x48, TableWrites({kSaa7111Table.data()}), {{0x09, 0x21}, {0x02, 0xC0}}}}},
        InitCase{"Ov7620At160", ImageSource::kOv7620, 160, 120, {{0x42, kOvBase, kOvBaseSpots}}},
        InitCase{"Ov7620At176", ImageSource::kOv7620, 176, 144, {{0x42, kOvBase, kOvBaseSpots}}},
        InitCase{"Ov7620At320", ImageSource::kOv7620, 320, 240, {{0x42, kOvBase, kOvBaseSpots}}},
        InitCase{
            "Ov7620AtOddWidth", ImageSource::kOv7620, 200, 150, {{0x42, kOvBase, kOvBaseSpots}}},
        InitCase{"Ov7620At352",
                 ImageSource::kOv7620,
                 352,
                 288,
                 {{0x42, kOvCif, {{0x0D, 0x28}, {0x14, 0x84}, {0x68, 0xAA}, {0x75, 0x8F}}}}},
        InitCase{"Ov7620At640",
                 ImageSource::kOv7620,
                 640,
                 480,
                 {{0x42,
                   kOvVga,
                   {{0x14, 0x84}, {0x28, 0x21}, {0x2D, 0x95}, {0x24, 0x26}, {0x25, 0x76}}}}},
        InitCase{
            "SanyoAt160", ImageSource::kSanyo, 160, 120, {{0x78, kSanyoField, kSanyoFieldSpots}}},
        InitCase{
            "SanyoAt320", ImageSource::kSanyo, 320, 240, {{0x78, kSanyoField, kSanyoFieldSpots}}},
        InitCase{
            "SanyoAt352", ImageSource::kSanyo, 352, 288, {{0x78, kSanyoFrame, kSanyoFrameSpots}}},
        InitCase{
            "SanyoAt640", ImageSource::kSanyo, 640, 480, {{0x78, kSanyoFrame, kSanyoFrameSpots}}},
        InitCase{"Hei",
                 ImageSource::kHei,
                 640,
                 480,
                 {{0x22, HeiWrites(HeiDeviceA), {{0x01, 0x05}, {0x15, 0xE8}, {0x33, 0x2D}}},
                  {0x40, HeiWrites(HeiDeviceB), {{0xA0, 0x9B}, {0x81, 0x07}, {0xB0, 0x8C}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The CIF and VGA tables are the base table with exactly these values changed.
TEST(Ov7620Tables, DifferFromTheBaseTableOnlyWhereListed) {
    struct Row {
        size_t position;
        std::uint8_t reg, base, cif, vga;
    };
    // The first row reads: position 13 holds register 0x0D, with 0x24 in the base table, 0x28 for
    // CIF and 0x24 again for VGA. Rows are matched by position rather than by register, so a
    // register listed twice would still be told apart.
    const Row rows[] = {
        {13, 0x0D, 0x24, 0x28, 0x24}, {20, 0x14, 0xA4, 0x84, 0x84}, {40, 0x28, 0x01, 0x01, 0x21},
        {45, 0x2D, 0xD5, 0xD5, 0x95}, {55, 0x67, 0xB2, 0xB2, 0x92}, {56, 0x68, 0xAF, 0xAA, 0xAA},
        {69, 0x75, 0x8E, 0x8F, 0x8E}, {77, 0x24, 0x16, 0x16, 0x26}, {78, 0x25, 0x36, 0x36, 0x76},
    };
    // Position 79 is the end entry, which agrees with the 79 pairs fingerprinted below. The loop
    // runs over the whole array, so the end entry is compared as well.
    ASSERT_EQ(kOv7620BaseTable[79].reg, kTableEnd);
    for (size_t i = 0; i < kOv7620BaseTable.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kOv7620CifTable[i].reg, kOv7620BaseTable[i].reg);
        EXPECT_EQ(kOv7620VgaTable[i].reg, kOv7620BaseTable[i].reg);
        const Row* row = nullptr;
        for (const Row& r : rows) {
            // Stays null for a position without a row, and such a position must be equal in all
            // three tables.
            row = r.position == i ? &r : row;
        }
        if (row == nullptr) {
            EXPECT_EQ(kOv7620CifTable[i].value, kOv7620BaseTable[i].value);
            EXPECT_EQ(kOv7620VgaTable[i].value, kOv7620BaseTable[i].value);
        } else {
            EXPECT_EQ(kOv7620BaseTable[i].reg, row->reg);
            EXPECT_EQ(kOv7620BaseTable[i].value, row->base);
            EXPECT_EQ(kOv7620CifTable[i].value, row->cif);
            EXPECT_EQ(kOv7620VgaTable[i].value, row->vga);
        }
    }
}

TEST(InitSensorStarts, EveryStartBeginsFromTheTableState) {
    SimulatedCamera camera(ImageSource::kOv7620);
    testing_support::DriverHarness harness(&camera);
    harness.SetCompressedFormat(0x30323449, 640, 480, 12);
    InitSensor(harness.Context());
    harness.SetCompressedFormat(0x30323449, 320, 240, 12);
    InitSensor(harness.Context());
    // The VGA values are all overwritten: the file is the base table's alone.
    const sim::BusChip* chip = camera.Chip(sim::kOv7620Address);
    // Nothing fills the chip in this test, so registers outside the table are expected to be zero.
    // Register 0x28, for example, goes to 0x21 on the VGA start and back to 0x01 on the second
    // one.
    std::array<std::uint8_t, 256> expected{};
    for (const auto& [reg, value] : kOvBase) {
        expected[reg] = value;
    }
    for (int r = 0; r < 256; ++r) {
        EXPECT_EQ(chip->Register(static_cast<std::uint8_t>(r)), expected[r]) << r;
    }
}

TEST(InitSensorStarts, HeiSeedsTheShadowsAndSaa7111ReadsPortFirst) {
    SimulatedCamera hei(ImageSource::kHei);
    testing_support::DriverHarness heiHarness(&hei);
    InitSensor(heiHarness.Context());
    // The shadows must equal what the sequence last wrote to device B, the same 0x07 and 0x9B as
    // in its spot checks.
    EXPECT_EQ(heiHarness.Context()->settings->heiReg81Shadow, 0x07);
    EXPECT_EQ(heiHarness.Context()->settings->heiRegA0Shadow, 0x9B);

    SimulatedCamera saa(ImageSource::kSaa7111);
    testing_support::DriverHarness saaHarness(&saa);
    // Drops the traffic of detection, so that transfer 0 below is the first one made by
    // InitSensor.
    saa.ClearTransfers();
    InitSensor(saaHarness.Context());
    ASSERT_FALSE(saa.Transfers().empty());
    EXPECT_TRUE(saa.Transfers()[0].deviceToHost);
    EXPECT_EQ(saa.Transfers()[0].index, 1);
    // One read of register 1, then three transfers for each of the 29 table pairs: 88 in all.
    EXPECT_EQ(saa.Transfers().size(), 1u + 29 * 3);
}

}  // namespace

namespace {

// FNV-1a over a table's (register, value) pairs, in order.
std::uint32_t Fingerprint(const Writes& writes) {
    // This is the 32-bit FNV offset basis, and also the result for an empty list. The arithmetic
    // is unsigned and is meant to wrap modulo 2^32.
    std::uint32_t hash = 2166136261u;
    for (const auto& [reg, value] : writes) {
        for (std::uint8_t byte : {reg, value}) {
            // The XOR comes before the multiplication, as FNV-1a requires. Swapping the two steps
            // would change every expected fingerprint.
            hash = (hash ^ byte) * 16777619u;
        }
    }
    return hash;
}

// The tables were checked pair by pair against the register tables they come from; these
// fingerprints hold them there, so that a changed, dropped or reordered byte in any table fails.
TEST(SensorTables, MatchTheirCheckedFingerprints) {
    // A deliberate change to a table needs a new fingerprint here, and a new pair count if its
    // length changes.
    const struct {
        const char* name;
        Writes writes;
        size_t pairs;
        std::uint32_t fingerprint;
    } tables[] = {
        {"Saa7111", TableWrites({kSaa7111Table.data()}), 29, 703891367u},
        {"Ov7620Base", kOvBase, 79, 1336533266u},
        {"Ov7620Cif", kOvCif, 79, 3049135030u},
        {"Ov7620Vga", kOvVga, 79, 2387284509u},
        {"SanyoField", kSanyoField, 22, 2932897446u},
        {"SanyoFrame", kSanyoFrame, 22, 4171359225u},
        {"HeiA", HeiWrites(HeiDeviceA), 22, 553152664u},
        {"HeiB", HeiWrites(HeiDeviceB), 25, 3791508617u},
    };
    for (const auto& table : tables) {
        EXPECT_EQ(table.writes.size(), table.pairs) << table.name;
        EXPECT_EQ(Fingerprint(table.writes), table.fingerprint) << table.name;
    }
}

}  // namespace

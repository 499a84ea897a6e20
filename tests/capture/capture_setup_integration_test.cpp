// Stream start and stop on the simulated bridge, through the stream-class requests: the capture
// registers of each format and sensor, the order the bridge is programmed in, the alternate
// setting and raw frame length, the tuner restore, and the state machine.
#include <algorithm>
#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks_guids.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::BridgeWrite;
using testing_support::SimCamera;

// The value each register got in its last write of the capture programming (the writes of the
// bandwidth allocation before the settings rewrite the decoder window).
std::map<std::uint16_t, std::uint16_t> CaptureProgramming(const std::vector<BridgeWrite>& writes) {
    // Indexing with [] lets a later write of the same register replace an earlier one, so the map
    // holds the value in force when register 62 is written. Register 57 shows why this matters: a
    // start writes it once early on and again just before 60, and the second value is the one
    // kept. A log without a write of 62 is taken whole, including writes made after the
    // programming.
    std::map<std::uint16_t, std::uint16_t> values;
    for (const BridgeWrite& write : writes) {
        values[write.first] = write.second;
        if (write.first == 62) {
            break;  // the last register of the capture programming
        }
    }
    return values;
}

// One row of the table: a sensor, a stream format, and the register values a start must produce.
// The map is a subset check, so a register left out of it is not compared; the last row lists two
// registers.
struct WorkedCase {
    const char* name;
    ImageSource source;
    GUID subtype;
    LONG width;
    LONG height;
    std::map<std::uint16_t, std::uint16_t> registers;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of WorkedCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const WorkedCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureRegisters : public ::testing::TestWithParam<WorkedCase> {};

// Compares the programming of a second start with the row's values, then reads the live registers
// to see what the settings applied afterwards have left in the window.
TEST_P(CaptureRegisters, MatchTheWorkedValues) {
    const WorkedCase& c = GetParam();
    SimCamera camera(c.source);
    HW_STREAM_OBJECT* stream = camera.Open(0, c.subtype, c.width, c.height);
    ASSERT_NE(stream, nullptr);
    // A first start puts the decoder standard (NTSC_M) in force, as it is for every later one.
    camera.Run(stream);
    // The order matters: the stop takes the stream back to the stop state, the clear drops the
    // whole first cycle from the log, and the step to pause then records a complete new start.
    // Clearing before the stop would leave the stop's own writes at the head of the log.
    camera.StopFromRun(stream);
    camera.Usb().ClearTransfers();
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);

    const auto programmed = CaptureProgramming(camera.BridgeWrites());
    // The count check comes first because at() throws on a missing key, which would end the test
    // without naming the register.
    for (const auto& [reg, value] : c.registers) {
        ASSERT_TRUE(programmed.count(reg)) << "register " << reg << " not written";
        EXPECT_EQ(programmed.at(reg), value) << "register " << reg;
    }
    EXPECT_EQ(programmed.at(57), 0x0013);
    // The settings replace the window with the decoder's NTSC window on every kind.
    for (auto [reg, value] : {std::pair{16, 10}, {17, 12}, {18, 714}, {19, 252}}) {
        // This reads the simulated registers and not the log, because CaptureProgramming ends at
        // register 62 and these writes come later. In the 320x240 ov7620 row, for example,
        // register 16 is programmed as 71 but stands at 10 once the start is done; in the saa7111
        // row only register 18 moves, from 650 to 714.
        EXPECT_EQ(camera.Usb().Register(reg), value) << "register " << reg;
    }
}

// The first four rows give the full set of checked registers and can be cross-checked: register 61
// is register 34 less 0x1000 (0xF100 gives 0xE100) and 62 equals 35. The last row isolates the
// effect of size: against the first row, 352x288 turns register 22 from 0x30A3 into 0x10A3 and
// register 56 from 0x8001 into 0x800D. The row names become test names, so they must be unique and
// use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedCases, CaptureRegisters,
                         ::testing::Values(WorkedCase{"ov7620_i420_320x240",
                                                      ImageSource::kOv7620,
                                                      MEDIASUBTYPE_I420,
                                                      320,
                                                      240,
                                                      {{16, 71},
                                                       {17, 15},
                                                       {18, 391},
                                                       {19, 255},
                                                       {21, 240},
                                                       {22, 0x30A3},
                                                       {34, 0xF100},
                                                       {35, 0},
                                                       {36, 0x9600},
                                                       {50, 0xD200},
                                                       {51, 1},
                                                       {52, 0x4280},
                                                       {53, 2},
                                                       {56, 0x8001},
                                                       {61, 0xE100},
                                                       {62, 0}}},
                                           WorkedCase{"saa7111_rgb24_640x480",
                                                      ImageSource::kSaa7111,
                                                      MEDIASUBTYPE_RGB24,
                                                      640,
                                                      480,
                                                      {{16, 10},
                                                       {17, 12},
                                                       {18, 650},
                                                       {19, 252},
                                                       {21, 240},
                                                       {22, 0x30AB},
                                                       {34, 0xD200},
                                                       {35, 1},
                                                       {36, 0x2C00},
                                                       {50, 0x9400},
                                                       {51, 3},
                                                       {52, 0x1800},
                                                       {53, 7},
                                                       {56, 0x8001},
                                                       {61, 0xC200},
                                                       {62, 1}}},
                                           WorkedCase{"sanyo_yuy2_160x120",
                                                      ImageSource::kSanyo,
                                                      MEDIASUBTYPE_YUY2,
                                                      160,
                                                      120,
                                                      {{16, 2},
                                                       {17, 2},
                                                       {18, 712},
                                                       {19, 242},
                                                       {21, 120},
                                                       {22, 0x00A2},
                                                       {34, 0x5B00},
                                                       {35, 0},
                                                       {36, 0x2580},
                                                       {50, 0xA600},
                                                       {51, 0},
                                                       {52, 0xCB80},
                                                       {53, 0},
                                                       {56, 0x8001},
                                                       {61, 0x4B00},
                                                       {62, 0}}},
                                           WorkedCase{"hei_tjpg_352x288",
                                                      ImageSource::kHei,
                                                      MEDIASUBTYPE_TJPG,
                                                      352,
                                                      288,
                                                      {{16, 0},
                                                       {17, 1},
                                                       {18, 640},
                                                       {19, 481},
                                                       {21, 240},
                                                       {22, 0x12BB},
                                                       {34, 0x3900},
                                                       {35, 1},
                                                       {36, 0xC600},
                                                       {50, 0x6200},
                                                       {51, 2},
                                                       {52, 0xF680},
                                                       {53, 2},
                                                       {56, 0x800D},
                                                       {61, 0x2900},
                                                       {62, 1}}},
                                           WorkedCase{"ov7620_i420_352x288",
                                                      ImageSource::kOv7620,
                                                      MEDIASUBTYPE_I420,
                                                      352,
                                                      288,
                                                      {{22, 0x10A3}, {56, 0x800D}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the exact sequence of reads and writes of a start, so reordering, adding or dropping one
// transfer fails here even if the final register values stay the same.
TEST(CaptureSetup, ProgramsTheBridgeInItsOrderAndWaitsSixHundredMilliseconds) {
    SimCamera camera(ImageSource::kOv7620);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    // Both logs are emptied after the open, so that neither transfers nor waits made while opening
    // the stream count towards the start.
    camera.Usb().ClearTransfers();
    kclock::ResetWaited();
    ASSERT_EQ(camera.SetState(stream, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // The 100 ms bridge stall and the tuner restore's five 100 ms waits.
    EXPECT_EQ(kclock::WaitedMicroseconds(), 600000u);

    // Reads as 'R', writes as 'W', up to the last capture register.
    std::vector<std::pair<char, std::uint16_t>> seen;
    // Stopping at the first write of register 62 keeps the later traffic, such as the settings'
    // rewrite of the window registers, out of the comparison.
    for (const auto& transfer : camera.Usb().Transfers()) {
        seen.emplace_back(transfer.deviceToHost ? 'R' : 'W', transfer.index);
        if (!transfer.deviceToHost && transfer.index == 62) {
            break;
        }
    }
    // The 17 transfers that come before the block of capture registers. Registers 0 and 1 are read
    // before they are written, while 57 and 3 are written without a read. The reads of 6 to 9 have
    // no matching write on this sensor; the Sanyo test covers the case where 6 is written.
    std::vector<std::pair<char, std::uint16_t>> expected = {
        {'R', 1}, {'R', 1}, {'R', 1},  {'W', 1}, {'R', 6}, {'R', 7}, {'R', 8}, {'R', 9}, {'R', 0},
        {'W', 0}, {'R', 1}, {'W', 57}, {'R', 0}, {'R', 1}, {'W', 0}, {'R', 1}, {'W', 3}};
    // The capture registers go out in ascending order with gaps: 23 to 31, 46, 47, 58 and 59 are
    // not written. Register 57 appears here a second time, after its early write above. With these
    // 34 writes the expected sequence has 51 entries.
    for (int reg : {16, 17, 18, 19, 20, 21, 22})
        expected.emplace_back('W', reg);
    for (int reg = 32; reg <= 45; ++reg)
        expected.emplace_back('W', reg);
    for (int reg = 48; reg <= 57; ++reg)
        expected.emplace_back('W', reg);
    for (int reg : {60, 61, 62})
        expected.emplace_back('W', reg);
    EXPECT_EQ(seen, expected);

    // Register 0: bit 14 cleared with bit 4 set first, then bit 14 set.
    const auto writes = camera.BridgeWrites();
    // Only the first two writes of register 0 are kept, as they are the pair whose order is being
    // checked. The mask 0x4010 picks bits 14 and 4, so the first value must show 0x0010 and the
    // second 0x4010; the other bits are left open.
    std::vector<std::uint16_t> control;
    for (const BridgeWrite& w : writes) {
        if (w.first == 0 && control.size() < 2)
            control.push_back(w.second);
    }
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(control[0] & 0x4010, 0x0010);
    EXPECT_EQ(control[1] & 0x4010, 0x4010);
    // Bit 5 of register 1 is read from the live register, so it has to be still set once the start
    // has finished.
    EXPECT_EQ(camera.Usb().Register(1) & 0x20, 0x20);
}

// On this sensor a start also writes register 6, as one transfer that has 0xFFFF in its value
// field and six more 0xFF bytes as data.
TEST(CaptureSetup, SanyoReleasesTheWaveformPortWithADataStage) {
    SimCamera camera(ImageSource::kSanyo);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    camera.Usb().ClearTransfers();
    ASSERT_EQ(camera.SetState(stream, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    const auto& transfers = camera.Usb().Transfers();
    // The direction test is needed because a start also reads register 6, and a search by index
    // alone could stop at such a read.
    const auto it = std::find_if(transfers.begin(), transfers.end(),
                                 [](const auto& t) { return !t.deviceToHost && t.index == 6; });
    ASSERT_NE(it, transfers.end());
    EXPECT_EQ(it->value, 0xFFFF);
    EXPECT_EQ(it->data, std::vector<std::uint8_t>(6, 0xFF));
}

// With 640x480 asked for, the buffer is sized for 240 lines: 640 * 240 * 3 / 2 = 230400 bytes. The
// row offset is 640 * 238 = 152320, the start of row 238 counted from zero, and not 640 * 239 =
// 152960.
TEST(CaptureSetup, DecodeBufferAndGeometryOfAVideoDecoderField) {
    SimCamera camera(ImageSource::kSaa7111, true);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_RGB24, 640, 480);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(camera.Context()->decodeBufferSize, 230400u);
    EXPECT_EQ(camera.Context()->lastLumaRowOffset, 152320u);
}

// Raw frame lengths: the raw picture (or the 614400-byte scratch of 640-wide decoded frames)
// rounded up to whole packets of the granted setting.
struct BandwidthCase {
    const char* name;
    ImageSource source;
    GUID subtype;
    LONG width;
    LONG height;
    std::uint32_t granted;  // bit a grants alternate setting a
    unsigned setting;       // the one selected
    // Written in the table as packets times packet length. For 320x240 I420 the raw picture is
    // 115200 bytes; at 831 bytes a packet that is 138.6 packets, so 139 * 831.
    ULONG rawFrameLength;
};

void PrintTo(const BandwidthCase& c, std::ostream* os) {
    *os << c.name;
}

class Bandwidth : public ::testing::TestWithParam<BandwidthCase> {};

// Starts with a given set of granted alternate settings, checks which one is taken and how the raw
// frame is sized from it, then checks that the stop goes back to setting 0.
TEST_P(Bandwidth, SelectsTheLargestGrantedSettingAndSizesTheRawFrame) {
    const BandwidthCase& c = GetParam();
    SimCamera camera(c.source, c.source == ImageSource::kSaa7111);
    // The grant has to be in place before the state change, since the setting is chosen during the
    // start.
    camera.Usb().GrantAlternateSettings(c.granted);
    HW_STREAM_OBJECT* stream = camera.Open(0, c.subtype, c.width, c.height);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(camera.Usb().AlternateSetting(), c.setting);
    EXPECT_EQ(camera.RawFrameLength(stream), c.rawFrameLength);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(camera.Usb().AlternateSetting(), 0u);
}

// A lower setting number means a longer packet here: 2 has 1023 bytes, 3 has 959, 5 has 831 and 16
// has 127. Granting 3 and 9 therefore selects 3, and 0x1FFFC, which grants 2 to 16, selects 2. The
// 640x480 TJPG field row does not use the scratch size: 230400 / 1023 is 225.2, so 226 packets.
// These cases run under the suite name Cases/Bandwidth, apart from the plain Bandwidth tests
// below.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bandwidth,
    ::testing::Values(BandwidthCase{"only_setting_5", ImageSource::kOv7620, MEDIASUBTYPE_I420, 320,
                                    240, 1u << 5, 5, 139 * 831},
                      BandwidthCase{"setting_3_i420_320x240", ImageSource::kOv7620,
                                    MEDIASUBTYPE_I420, 320, 240, (1u << 3) | (1u << 9), 3,
                                    121 * 959},
                      BandwidthCase{"all_yuy2_640x480_scratch", ImageSource::kHei,
                                    MEDIASUBTYPE_YUY2, 640, 480, 0x1FFFC, 2, 601 * 1023},
                      BandwidthCase{"all_rgb555_640x480_field_scratch", ImageSource::kSaa7111,
                                    MEDIASUBTYPE_RGB555, 640, 480, 0x1FFFC, 2, 601 * 1023},
                      BandwidthCase{"all_tjpg_640x480_field", ImageSource::kSaa7111,
                                    MEDIASUBTYPE_TJPG, 640, 480, 0x1FFFC, 2, 226 * 1023},
                      BandwidthCase{"smallest_yuy2_160x120", ImageSource::kSanyo, MEDIASUBTYPE_YUY2,
                                    160, 120, 1u << 16, 16, 303 * 127}),
    [](const auto& info) { return std::string(info.param.name); });

// A start that gets no bandwidth must undo itself: the stream stays in the stop state, and the
// decode buffer and tables made for it are released again.
TEST(Bandwidth, NoSettingGrantedRefusesTheStartAndLeavesNothingBehind) {
    SimCamera camera(ImageSource::kSaa7111, true);
    camera.Usb().GrantAlternateSettings(0);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_RGB24, 320, 240);
    ASSERT_NE(stream, nullptr);
    // Taken after the open, so the blocks that belong to the open stream are part of the baseline
    // and only what the failed start leaves behind would show.
    const size_t live = pool::GetStats().liveBlocks;
    camera.Usb().ClearTransfers();
    EXPECT_EQ(camera.SetState(stream, KSSTATE_ACQUIRE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(camera.State(stream), KSSTATE_STOP);
    EXPECT_EQ(camera.RawFrameLength(stream), 0u);
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
    EXPECT_EQ(camera.Context()->decodeBuffer, nullptr);
    EXPECT_EQ(camera.Context()->yTable, nullptr);
    // Neither the settings nor the tuner state were applied.
    EXPECT_TRUE(camera.Chip(sim::kTvAudioAddress).Writes().empty());
    // The flag still being 1 shows that the quality settings are left waiting for a later start.
    // The empty audio log above is telling because a successful start writes to that chip even
    // with no stored tuner values, as AbsentValuesSkipTheirWrites shows.
    EXPECT_EQ(camera.Context()->qualityLoadPending, 1);
}

// The still stream is run while the video stream is already running, and its frame length comes
// from the 1023-byte packets the video stream obtained.
TEST(Bandwidth, StillPinTouchesNoHardwareAndSizesItsFrameFromTheVideoAllocation) {
    SimCamera camera(ImageSource::kOv7620);
    HW_STREAM_OBJECT* video = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    HW_STREAM_OBJECT* still = camera.Open(1, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(still, nullptr);
    camera.Run(video);
    // From here on the log covers the still stream alone, through both its start and its stop.
    camera.Usb().ClearTransfers();
    camera.Run(still);
    // One packet more than the whole packets that fit: (115200 / 1023 + 1) * 1023.
    EXPECT_EQ(camera.RawFrameLength(still), 113u * 1023);
    // The still stream is stopped before the log is checked and the video stream after it, because
    // stopping the video stream does write to the bridge.
    camera.StopFromRun(still);
    EXPECT_TRUE(camera.Usb().Transfers().empty());
    camera.StopFromRun(video);
}

// The tuner, decoder input and audio state replayed from "TunerSettings".
TEST(TunerRestore, ReplaysStoredValuesToTheChips) {
    SimCamera camera(ImageSource::kSaa7111, true);
    const std::string key = registry::DriverKeyPathForCamera("0000") + "\\TunerSettings";
    // Registry DWORDs are stored low byte first, so 0x112 becomes 12 01 00 00.
    auto dword = [](ULONG v) {
        return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
    };
    registry::WriteValue(key, "VideoSource", REG_DWORD, dword(1));
    // This value is wider than a byte on purpose of the check below: the tuner is expected to
    // receive 0x12, so only the low byte of a stored code is sent.
    registry::WriteValue(key, "TCode01", REG_DWORD, dword(0x112));
    registry::WriteValue(key, "TCode02", REG_DWORD, dword(0x34));
    registry::WriteValue(key, "TCode03", REG_DWORD, dword(0x56));
    registry::WriteValue(key, "TCode04", REG_DWORD, dword(0x78));
    registry::WriteValue(key, "SoundMode", REG_DWORD, dword(2));
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);

    sim::BusChip& decoder = camera.Chip(sim::kSaa7111Address);
    EXPECT_EQ(decoder.Register(0x02), 0xC5);
    EXPECT_EQ(decoder.Register(0x09), 0x81);
    sim::BusChip& tuner = camera.Chip(sim::kTunerAddress);
    // The four codes must land in order from the chip's first register. The braced list needs its
    // extra parentheses, as the macro would otherwise take its commas as argument separators.
    EXPECT_EQ((std::vector<std::uint8_t>(tuner.Registers(), tuner.Registers() + 4)),
              (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
    sim::BusChip& audio = camera.Chip(sim::kTvAudioAddress);
    // The eight-byte set-up, then the sound byte (mode 2 with source 1) at the chip's start.
    EXPECT_EQ((std::vector<std::uint8_t>(audio.Registers(), audio.Registers() + 8)),
              (std::vector<std::uint8_t>{0x41, 0xDF, 0xFF, 0x82, 0xA2, 0x43, 0x67, 0x77}));
    ASSERT_FALSE(audio.Writes().empty());
    // The sound byte must be the last write. It goes to address 0, where the set-up has already
    // put 0x08, so sending it earlier would let the set-up overwrite it; that is also why the dump
    // above begins with 0x41.
    EXPECT_EQ(audio.Writes().back(), (std::pair<std::uint8_t, std::uint8_t>{0x00, 0x41}));
}

// With sound mode 2 stored, video source 2 gives the sound byte 0x42, while sources 1 and 0 both
// give 0x41. A new camera is built for each source, so the byte read back comes from that source's
// own start.
TEST(TunerRestore, SoundModeTwoFollowsTheVideoSource) {
    for (auto [source, sound] : {std::pair<ULONG, std::uint8_t>{2, 0x42}, {1, 0x41}, {0, 0x41}}) {
        SimCamera camera(ImageSource::kSaa7111, true);
        const std::string key = registry::DriverKeyPathForCamera("0000") + "\\TunerSettings";
        registry::WriteValue(key, "VideoSource", REG_DWORD, {UCHAR(source), 0, 0, 0});
        registry::WriteValue(key, "SoundMode", REG_DWORD, {2, 0, 0, 0});
        HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(camera.Chip(sim::kTvAudioAddress).Register(0), sound) << "source " << source;
    }
}

// Covers a start with no stored tuner values, so it depends on the registry holding none for this
// camera when the stream is started.
TEST(TunerRestore, AbsentValuesSkipTheirWrites) {
    SimCamera camera(ImageSource::kSaa7111, true);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_TRUE(camera.Chip(sim::kTunerAddress).Writes().empty());
    // The audio set-up goes out; no sound byte is defined without a mode.
    const auto& audio = camera.Chip(sim::kTvAudioAddress).Writes();
    // Eight writes are the set-up alone. The first puts 0x08 at address 0, and with no sound mode
    // nothing follows to replace it.
    ASSERT_EQ(audio.size(), 8u);
    EXPECT_EQ(audio.front(), (std::pair<std::uint8_t, std::uint8_t>{0x00, 0x08}));
    // The missing values must not leave a registry key open on the way out.
    EXPECT_EQ(registry::OpenHandleCount(), 0u);
}

// Follows three registers through a run and the step back to pause, and compares them with the
// shadow copies the driver keeps of its bridge registers.
TEST(StreamingCallbacks, StartThenStopLeavesTheShadowsAndClearsTheRunningBits) {
    SimCamera camera(ImageSource::kOv7620);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    camera.Run(stream);
    EXPECT_EQ(camera.Usb().Register(57), 0x0013);
    // Running adds bit 15 to the programmed value: 0x30A3 becomes 0xB0A3. Registers 22 and 60 both
    // carry the bit while the stream runs.
    EXPECT_EQ(camera.Usb().Register(22), 0x30A3 | 0x8000);
    EXPECT_EQ(camera.Usb().Register(60), 0x8A05);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Leaving the run state clears bit 1 of register 57 (0x13 to 0x11) and bit 15 of registers 22
    // and 60; the other bits keep their programmed values.
    EXPECT_EQ(camera.Usb().Register(57), 0x0011);
    EXPECT_EQ(camera.Usb().Register(22), 0x30A3);
    EXPECT_EQ(camera.Usb().Register(60), 0x0A05);
    // The shadows hold the programmed values and do not follow the stop: 57 keeps bit 1 although
    // the register has lost it, and 22 is without the running bit. Code that takes a shadow for
    // the current register content would get 57 wrong after a stop.
    EXPECT_EQ(camera.Context()->bridgeRegisterShadow[57], 0x0013);
    EXPECT_EQ(camera.Context()->bridgeRegisterShadow[22], 0x30A3);
}

// Every transition from every state: the steps that skip a state are refused and change nothing.
TEST(StreamStates, EachStepCallsTheDriverAndSkippedStepsAreRefused) {
    const KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    // Walks up one state at a time, relying on the KSSTATE values rising from stop to run. A
    // target of stop makes no call at all. A failed ASSERT inside the lambda leaves only the
    // lambda, not the test.
    auto reach = [](SimCamera& camera, HW_STREAM_OBJECT* stream, KSSTATE target) {
        const KSSTATE path[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
        for (KSSTATE state : path) {
            if (state > target)
                break;
            ASSERT_EQ(camera.SetState(stream, state), STATUS_SUCCESS);
        }
    };
    for (KSSTATE from : kStates) {
        for (KSSTATE to : kStates) {
            SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
            // Each pair of states gets its own camera, so a transition cannot inherit anything
            // from the pair before it.
            SimCamera camera(ImageSource::kOv7620);
            HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_YUY2, 176, 144);
            ASSERT_NE(stream, nullptr);
            reach(camera, stream, from);
            // Four of the sixteen pairs are refused: stop to run, acquire to run, and run to
            // either stop or acquire. Stop to pause and pause to stop pass over acquire and are
            // still accepted, as is a step to the state the stream is already in.
            const bool skips = (from == KSSTATE_STOP && to == KSSTATE_RUN) ||
                               (from == KSSTATE_RUN && to != KSSTATE_PAUSE && to != KSSTATE_RUN) ||
                               (from == KSSTATE_ACQUIRE && to == KSSTATE_RUN);
            // Cleared after the walk to the starting state, so that a refused step can be shown to
            // cause no bridge traffic.
            camera.Usb().ClearTransfers();
            const NTSTATUS status = camera.SetState(stream, to);
            if (skips) {
                EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
                EXPECT_EQ(camera.State(stream), from);
                EXPECT_TRUE(camera.Usb().Transfers().empty());
                continue;
            }
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(camera.State(stream), to);
            // Bit 15 of register 22 marks a running stream and is set in the run state alone. The
            // alternate setting and the decode buffer are held for longer, from acquire through
            // run, and are given up only in stop.
            const bool running = camera.Usb().Register(22) & 0x8000;
            EXPECT_EQ(running, to == KSSTATE_RUN);
            EXPECT_EQ(camera.Usb().AlternateSetting() != 0, to != KSSTATE_STOP);
            EXPECT_EQ(camera.Context()->decodeBuffer != nullptr, to != KSSTATE_STOP);
        }
    }
}

// Closing from run must do the work of the refused direct stop: clear the running bit, return to
// setting 0 and free the tables.
TEST(StreamStates, ClosingARunningStreamStopsAndFreesFirst) {
    SimCamera camera(ImageSource::kHei);
    // Taken before the open, so the close has to give back the stream's own blocks as well as
    // those of the start.
    const size_t live = pool::GetStats().liveBlocks;
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_RGB555, 352, 288);
    ASSERT_NE(stream, nullptr);
    camera.Run(stream);
    ASSERT_EQ(camera.Device().CloseStream(stream), STATUS_SUCCESS);
    EXPECT_EQ(camera.Usb().Register(22) & 0x8000, 0);
    EXPECT_EQ(camera.Usb().AlternateSetting(), 0u);
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
    EXPECT_EQ(camera.Context()->rgb555Table, nullptr);
}

TEST(StreamStates, HundredStartsAndStopsLeaveOnlyTheDevicesOwnMemory) {
    SimCamera camera(ImageSource::kOv7620);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_RGB24, 320, 240);
    ASSERT_NE(stream, nullptr);
    // The baseline includes the open stream, which stays open through the loop. A single block
    // lost per start would show as 100 extra blocks at the end.
    const size_t live = pool::GetStats().liveBlocks;
    for (int i = 0; i < 100; ++i) {
        camera.Run(stream);
        camera.StopFromRun(stream);
    }
    EXPECT_EQ(pool::GetStats().liveBlocks, live);
    EXPECT_EQ(registry::OpenHandleCount(), 0u);
}

// Every sensor kind starts and stops every format and size of the capture pin.
TEST(StreamStates, EveryKindStartsAndStopsEveryCaptureFormat) {
    for (ImageSource source :
         {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo, ImageSource::kHei}) {
        // One camera serves all formats of a kind, so each start also runs on whatever the
        // previous format left in the bridge and the driver context.
        SimCamera camera(source, source == ImageSource::kSaa7111);
        const HW_STREAM_INFORMATION* info = camera.Device().StreamInfo(0);
        ASSERT_NE(info, nullptr);
        const size_t live = pool::GetStats().liveBlocks;
        for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
            // The array holds pointers to the general data range, and the cast reads the video
            // header behind it. It relies on every entry for stream 0 being a KS_DATARANGE_VIDEO;
            // an entry of another layout would yield a meaningless size.
            const auto* range =
                reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
            SCOPED_TRACE(testing::Message() << "kind " << int(source) << " range " << i);
            HW_STREAM_OBJECT* stream =
                camera.Open(0, range->DataRange.SubFormat, range->VideoInfoHeader.bmiHeader.biWidth,
                            range->VideoInfoHeader.bmiHeader.biHeight);
            ASSERT_NE(stream, nullptr);
            camera.Run(stream);
            EXPECT_EQ(camera.Usb().Register(57), 0x0013);
            EXPECT_NE(camera.RawFrameLength(stream), 0u);
            camera.StopFromRun(stream);
            // The stream is closed before the next format is opened on the same pin, and the
            // memory check after the loop counts on it, since its baseline was taken with no
            // stream open.
            ASSERT_EQ(camera.Device().CloseStream(stream), STATUS_SUCCESS);
        }
        EXPECT_EQ(pool::GetStats().liveBlocks, live);
    }
}

}  // namespace

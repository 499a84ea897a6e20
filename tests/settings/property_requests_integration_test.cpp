// Device property requests as a client sends them through the stream class, for every sensor
// kind: what each reaches on the simulated chips and bridge, and what gets read back.
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hw/video_decoder.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::BridgeWrite;
using testing_support::SimCamera;
using ChipWrites = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// The proc amp and custom control layout: header, Value, Flags, Capabilities.
using Control = KSPROPERTY_VIDEOPROCAMP_S;

// Sends property requests to the simulated camera's stream class and checks each at several
// points: the status and byte count returned, the writes that reached the chips and the bridge,
// and the settings record. GetControl and SetControl pass one record both as the request and as
// its data, so an answer overwrites the fields that were sent. The table tests note how long each
// chip's log is before the request and compare only what was added. Each test builds its own
// cameras, so settings carry over only between requests to the same camera. The compression tests
// also open and pause a stream, because the driver's answers depend on it.
NTSTATUS GetControl(SimCamera& camera, const GUID& set, ULONG id, Control* answer,
                    ULONG* returned) {
    *answer = {};
    answer->Property = {set, id, KSPROPERTY_TYPE_GET};
    return camera.Device().GetDeviceProperty(answer, sizeof(*answer), answer, sizeof(*answer),
                                             returned);
}

// Reports only the status. The record is local, so a caller that wants to see the effect has to
// read it back with GetControl or look at the chips.
NTSTATUS SetControl(SimCamera& camera, const GUID& set, ULONG id, LONG value, ULONG flags = 0) {
    Control request{};
    request.Property = {set, id, KSPROPERTY_TYPE_SET};
    request.Value = value;
    request.Flags = flags;
    ULONG returned = 0;
    return camera.Device().SetDeviceProperty(&request, sizeof(request), &request, sizeof(request),
                                             &returned);
}

std::uint8_t ImageChip(ImageSource source) {
    switch (source) {
        case ImageSource::kSaa7111:
            return sim::kSaa7111Address;
        case ImageSource::kOv7620:
            return sim::kOv7620Address;
        case ImageSource::kSanyo:
            return sim::kSanyoAddress;
        default:
            // The Hei source has two addresses here, A and B; its picture registers are written at
            // B.
            return sim::kHeiAddressB;
    }
}

constexpr ImageSource kKinds[] = {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo,
                                  ImageSource::kHei};

TEST(ProcAmpProperties, FreshDeviceReadsZeroManualAndUnsetReadsSixteenBits) {
    for (ImageSource kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        SimCamera camera(kind);
        Control answer;
        ULONG returned = 0;
        ASSERT_EQ(GetControl(camera, PROPSETID_VIDCAP_VIDEOPROCAMP,
                             KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &answer, &returned),
                  STATUS_SUCCESS);
        // The record holds a 24-byte property header and three 4-byte fields, 36 bytes, rounded up
        // to 40 because the header is aligned to 8.
        EXPECT_EQ(returned, 40u);
        EXPECT_EQ(answer.Value, 0);
        EXPECT_EQ(answer.Flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
        EXPECT_EQ(answer.Capabilities, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);

        // A field of -1 counts as unset. The get returns the low 16 bits without sign extension,
        // so the client sees 65535 and not -1.
        camera.Context()->settings->hue = -1;
        ASSERT_EQ(GetControl(camera, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE,
                             &answer, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(answer.Value, 65535);
    }
}

struct ProcAmpCase {
    const char* name;
    ImageSource kind;
    ULONG id;
    LONG value;
    ULONG flags;
    ChipWrites writes;  // what the image source receives, in order
    // The Value a get returns after the set. It differs from value when the driver clamped it (40
    // becomes 15), kept only 16 bits (70000 becomes 4464) or stored nothing.
    LONG readBack;
};

class ProcAmpProperties : public ::testing::TestWithParam<ProcAmpCase> {};

TEST_P(ProcAmpProperties, SetReachesTheChipAndGetReadsTheStoredValue) {
    const ProcAmpCase& c = GetParam();
    SimCamera camera(c.kind);
    // No stream has been opened to set a width, and the value some controls write depends on it.
    camera.Context()->width = 320;
    sim::BusChip& chip = camera.Chip(ImageChip(c.kind));
    const size_t before = chip.Writes().size();
    ASSERT_EQ(SetControl(camera, PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, c.value, c.flags),
              STATUS_SUCCESS);
    EXPECT_EQ(ChipWrites(chip.Writes().begin() + before, chip.Writes().end()), c.writes);
    Control answer;
    ULONG returned = 0;
    ASSERT_EQ(GetControl(camera, PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, &answer, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(answer.Value, c.readBack);
    EXPECT_EQ(answer.Flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
}

// The ids are the standard property numbers: 0 brightness, 1 contrast, 2 hue, 4 sharpness. Flags
// are 1 for automatic and 2 for manual, and 0 acts as manual too. In the manual Hei case 0xA0
// receives just 0x01, since the manual bit is added to a shadow that is still zero; after a stream
// start the other bits would be there as well.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ProcAmpProperties,
    ::testing::Values(
        ProcAmpCase{"saa_brightness", ImageSource::kSaa7111, 0, 200, 0, {{0x0A, 200}}, 200},
        ProcAmpCase{"saa_contrast_clamped", ImageSource::kSaa7111, 1, 40, 0, {{0x0B, 127}}, 15},
        ProcAmpCase{"ov_sharpness", ImageSource::kOv7620, 4, 3, 0, {{0x26, 0xA2}}, 3},
        ProcAmpCase{"ov_hue_out_of_range_is_not_refused",
                    ImageSource::kOv7620,
                    2,
                    70000,
                    0,
                    // v = 280000: low byte 0xC0; the get keeps 16 bits of 70000.
                    {{0x79, 0xC0}},
                    70000 & 0xFFFF},
        ProcAmpCase{"sanyo_hue", ImageSource::kSanyo, 2, 15, 0, {{0x7F, 35}, {0x7E, 15}}, 15},
        ProcAmpCase{"hei_brightness_manual",
                    ImageSource::kHei,
                    0,
                    100,
                    2,
                    {{0xA0, 0x01}, {0xAD, 100}},
                    100},
        // The mode shadow starts at zero until a stream start seeds it. Automatic mode clears the
        // manual bit and stores nothing; the get still says manual.
        ProcAmpCase{"hei_brightness_auto", ImageSource::kHei, 0, 100, 1, {{0xA0, 0x00}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A custom control request and what it must do.
struct CustomCase {
    const char* name;
    ImageSource kind;
    // Passed to SimCamera to fit the TV chips; the cases that choose a decoder source or set TV
    // audio need them.
    bool tvChips;
    ULONG id;
    bool isSet;
    LONG value;
    ULONG flags;
    NTSTATUS status;
    std::uint8_t chip;                // the chip whose writes are checked (0: none may change)
    ChipWrites chipWrites;            // its writes during the request
    std::vector<BridgeWrite> bridge;  // bridge register writes other than the serial ports'
    // Left empty, it skips the check, as for sets and for refused gets, where Value carries no
    // answer.
    std::optional<LONG> readBack;     // a get's Value
};

void PrintTo(const CustomCase& c, std::ostream* os) {
    *os << c.name;
}

class CustomControls : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomControls, DoWhatTheirIdSays) {
    const CustomCase& c = GetParam();
    SimCamera camera(c.kind, c.tvChips);
    // Values a get can tell apart from a zero-filled record.
    CameraSettings& settings = *camera.Context()->settings;
    settings.compressionQuality = 4321;
    settings.sVideoInput = 7;
    settings.bandingFilter = 3;
    // A get of id 10 takes its register number from this field and not from the request, so the
    // bridge register with this number is given a value that is easy to recognise.
    settings.registerReadIndex = 0x39;
    camera.Usb().SetRegister(0x39, 0xBEEF);
    if (c.kind == ImageSource::kSaa7111) {
        // A get of id 6 is expected to return this register's value. It is set before the logs are
        // measured, so it cannot be taken for a write made by the request.
        camera.Chip(sim::kSaa7111Address).SetRegister(0x02, 0xC2);
    }
    std::vector<size_t> before;
    for (std::uint8_t address : {sim::kSaa7111Address, sim::kOv7620Address, sim::kSanyoAddress,
                                 sim::kHeiAddressA, sim::kHeiAddressB, sim::kTvAudioAddress}) {
        sim::BusChip* chip = camera.Usb().Chip(address);
        // A chip this camera does not have still gets an entry. The comparison below walks the
        // same addresses in the same order and finds its start by position, so the two lists must
        // stay alike.
        before.push_back(chip != nullptr ? chip->Writes().size() : 0);
    }
    // Traffic from building the camera must go, or its bridge writes would be counted as the
    // request's.
    camera.Usb().ClearTransfers();

    Control request{};
    request.Property = {PROPSETID_CUSTOM_CONTROL, c.id,
                        c.isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    request.Value = c.value;
    request.Flags = c.flags;
    ULONG returned = 0;
    const NTSTATUS status =
        c.isSet ? camera.Device().SetDeviceProperty(&request, sizeof(request), &request,
                                                    sizeof(request), &returned)
                : camera.Device().GetDeviceProperty(&request, sizeof(request), &request,
                                                    sizeof(request), &returned);
    ASSERT_EQ(status, c.status);
    // Only a successful get returns data. A set and a refused request both report zero bytes.
    EXPECT_EQ(returned, NT_SUCCESS(status) && !c.isSet ? 40u : 0u);
    if (c.readBack) {
        // The get reuses the request's own record. For id 9 it succeeds without touching Value, so
        // the 55 that was sent comes back.
        EXPECT_EQ(request.Value, *c.readBack);
    }

    size_t i = 0;
    for (std::uint8_t address : {sim::kSaa7111Address, sim::kOv7620Address, sim::kSanyoAddress,
                                 sim::kHeiAddressA, sim::kHeiAddressB, sim::kTvAudioAddress}) {
        sim::BusChip* chip = camera.Usb().Chip(address);
        // The position moves on before the check for a missing chip; otherwise the chips after it
        // would be compared from the wrong start.
        const size_t first = before[i++];
        if (chip == nullptr) {
            continue;
        }
        const ChipWrites written(chip->Writes().begin() + first, chip->Writes().end());
        // Chips other than the expected one must have received nothing, so a write sent to the
        // wrong address fails too. The cast prints the address as a number and not as a character.
        EXPECT_EQ(written, address == c.chip ? c.chipWrites : ChipWrites{}) << int(address);
    }
    std::vector<BridgeWrite> bridge;
    for (const BridgeWrite& write : camera.BridgeWrites()) {
        // Traffic to the chips passes through these two registers and has been checked above as
        // chip writes. Leaving it in would make each case list the serial transfers as well.
        if (write.first != 1 && write.first != 6) {  // the serial ports
            bridge.push_back(write);
        }
    }
    EXPECT_EQ(bridge, c.bridge);
}

constexpr auto Saa = ImageSource::kSaa7111;
constexpr auto Ov = ImageSource::kOv7620;
constexpr auto Sanyo = ImageSource::kSanyo;
constexpr auto Hei = ImageSource::kHei;
constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS NS = STATUS_NOT_SUPPORTED;

// Id 9 takes a register from Flags and data from Value, using the low byte of each: 0x311 and
// 0x1205 write 0x05 to 0x11. Id 10 writes 16 bits to the bridge: 0x10020 and 0x12345 write 0x2345
// to 0x20. With Value -1 it writes nothing. For id 6, 197 is 0xC5 and 194 is 0xC2, which go to
// register 0x02 as they are, while 5 gives 0xC0. Register 0x09 gets 0x81 for 197 and 0x01 for the
// other two.
INSTANTIATE_TEST_SUITE_P(
    EveryId, CustomControls,
    ::testing::Values(
        CustomCase{"get_quality", Ov, false, 0, false, 0, 0, OK, 0, {}, {}, 4321},
        CustomCase{"get_1_not_supported", Saa, false, 1, false, 0, 0, NS, 0, {}, {}, {}},
        CustomCase{"get_7_not_supported", Hei, false, 7, false, 0, 0, NS, 0, {}, {}, {}},
        CustomCase{"get_svideo", Sanyo, false, 4, false, 0, 0, OK, 0, {}, {}, 7},
        CustomCase{"get_banding", Hei, false, 5, false, 0, 0, OK, 0, {}, {}, 3},
        CustomCase{"get_decoder_source", Saa, true, 6, false, 0, 0, OK, 0, {}, {}, 0xC2},
        CustomCase{"get_9_leaves_the_record", Ov, false, 9, false, 55, 0, OK, 0, {}, {}, 55},
        CustomCase{"get_bridge_register", Sanyo, false, 10, false, 0, 0, OK, 0, {}, {}, 0xBEEF},
        // Without JPEG capture the quality is only recorded.
        CustomCase{"set_1_records_quality", Ov, false, 1, true, 7000, 0, OK, 0, {}, {}, {}},
        CustomCase{"set_svideo_on_decoder",
                   Saa,
                   false,
                   4,
                   true,
                   1,
                   0,
                   OK,
                   sim::kSaa7111Address,
                   {{0x0E, 0x51}},
                   // zero-filled window moved to (20, 32) keeping its size
                   {{0x10, 20}, {0x11, 32}, {0x12, 20}, {0x13, 32}},
                   {}},
        CustomCase{"set_svideo_elsewhere_stores_only", Ov, false, 4, true, 1, 0, OK, 0, {}, {}, {}},
        CustomCase{"set_banding_stores_only", Sanyo, false, 5, true, 1, 0, OK, 0, {}, {}, {}},
        CustomCase{"set_source_197",
                   Saa,
                   true,
                   6,
                   true,
                   197,
                   0,
                   OK,
                   sim::kSaa7111Address,
                   {{0x02, 0xC5}, {0x09, 0x81}},
                   {},
                   {}},
        CustomCase{"set_source_194",
                   Saa,
                   true,
                   6,
                   true,
                   194,
                   0,
                   OK,
                   sim::kSaa7111Address,
                   {{0x02, 0xC2}, {0x09, 0x01}},
                   {},
                   {}},
        CustomCase{"set_source_other",
                   Saa,
                   true,
                   6,
                   true,
                   5,
                   0,
                   OK,
                   sim::kSaa7111Address,
                   {{0x02, 0xC0}, {0x09, 0x01}},
                   {},
                   {}},
        CustomCase{"set_tv_audio",
                   Saa,
                   true,
                   7,
                   true,
                   0x1255,
                   0,
                   OK,
                   sim::kTvAudioAddress,
                   {{0, 0x08},
                    {1, 0xDF},
                    {2, 0xFF},
                    {3, 0x82},
                    {4, 0xA2},
                    {5, 0x55},
                    {6, 0x64},
                    {7, 0x74}},
                   {},
                   {}},
        CustomCase{"set_sensor_register_ov",
                   Ov,
                   false,
                   9,
                   true,
                   0x1205,
                   0x311,
                   OK,
                   sim::kOv7620Address,
                   {{0x11, 0x05}},
                   {},
                   {}},
        CustomCase{"set_sensor_register_sanyo",
                   Sanyo,
                   false,
                   9,
                   true,
                   0x07,
                   0x60,
                   OK,
                   sim::kSanyoAddress,
                   {{0x60, 0x07}},
                   {},
                   {}},
        CustomCase{"set_sensor_register_hei_writes_nothing",
                   Hei,
                   false,
                   9,
                   true,
                   7,
                   0x60,
                   OK,
                   0,
                   {},
                   {},
                   {}},
        CustomCase{"set_bridge_register",
                   Hei,
                   false,
                   10,
                   true,
                   0x12345,
                   0x10020,
                   OK,
                   0,
                   {},
                   {{0x20, 0x2345}},
                   {}},
        CustomCase{"set_bridge_read_index_writes_nothing",
                   Saa,
                   false,
                   10,
                   true,
                   -1,
                   0x39,
                   OK,
                   0,
                   {},
                   {},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CustomControls, RegisterIndexChosenBySetIsWhatTheNextGetReads) {
    SimCamera camera(Saa);
    camera.Usb().SetRegister(0x39, 0x0123);
    camera.Usb().SetRegister(0x3A, 0x0456);
    // Value -1 turns the set into a choice of register, with the number in Flags. The two
    // registers hold different values, so reading 0x0456 shows that the choice was followed.
    ASSERT_EQ(SetControl(camera, PROPSETID_CUSTOM_CONTROL, 10, -1, 0x3A), STATUS_SUCCESS);
    Control answer;
    ULONG returned = 0;
    ASSERT_EQ(GetControl(camera, PROPSETID_CUSTOM_CONTROL, 10, &answer, &returned), STATUS_SUCCESS);
    EXPECT_EQ(answer.Value, 0x0456);
    EXPECT_EQ(camera.Context()->settings->registerReadIndex, 0x3Au);
}

TEST(CustomControls, QualityWithJpegCaptureOnReloadsTheTablesWithCapturePaused) {
    SimCamera camera(Ov);
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_TJPG, 320, 240);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Read once the stream is paused and before the request, so it holds the running value that
    // the first and last writes are compared with.
    const USHORT control = camera.Usb().Register(0x3C);
    camera.Usb().ClearTransfers();
    ASSERT_EQ(SetControl(camera, PROPSETID_CUSTOM_CONTROL, 0, 10000), STATUS_SUCCESS);
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 10000);
    // 10000 divided by 2000 would be 5, but the best quality is held at the last of the five
    // settings, numbered 0 to 4.
    EXPECT_EQ(camera.Context()->settings->qualityIndex, 4u);
    const std::vector<BridgeWrite> writes = camera.BridgeWrites();
    ASSERT_GE(writes.size(), 2u);
    // Bit 15 of 0x3C has to be cleared before the first table write and set again after the last
    // one. The other bits must stay as they were, or the running capture would change its setup.
    EXPECT_EQ(writes.front(), (BridgeWrite{0x3C, control & 0x7FFF}));
    EXPECT_EQ(writes.back(), (BridgeWrite{0x3C, control | 0x8000}));
    bool quantization = false;
    for (const BridgeWrite& write : writes) {
        // The quantization tables lie at 0x40 to 0x7F. One write there is enough to show a reload;
        // their contents are not compared here.
        quantization = quantization || (write.first >= 0x40 && write.first <= 0x7F);
    }
    EXPECT_TRUE(quantization);
}

TEST(VideoCompressionProperties, InfoAndQualityFollowJpegCapture) {
    SimCamera camera(Sanyo);
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S info{};
    info.Property = {PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO,
                     KSPROPERTY_TYPE_GET};
    info.StreamIndex = 1;
    ULONG returned = 0;
    ASSERT_EQ(
        camera.Device().GetDeviceProperty(&info, sizeof(info), &info, sizeof(info), &returned),
        STATUS_SUCCESS);
    // A 24-byte header and six 4-byte fields. StreamIndex is one of them and must come back as it
    // was sent.
    EXPECT_EQ(returned, 48u);
    EXPECT_EQ(info.StreamIndex, 1u);
    EXPECT_EQ(info.DefaultQuality, 10000);
    EXPECT_EQ(info.Capabilities, 1);
    EXPECT_EQ(info.DefaultKeyFrameRate, 1);
    EXPECT_EQ(info.DefaultPFrameRate, 0);
    EXPECT_EQ(info.NumberOfQualitySettings, 5);

    auto quality = [&](bool isSet, LONG value, LONG* answer) {
        KSPROPERTY_VIDEOCOMPRESSION_S request{};
        request.Property = {PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
                            isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
        request.Value = value;
        ULONG bytes = 0;
        const NTSTATUS status =
            isSet ? camera.Device().SetDeviceProperty(&request, sizeof(request), &request,
                                                      sizeof(request), &bytes)
                  : camera.Device().GetDeviceProperty(&request, sizeof(request), &request,
                                                      sizeof(request), &bytes);
        // The header and two 4-byte fields make 32 bytes, reported only for a get that succeeds.
        EXPECT_EQ(bytes, isSet || !NT_SUCCESS(status) ? 0u : 32u);
        *answer = request.Value;
        return status;
    };
    LONG answer = 0;
    // Neither the value about to be set nor the one the get answers, so the checks can tell a
    // dropped set from a stored one, and a fixed answer from one read out of the record.
    camera.Context()->settings->compressionQuality = 6000;
    // No JPEG configuration yet: the set is dropped and the get answers the best quality.
    EXPECT_EQ(quality(true, 2000, &answer), STATUS_SUCCESS);
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 6000);
    EXPECT_EQ(quality(false, 0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, 10000);

    // From here on the set is stored and the get reads it back. The stream need not be JPEG
    // itself: an I420 stream that has been opened and paused is enough.
    HW_STREAM_OBJECT* stream = camera.Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera.SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Opening and pausing caused traffic of their own, which would hide whether the quality set
    // sends anything.
    camera.Usb().ClearTransfers();
    EXPECT_EQ(quality(true, 2000, &answer), STATUS_SUCCESS);
    EXPECT_EQ(camera.Context()->settings->compressionQuality, 2000);
    EXPECT_TRUE(camera.Usb().Transfers().empty());  // the tables follow at the next start
    EXPECT_EQ(quality(false, 0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, 2000);
}

TEST(VideoDecoderProperties, CapabilitiesAndTheStandardSet) {
    SimCamera camera(Saa);
    KSPROPERTY_VIDEODECODER_CAPS_S caps{};
    caps.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS,
                     KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    ASSERT_EQ(
        camera.Device().GetDeviceProperty(&caps, sizeof(caps), &caps, sizeof(caps), &returned),
        STATUS_SUCCESS);
    // Four 4-byte fields follow the 24-byte header.
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(caps.StandardsSupported, 0x0007F7B3u);
    EXPECT_EQ(caps.Capabilities, 7u);
    EXPECT_EQ(caps.SettlingTime, 10u);
    EXPECT_EQ(caps.HSyncPerVSync, 6u);

    KSPROPERTY_VIDEODECODER_S standard{};
    standard.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                         KSPROPERTY_TYPE_SET};
    standard.Value = KS_AnalogVideo_PAL_B;
    ASSERT_EQ(camera.Device().SetDeviceProperty(&standard, sizeof(standard), &standard,
                                                sizeof(standard), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(camera.Chip(sim::kSaa7111Address).Register(0x0E), 0x01);
    // These are registers 0x10 to 0x13, the capture window that the S-Video control also moves:
    // left, top, right, bottom. PAL gives 722 - 20 = 702 across and 306 - 18 = 288 lines.
    for (auto [reg, value] : {std::pair{16, 20}, {17, 18}, {18, 722}, {19, 306}}) {
        EXPECT_EQ(camera.Usb().Register(reg), value) << reg;
    }
    // The record still holds the standard that was sent. Clearing it makes sure that the value
    // checked below comes from the driver.
    standard = {};
    standard.Property = {PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                         KSPROPERTY_TYPE_GET};
    ASSERT_EQ(camera.Device().GetDeviceProperty(&standard, sizeof(standard), &standard,
                                                sizeof(standard), &returned),
              STATUS_SUCCESS);
    // The header and one 4-byte field are 28 bytes, rounded up to 32 by the header's alignment.
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(standard.Value, KS_AnalogVideo_PAL_B);
}

TEST(CameraControlProperties, PublishedButRefusedByTheDriverWithoutTraffic) {
    for (ImageSource kind : {Ov, Hei}) {
        SimCamera camera(kind);
        camera.Usb().ClearTransfers();
        // Camera control requests have the same layout as the proc amp ones, so the same helpers
        // serve for both. Each id is tried as a get and as a set, and the refused get must also
        // report no bytes.
        for (ULONG id : {KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_CAMERACONTROL_EXPOSURE}) {
            Control answer;
            ULONG returned = 0;
            EXPECT_EQ(GetControl(camera, PROPSETID_VIDCAP_CAMERACONTROL, id, &answer, &returned),
                      STATUS_NOT_SUPPORTED);
            EXPECT_EQ(returned, 0u);
            EXPECT_EQ(SetControl(camera, PROPSETID_VIDCAP_CAMERACONTROL, id, 10),
                      STATUS_NOT_SUPPORTED);
        }
        // Checked after both ids, so none of the four refused requests may have reached the
        // device.
        EXPECT_TRUE(camera.Usb().Transfers().empty());
    }
}

}  // namespace

/*
 * Compares the driver's static stream and property tables with expectations written out here. The
 * format tests walk the ranges of both pins and recompute sizes and bit rates from a short list of
 * subtype, depth and dimensions; a second test repeats some results as literal numbers. The device
 * property tests pick a table by sensor kind through SetsFor, find a set in it with FindSet and
 * compare items by position, so the order of entries is checked as well as their contents.
 */
#include <cstring>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "driver/select_property_sets.h"
#include "driver/stream_formats.h"
#include "platform/ks/ks_guids.h"

namespace {

// The few values from which the test derives the sizes and rates of a range. For 320x240 at 12
// bits the image size is 320 * 240 * 12 / 8 = 115200 bytes. RGB entries carry 0 as their
// compression.
struct Expected {
    const GUID* subtype;
    ULONG compression;
    USHORT bits;
    LONG width;
    LONG height;
};

// The published order, written out independently of the table the driver builds from.
const Expected kOrder[kFormatsPerPin] = {
    {&MEDIASUBTYPE_TJPG, FOURCC_TJPG, 12, 320, 240},
    {&MEDIASUBTYPE_TJPG, FOURCC_TJPG, 12, 176, 144},
    {&MEDIASUBTYPE_TJPG, FOURCC_TJPG, 12, 352, 288},
    {&MEDIASUBTYPE_TJPG, FOURCC_TJPG, 12, 640, 480},
    {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 320, 240},
    {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 160, 120},
    {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 176, 144},
    {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 352, 288},
    {&MEDIASUBTYPE_I420, FOURCC_I420, 12, 640, 480},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 320, 240},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 160, 120},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 176, 144},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 352, 288},
    {&MEDIASUBTYPE_YUY2, FOURCC_YUY2, 16, 640, 480},
    {&MEDIASUBTYPE_RGB555, 0, 16, 320, 240},
    {&MEDIASUBTYPE_RGB555, 0, 16, 160, 120},
    {&MEDIASUBTYPE_RGB555, 0, 16, 176, 144},
    {&MEDIASUBTYPE_RGB555, 0, 16, 352, 288},
    {&MEDIASUBTYPE_RGB555, 0, 16, 640, 480},
    {&MEDIASUBTYPE_RGB24, 0, 24, 320, 240},
    {&MEDIASUBTYPE_RGB24, 0, 24, 160, 120},
    {&MEDIASUBTYPE_RGB24, 0, 24, 176, 144},
    {&MEDIASUBTYPE_RGB24, 0, 24, 352, 288},
    {&MEDIASUBTYPE_RGB24, 0, 24, 640, 480},
};

TEST(StreamFormats, EveryRangeOfBothPinsHasThePublishedFields) {
    // Both pins publish the same ranges in the same order; the expected differences are the pin
    // name, the category and the capture or still flag.
    for (ULONG pin : {kCaptureStream, kStillStream}) {
        const HW_STREAM_INFORMATION& info = StreamInformation[pin];
        EXPECT_EQ(info.NumberOfPossibleInstances, 1u);
        EXPECT_EQ(info.DataFlow, KSPIN_DATAFLOW_OUT);
        EXPECT_TRUE(info.DataAccessible);
        EXPECT_FALSE(info.BridgeStream);
        EXPECT_EQ(info.NumStreamEventArrayEntries, 0u);
        EXPECT_EQ(info.MediumsCount, 0u);
        const GUID& name = pin == kCaptureStream ? PINNAME_VIDEO_CAPTURE : PINNAME_VIDEO_STILL;
        EXPECT_EQ(*info.Name, name);
        EXPECT_EQ(*info.Category, name);
        ASSERT_EQ(info.NumberOfFormatArrayEntries, kFormatsPerPin);
        const ULONG flags = pin == kCaptureStream ? KS_VIDEOSTREAM_CAPTURE : KS_VIDEOSTREAM_STILL;
        for (ULONG i = 0; i < kFormatsPerPin; ++i) {
            SCOPED_TRACE(testing::Message() << "pin " << pin << " range " << i);
            const Expected& e = kOrder[i];
            // The array holds pointers to the generic range header, with the full video range
            // behind each. The address check that follows ties this array and PinRanges to the
            // same objects.
            const auto& r =
                *reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
            EXPECT_EQ(&r, &PinRanges(pin)[i]);
            const ULONG pixels = static_cast<ULONG>(e.width * e.height);
            const ULONG image = pixels * e.bits / 8;
            // Stays within a signed 32-bit value even after the factor 30 below: the largest
            // range, 640x480 at 24 bits, gives 7372800 * 30 = 221184000.
            const LONG bitsPerFrame = static_cast<LONG>(pixels * e.bits);
            EXPECT_EQ(r.DataRange.FormatSize, 296u);
            EXPECT_EQ(r.DataRange.Flags, 0u);
            EXPECT_EQ(r.DataRange.Reserved, 0u);
            EXPECT_EQ(r.DataRange.SampleSize, image);
            EXPECT_EQ(r.DataRange.MajorFormat, MEDIATYPE_Video);
            EXPECT_EQ(r.DataRange.SubFormat, *e.subtype);
            EXPECT_EQ(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
            EXPECT_EQ(r.bFixedSizeSamples, TRUE);
            EXPECT_EQ(r.bTemporalCompression, TRUE);
            EXPECT_EQ(r.StreamDescriptionFlags, flags);
            EXPECT_EQ(r.MemoryAllocationFlags, 0u);

            // Starts zeroed and is then compared as a block of bytes, so a field not assigned
            // here, such as the stretch settings, must be zero in the table too.
            KS_VIDEO_STREAM_CONFIG_CAPS caps{};
            caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
            caps.VideoStandard = 0x7F7B3;
            caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = {e.width, e.height};
            caps.MinOutputSize = caps.MaxOutputSize = {e.width, e.height};
            caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
            caps.OutputGranularityX = caps.OutputGranularityY = 1;
            // Intervals are in units of 100 ns: 10000000 / 333333 is about 30 frames a second and
            // 10000000 / 1666667 about 6. The bit rates below use the same two rates, so interval
            // and bit rate must be changed together.
            caps.MinFrameInterval = 333333;
            caps.MaxFrameInterval = 1666667;
            caps.MinBitsPerSecond = bitsPerFrame * 6;
            caps.MaxBitsPerSecond = bitsPerFrame * 30;
            EXPECT_EQ(std::memcmp(&r.ConfigCaps, &caps, sizeof(caps)), 0);

            KS_VIDEOINFOHEADER header{};
            header.dwBitRate = static_cast<ULONG>(bitsPerFrame * 30);
            header.AvgTimePerFrame = 333333;
            header.bmiHeader = {40, e.width, e.height, 1, e.bits, e.compression, image, 0, 0, 0, 0};
            EXPECT_EQ(std::memcmp(&r.VideoInfoHeader, &header, sizeof(header)), 0);
        }
    }
}

TEST(StreamFormats, WorkedExamplesAndTheMissingCompressedThumbnail) {
    const KS_DATARANGE_VIDEO* capture = PinRanges(kCaptureStream);
    // Literal results that do not depend on the formulas of the previous test. Index 8 is the last
    // I420 entry, after four TJPG and four smaller I420 ones, and 640 * 480 * 12 * 6 = 22118400.
    EXPECT_EQ(capture[8].VideoInfoHeader.bmiHeader.biSizeImage, 460800u);  // I420 640x480
    EXPECT_EQ(capture[8].ConfigCaps.MinBitsPerSecond, 22118400);
    EXPECT_EQ(capture[8].ConfigCaps.MaxBitsPerSecond, 110592000);
    EXPECT_EQ(capture[23].DataRange.SampleSize, 921600u);  // RGB24 640x480
    EXPECT_EQ(capture[23].ConfigCaps.MinBitsPerSecond, 44236800);
    EXPECT_EQ(capture[23].ConfigCaps.MaxBitsPerSecond, 221184000);
    EXPECT_EQ(capture[13].DataRange.SampleSize, 640u * 480 * 2);  // YUY2 at two bytes
    // TJPG has four sizes and each of the other four formats five, 160x120 being the one left out,
    // which gives 4 + 4 * 5 = 24 ranges.
    for (ULONG i = 0; i < kFormatsPerPin; ++i) {
        const KS_BITMAPINFOHEADER& bitmap = capture[i].VideoInfoHeader.bmiHeader;
        EXPECT_FALSE(bitmap.biCompression == FOURCC_TJPG && bitmap.biWidth == 160) << i;
    }
    // 2 is the first number past the two pins. 0xFFFFFFFF would read as -1 in a signed comparison
    // and so slip under an upper bound.
    EXPECT_EQ(PinRanges(2), nullptr);
    EXPECT_EQ(PinRanges(0xFFFFFFFF), nullptr);
}

TEST(StreamFormats, StreamPropertySetsAreGetOnlyWithTheirSizes) {
    for (const HW_STREAM_INFORMATION& info : StreamInformation) {
        ASSERT_EQ(info.NumStreamPropArrayEntries, 2u);
        const KSPROPERTY_SET* sets = info.StreamPropertiesArray;
        EXPECT_EQ(*sets[0].Set, KSPROPSETID_Connection);
        EXPECT_EQ(*sets[1].Set, PROPSETID_VIDCAP_DROPPEDFRAMES);
        // Property id and size for each set, in table order; the one size is the minimum for the
        // property and for the data.
        const std::tuple<ULONG, ULONG> expected[] = {{3, 24}, {0, 48}};
        for (int s = 0; s < 2; ++s) {
            ASSERT_EQ(sets[s].PropertiesCount, 1u);
            const KSPROPERTY_ITEM& item = sets[s].PropertyItem[0];
            EXPECT_EQ(item.PropertyId, std::get<0>(expected[s]));
            EXPECT_EQ(item.MinProperty, std::get<1>(expected[s]));
            EXPECT_EQ(item.MinData, std::get<1>(expected[s]));
            EXPECT_TRUE(item.GetSupported);
            EXPECT_FALSE(item.SetSupported);
        }
    }
}

// Device property sets per sensor kind.
struct SetsCase {
    ULONG kind;
    // Compared by position. kCustom is listed twice for some kinds, and both places must be there.
    std::vector<const GUID*> sets;
};

const GUID* const kCompression = &PROPSETID_VIDCAP_VIDEOCOMPRESSION;
const GUID* const kProcAmp = &PROPSETID_VIDCAP_VIDEOPROCAMP;
const GUID* const kCustom = &PROPSETID_CUSTOM_CONTROL;
const GUID* const kCamera = &PROPSETID_VIDCAP_CAMERACONTROL;

// Kind 9 stands for a number without an entry of its own: it must give the same sets as kinds 0
// and 1.
const SetsCase kSetsCases[] = {
    {0,
     {kCompression, kProcAmp, kCustom, &PROPSETID_VIDCAP_VIDEODECODER, kCustom,
      &PROPSETID_SERIAL_TRANSFER, &PROPSETID_REGISTER_ACCESS}},
    {1,
     {kCompression, kProcAmp, kCustom, &PROPSETID_VIDCAP_VIDEODECODER, kCustom,
      &PROPSETID_SERIAL_TRANSFER, &PROPSETID_REGISTER_ACCESS}},
    {2, {kCamera, kCompression, kProcAmp, kCustom}},
    {3, {kCompression, kProcAmp, kCustom}},
    {4, {kCamera, kCompression, kProcAmp, kCustom}},
    {9,
     {kCompression, kProcAmp, kCustom, &PROPSETID_VIDCAP_VIDEODECODER, kCustom,
      &PROPSETID_SERIAL_TRANSFER, &PROPSETID_REGISTER_ACCESS}},
};

// Asks for the table with a context in which only the sensor is filled in, so the choice has to
// rest on its kind. The statics outlive the call but are rewritten by each one, so calls must not
// overlap.
const KSPROPERTY_SET* SetsFor(ULONG kind, ULONG* count) {
    static SensorInfo sensor{};
    static DeviceContext device{};
    sensor.kind = kind;
    device.sensorInfo = &sensor;
    return SelectPropertySets(&device, count);
}

// Compares GUIDs by value and returns the first match, or null if there is none. For kind 1, where
// kCustom stands at positions 2 and 4, the entry at 2 is returned.
const KSPROPERTY_SET* FindSet(const KSPROPERTY_SET* sets, ULONG count, const GUID& guid) {
    for (ULONG i = 0; i < count; ++i) {
        if (*sets[i].Set == guid) {
            return &sets[i];
        }
    }
    return nullptr;
}

TEST(DevicePropertySets, TableOrderPerSensorKind) {
    for (const SetsCase& c : kSetsCases) {
        SCOPED_TRACE(c.kind);
        ULONG count = 0;
        const KSPROPERTY_SET* sets = SetsFor(c.kind, &count);
        ASSERT_EQ(count, c.sets.size());
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(*sets[i].Set, *c.sets[i]) << "set " << i;
        }
    }
    // A context without a sensor must fall back to as many sets as kinds 0 and 1 get; only their
    // number is checked.
    DeviceContext noSensor{};
    ULONG count = 0;
    SelectPropertySets(&noSensor, &count);
    EXPECT_EQ(count, 7u);
}

// The three vectors run in parallel: element i of each describes item i of the set.
struct ItemsCase {
    const GUID* set;
    std::vector<ULONG> ids;
    std::vector<ULONG> sizes;  // minimum property and data size of each id
    std::vector<bool> settable;
};

TEST(DevicePropertySets, SharedSetsHaveTheirIdsSizesAndAccess) {
    // The parentheses in the 8-element vectors matter: with braces, std::vector<ULONG>{8, 40}
    // would hold the two numbers 8 and 40 instead of eight times 40.
    const ItemsCase cases[] = {
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, {0, 3}, {48, 32}, {false, true}},
        {&PROPSETID_VIDCAP_VIDEODECODER, {0, 1}, {40, 32}, {false, true}},
        {&PROPSETID_CUSTOM_CONTROL,
         {4, 5, 6, 7, 0, 1, 9, 10},
         std::vector<ULONG>(8, 40),
         std::vector<bool>(8, true)},
        {&PROPSETID_SERIAL_TRANSFER, {0, 1}, {20, 20}, {true, true}},
        {&PROPSETID_REGISTER_ACCESS, {0, 1}, {8, 8}, {true, true}},
    };
    // Kind 1 is used because its table holds each of the five sets; kinds 2, 3 and 4 lack the
    // decoder, serial and register ones.
    ULONG count = 0;
    const KSPROPERTY_SET* sets = SetsFor(1, &count);
    for (const ItemsCase& c : cases) {
        const KSPROPERTY_SET* set = FindSet(sets, count, *c.set);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->PropertiesCount, c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const KSPROPERTY_ITEM& item = set->PropertyItem[i];
            EXPECT_EQ(item.PropertyId, c.ids[i]);
            EXPECT_EQ(item.MinProperty, c.sizes[i]);
            EXPECT_EQ(item.MinData, c.sizes[i]);
            EXPECT_TRUE(item.GetSupported);
            EXPECT_EQ(item.SetSupported != 0, c.settable[i]);
        }
    }
}

// (id, minimum, maximum, stepping, default) in published order.
using Control = std::tuple<ULONG, LONG, LONG, ULONG, LONG>;
// The expected controls of one set for one sensor kind. Their order is part of the expectation: id
// 3 comes before id 2 in the proc amp sets.
struct ControlsCase {
    ULONG kind;
    const GUID* set;
    std::vector<Control> controls;
};

TEST(DevicePropertySets, ControlRangesAndDefaultsPerSensorKind) {
    const ControlsCase cases[] = {
        {1,
         kProcAmp,
         {{0, 0, 255, 16, 128}, {1, 0, 15, 16, 8}, {3, 0, 15, 16, 8}, {2, 0, 255, 16, 128}}},
        {2,
         kProcAmp,
         {{0, 0, 255, 16, 102},
          {1, 0, 255, 16, 128},
          {3, 0, 255, 16, 128},
          {2, 0, 63, 4, 32},
          {4, 0, 7, 1, 3}}},
        {3,
         kProcAmp,
         {{0, 0, 127, 128, 18},
          {1, 0, 63, 64, 25},
          {3, 0, 49, 50, 32},
          {2, 0, 49, 50, 15},
          {4, 0, 3, 4, 2}}},
        {4,
         kProcAmp,
         {{0, 0, 192, 193, 128},
          {1, 0, 4, 5, 4},
          {3, 0, 8, 9, 6},
          {2, 0, 10, 11, 5},
          {4, 0, 3, 4, 1}}},
        {2,
         kCamera,
         {{0, -180, 180, 18, 0}, {1, -180, 180, 18, 0}, {3, 0, 2, 1, 0}, {4, 0, 255, 16, 150}}},
        {4,
         kCamera,
         {{0, -180, 180, 360, 0}, {1, -180, 180, 360, 0}, {3, 0, 4, 2, 0}, {4, 0, 16, 16, 4}}},
    };
    for (const ControlsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        ULONG count = 0;
        const KSPROPERTY_SET* sets = SetsFor(c.kind, &count);
        const KSPROPERTY_SET* set = FindSet(sets, count, *c.set);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->PropertiesCount, c.controls.size());
        for (size_t i = 0; i < c.controls.size(); ++i) {
            const auto [id, minimum, maximum, stepping, defaultValue] = c.controls[i];
            const KSPROPERTY_ITEM& item = set->PropertyItem[i];
            EXPECT_EQ(item.PropertyId, id);
            EXPECT_EQ(item.MinProperty, 40u);
            EXPECT_EQ(item.MinData, 40u);
            EXPECT_TRUE(item.GetSupported && item.SetSupported);
            EXPECT_EQ(item.SerializedSize, 4u);
            ASSERT_NE(item.Values, nullptr);
            EXPECT_EQ(item.Values->PropTypeSet.Set, KSPROPTYPESETID_General);
            EXPECT_EQ(item.Values->PropTypeSet.Id, VT_I4);
            // The list at index 0 gives the permitted range and step, the one at index 1 the
            // default value, so their order matters as much as their contents.
            ASSERT_EQ(item.Values->MembersListCount, 2u);
            const KSPROPERTY_MEMBERSLIST& ranges = item.Values->MembersList[0];
            const KSPROPERTY_MEMBERSLIST& values = item.Values->MembersList[1];
            EXPECT_EQ(ranges.MembersHeader.MembersFlags, KSPROPERTY_MEMBER_RANGES);
            EXPECT_EQ(ranges.MembersHeader.MembersCount, 1u);
            EXPECT_EQ(ranges.MembersHeader.MembersSize, sizeof(KSPROPERTY_STEPPING_LONG));
            // Members is an untyped pointer; the flags and size checked above say that it points
            // to a stepping range.
            const auto* step = static_cast<const KSPROPERTY_STEPPING_LONG*>(ranges.Members);
            EXPECT_EQ(step->Bounds.SignedMinimum, minimum);
            EXPECT_EQ(step->Bounds.SignedMaximum, maximum);
            EXPECT_EQ(step->SteppingDelta, stepping);
            EXPECT_EQ(values.MembersHeader.MembersFlags, KSPROPERTY_MEMBER_VALUES);
            EXPECT_EQ(values.MembersHeader.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
            EXPECT_EQ(values.MembersHeader.MembersCount, 1u);
            EXPECT_EQ(*static_cast<const LONG*>(values.Members), defaultValue);
        }
    }
}

}  // namespace

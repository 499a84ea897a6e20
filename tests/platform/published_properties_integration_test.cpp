// What the stream class answers from the published property tables without asking the driver:
// basic support, defaults, the refusals, and the list of controls a client builds from them.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_vidcap.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::SimCamera;

// Each name is a pointer, so the tables below stay short; Plain, Ranged and the case loops
// dereference it when they need the GUID itself.
const GUID* const kProcAmp = &PROPSETID_VIDCAP_VIDEOPROCAMP;
const GUID* const kCameraControl = &PROPSETID_VIDCAP_CAMERACONTROL;
const GUID* const kCompression = &PROPSETID_VIDCAP_VIDEOCOMPRESSION;
const GUID* const kDecoder = &PROPSETID_VIDCAP_VIDEODECODER;
const GUID* const kCustom = &PROPSETID_CUSTOM_CONTROL;
const GUID* const kSerial = &PROPSETID_SERIAL_TRANSFER;
const GUID* const kRegisters = &PROPSETID_REGISTER_ACCESS;

// Builds the row for an item that publishes neither range nor default. The unused range and
// default fields must be zero, because the listing test compares them even when hasRange and
// hasDefault are false.
PublishedControl Plain(const GUID* set, ULONG id, bool settable, ULONG size) {
    return {*set, id, true, settable, size, false, 0, 0, 0, false, 0};
}
// Builds the row for an adjustable control: readable, settable, 40 bytes of data, with both a
// range and a default. The braces follow the field order of PublishedControl, so a field added in
// its middle would shift the values here.
PublishedControl Ranged(const GUID* set, ULONG id, LONG min, LONG max, ULONG step, LONG def) {
    return {*set, id, true, true, 40, true, min, max, step, true, def};
}

// Adds at the end and keeps the order given, which matters because the listing is compared index
// by index. The second list is taken by value so that a braced list can be passed directly.
void Append(std::vector<PublishedControl>& list, std::vector<PublishedControl> more) {
    list.insert(list.end(), more.begin(), more.end());
}

// Both rows appear for all the tested kinds: item 0 can be read but not set, item 3 can be set.
std::vector<PublishedControl> Compression() {
    return {Plain(kCompression, 0, false, 48), Plain(kCompression, 3, true, 32)};
}
std::vector<PublishedControl> Custom() {
    std::vector<PublishedControl> items;
    // This is the order in which the items must be listed, not numeric order. Ids 2, 3 and 8 are
    // absent, and the refusal test below relies on id 2 being unpublished.
    for (ULONG id : {4, 5, 6, 7, 0, 1, 9, 10}) {
        items.push_back(Plain(kCustom, id, true, 40));
    }
    return items;
}

// Gives the full listing for one kind, in the order the device must report it. The sets do not
// come in the same order for all kinds: camera controls, where a kind has them, come before
// compression, and processing amplifier item 3 comes before item 2.
std::vector<PublishedControl> Expected(ImageSource kind) {
    std::vector<PublishedControl> list;
    switch (kind) {
        case ImageSource::kSaa7111:
            Append(list, Compression());
            // A stepping may be larger than the range it belongs to, as with 0 to 15 in steps of
            // 16. The rows hold the published numbers as they are, so they should not be adjusted
            // to look consistent.
            Append(list, {Ranged(kProcAmp, 0, 0, 255, 16, 128), Ranged(kProcAmp, 1, 0, 15, 16, 8),
                          Ranged(kProcAmp, 3, 0, 15, 16, 8), Ranged(kProcAmp, 2, 0, 255, 16, 128)});
            Append(list, Custom());
            // The custom set's second entry is not listed again.
            Append(list, {Plain(kDecoder, 0, false, 40), Plain(kDecoder, 1, true, 32),
                          Plain(kSerial, 0, true, 20), Plain(kSerial, 1, true, 20),
                          Plain(kRegisters, 0, true, 8), Plain(kRegisters, 1, true, 8)});
            break;
        case ImageSource::kOv7620:
            Append(list, {Ranged(kCameraControl, 0, -180, 180, 18, 0),
                          Ranged(kCameraControl, 1, -180, 180, 18, 0),
                          Ranged(kCameraControl, 3, 0, 2, 1, 0),
                          Ranged(kCameraControl, 4, 0, 255, 16, 150)});
            Append(list, Compression());
            Append(list,
                   {Ranged(kProcAmp, 0, 0, 255, 16, 102), Ranged(kProcAmp, 1, 0, 255, 16, 128),
                    Ranged(kProcAmp, 3, 0, 255, 16, 128), Ranged(kProcAmp, 2, 0, 63, 4, 32),
                    Ranged(kProcAmp, 4, 0, 7, 1, 3)});
            Append(list, Custom());
            break;
        case ImageSource::kSanyo:
            Append(list, Compression());
            // In these rows the stepping is the maximum plus one, for example 127 and 128, or 49
            // and 50.
            Append(list, {Ranged(kProcAmp, 0, 0, 127, 128, 18), Ranged(kProcAmp, 1, 0, 63, 64, 25),
                          Ranged(kProcAmp, 3, 0, 49, 50, 32), Ranged(kProcAmp, 2, 0, 49, 50, 15),
                          Ranged(kProcAmp, 4, 0, 3, 4, 2)});
            Append(list, Custom());
            break;
        // Serves kHei, the one entry of kKinds without a case of its own. A kind added to kKinds
        // without a case would also be compared with this list.
        default:
            Append(list, {Ranged(kCameraControl, 0, -180, 180, 360, 0),
                          Ranged(kCameraControl, 1, -180, 180, 360, 0),
                          Ranged(kCameraControl, 3, 0, 4, 2, 0),
                          Ranged(kCameraControl, 4, 0, 16, 16, 4)});
            Append(list, Compression());
            // The stepping is again the maximum plus one, 192 giving 193, while the pan and tilt
            // style rows above use the full span, 180 - (-180) = 360.
            Append(list, {Ranged(kProcAmp, 0, 0, 192, 193, 128), Ranged(kProcAmp, 1, 0, 4, 5, 4),
                          Ranged(kProcAmp, 3, 0, 8, 9, 6), Ranged(kProcAmp, 2, 0, 10, 11, 5),
                          Ranged(kProcAmp, 4, 0, 3, 4, 1)});
            Append(list, Custom());
            break;
    }
    return list;
}

constexpr ImageSource kKinds[] = {ImageSource::kSaa7111, ImageSource::kOv7620, ImageSource::kSanyo,
                                  ImageSource::kHei};

TEST(PublishedProperties, EachKindListsItsControlsWithRangesAndDefaultsWithoutTraffic) {
    for (ImageSource kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        SimCamera camera(kind);
        // Empties the transfer log after the camera is built, so that the final check covers the
        // listing call alone.
        camera.Usb().ClearTransfers();
        const std::vector<PublishedControl> listed = camera.Device().ListPublishedControls();
        const std::vector<PublishedControl> expected = Expected(kind);
        // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
        ASSERT_EQ(listed.size(), expected.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            SCOPED_TRACE(i);
            const PublishedControl& got = listed[i];
            const PublishedControl& want = expected[i];
            // Fields are compared one at a time so that a failure names the field; the two traces
            // add the kind and the index.
            EXPECT_EQ(got.set, want.set);
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.getSupported, want.getSupported);
            EXPECT_EQ(got.setSupported, want.setSupported);
            EXPECT_EQ(got.dataSize, want.dataSize);
            EXPECT_EQ(got.hasRange, want.hasRange);
            EXPECT_EQ(got.minimum, want.minimum);
            EXPECT_EQ(got.maximum, want.maximum);
            EXPECT_EQ(got.stepping, want.stepping);
            EXPECT_EQ(got.hasDefault, want.hasDefault);
            EXPECT_EQ(got.defaultValue, want.defaultValue);
        }
        EXPECT_TRUE(camera.Usb().Transfers().empty());
    }
}

// Layout of a control's whole basic-support answer.
struct ControlDescription {
    // The members follow each other without gaps: 40 bytes of description, 16 of header, 16 of
    // range, 16 of header and 4 of default value, which makes 92. Reordering them would make the
    // test read the wrong parts of the answer.
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER rangesHeader;
    KSPROPERTY_STEPPING_LONG range;
    KSPROPERTY_MEMBERSHEADER valuesHeader;
    LONG defaultValue;
};
static_assert(sizeof(ControlDescription) == 96);  // 92 bytes of answer, padded
// Sizes in the answer are checked against this and not against sizeof, which counts the four bytes
// of tail padding.
constexpr ULONG kControlDescriptionBytes = 92;

// Sends a bare 24-byte property header. That is enough for a basic-support query, whereas a plain
// get of the same control needs a longer property, as the refusal test shows.
NTSTATUS Query(SimCamera& camera, const GUID& set, ULONG id, ULONG flags, void* data, ULONG bytes,
               ULONG* returned) {
    KSPROPERTY property{set, id, flags};
    return camera.Device().GetDeviceProperty(&property, sizeof(property), data, bytes, returned);
}

TEST(PublishedProperties, BasicSupportAnswersBySizeOfTheBuffer) {
    SimCamera camera(ImageSource::kHei);
    camera.Usb().ClearTransfers();
    ULONG returned = 0;

    ControlDescription whole{};
    // Offers 96 bytes and expects 92 back, so the returned count comes from the answer and not
    // from the size of the buffer.
    ASSERT_EQ(Query(camera, PROPSETID_VIDCAP_VIDEOPROCAMP, 2, KSPROPERTY_TYPE_BASICSUPPORT, &whole,
                    sizeof(whole), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, kControlDescriptionBytes);
    EXPECT_EQ(whole.description.AccessFlags,
              KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
    EXPECT_EQ(whole.description.DescriptionSize, kControlDescriptionBytes);
    EXPECT_EQ(whole.description.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(whole.description.PropTypeSet.Id, VT_I4);
    // One list holds the range and the other the default value.
    EXPECT_EQ(whole.description.MembersListCount, 2u);
    EXPECT_EQ(whole.rangesHeader.MembersFlags, KSPROPERTY_MEMBER_RANGES);
    // The size of one KSPROPERTY_STEPPING_LONG, the single member of this list.
    EXPECT_EQ(whole.rangesHeader.MembersSize, 16u);
    EXPECT_EQ(whole.rangesHeader.MembersCount, 1u);
    // Stepping 11, bounds 0 to 10 and default 5 are the same numbers as in the kHei row for item 2
    // in Expected.
    EXPECT_EQ(whole.range.SteppingDelta, 11u);
    EXPECT_EQ(whole.range.Bounds.SignedMinimum, 0);
    EXPECT_EQ(whole.range.Bounds.SignedMaximum, 10);
    EXPECT_EQ(whole.valuesHeader.MembersFlags, KSPROPERTY_MEMBER_VALUES);
    EXPECT_EQ(whole.valuesHeader.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
    EXPECT_EQ(whole.defaultValue, 5);

    // The sizes sit at and just below the thresholds. With 91 bytes the caller gets the 40-byte
    // header and no partial list; 39 bytes is refused outright even though 4 bytes would have been
    // accepted for the flags.
    struct Case {
        ULONG bytes;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {4, STATUS_SUCCESS, 4},    // access flags only
        {40, STATUS_SUCCESS, 40},  // the header, telling the whole size
        {91, STATUS_SUCCESS, 40},  // not enough for the lists
        {0, STATUS_BUFFER_TOO_SMALL, 0},  {3, STATUS_BUFFER_TOO_SMALL, 0},
        {39, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The buffer is larger than any size in the table, so the byte after the answer can be
        // inspected. The alignment suits the description structure written into it.
        alignas(8) UCHAR buffer[96];
        std::memset(buffer, 0xCC, sizeof(buffer));
        ASSERT_EQ(Query(camera, PROPSETID_VIDCAP_VIDEOPROCAMP, 2, KSPROPERTY_TYPE_BASICSUPPORT,
                        buffer, c.bytes, &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        // For a refused size this looks at byte 0, which shows that the start of the buffer was
        // left alone.
        EXPECT_EQ(buffer[c.returned], 0xCC);  // nothing written past what was returned
        if (c.returned >= 40) {
            KSPROPERTY_DESCRIPTION header;
            std::memcpy(&header, buffer, sizeof(header));
            // Even a 40-byte answer names 92, so a client can ask for the header first and then
            // allocate enough for the rest.
            EXPECT_EQ(header.DescriptionSize, kControlDescriptionBytes);
        }
    }

    // An item that publishes no values: the header alone, type illegal, get only.
    KSPROPERTY_DESCRIPTION plain{};
    ASSERT_EQ(Query(camera, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, KSPROPERTY_TYPE_BASICSUPPORT,
                    &plain, sizeof(plain), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(plain.AccessFlags, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET);
    EXPECT_EQ(plain.DescriptionSize, 40u);
    EXPECT_EQ(plain.PropTypeSet.Id, VT_ILLEGAL);
    EXPECT_EQ(plain.MembersListCount, 0u);
    EXPECT_TRUE(camera.Usb().Transfers().empty());
}

// Each row must be settled from the published tables alone. This kind lists neither the decoder
// nor the serial set, which is why those rows expect STATUS_NOT_FOUND, while a known item asked
// for something it does not offer gives STATUS_NOT_SUPPORTED.
TEST(PublishedProperties, RefusalsAndDefaultQueriesNeverReachTheDriver) {
    SimCamera camera(ImageSource::kOv7620);
    camera.Usb().ClearTransfers();
    struct Case {
        const char* name;
        const GUID* set;
        ULONG id;
        ULONG flags;
        bool isSet;
        // 24 is the bare header. It is enough for default and basic-support queries but too short
        // for a get of kProcAmp, and 20 is shorter than the header itself, which gives a different
        // status.
        ULONG propertyBytes;
        ULONG dataBytes;
        NTSTATUS status;
        ULONG returned;
        LONG value;  // the answer's first LONG on success
    } cases[] = {
        {"default_exposure", kCameraControl, 4, KSPROPERTY_TYPE_DEFAULTVALUES, false, 24, 4,
         STATUS_SUCCESS, 4, 150},
        {"default_pan", kCameraControl, 0, KSPROPERTY_TYPE_DEFAULTVALUES, false, 24, 40,
         STATUS_SUCCESS, 4, 0},
        {"default_short_buffer", kProcAmp, 0, KSPROPERTY_TYPE_DEFAULTVALUES, false, 24, 3,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"default_of_an_item_without_one", kCustom, 4, KSPROPERTY_TYPE_DEFAULTVALUES, false, 24, 40,
         STATUS_NOT_SUPPORTED, 0, 0},
        {"basic_support_on_a_set", kProcAmp, 0, KSPROPERTY_TYPE_BASICSUPPORT, true, 24, 96,
         STATUS_INVALID_PARAMETER, 0, 0},
        {"unpublished_set", kDecoder, 0, KSPROPERTY_TYPE_GET, false, 40, 40, STATUS_NOT_FOUND, 0,
         0},
        {"unpublished_set_basic_support", kSerial, 0, KSPROPERTY_TYPE_BASICSUPPORT, false, 24, 40,
         STATUS_NOT_FOUND, 0, 0},
        {"unpublished_id", kCustom, 2, KSPROPERTY_TYPE_SET, true, 40, 40, STATUS_NOT_FOUND, 0, 0},
        {"get_only_item_set", kCompression, 0, KSPROPERTY_TYPE_SET, true, 48, 48,
         STATUS_NOT_SUPPORTED, 0, 0},
        {"property_below_its_minimum", kProcAmp, 0, KSPROPERTY_TYPE_GET, false, 24, 40,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"data_below_its_minimum", kCompression, 0, KSPROPERTY_TYPE_GET, false, 48, 47,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"set_data_below_its_minimum", kCustom, 10, KSPROPERTY_TYPE_SET, true, 40, 36,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"property_shorter_than_its_header", kProcAmp, 0, KSPROPERTY_TYPE_GET, false, 20, 40,
         STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the longest property in the table, 48 bytes; what follows the header stays zero.
        alignas(8) UCHAR property[48] = {};
        const KSPROPERTY header{*c.set, c.id, c.flags};
        // The whole header is copied even for the row that passes 20 bytes. Only the length given
        // to the call is short.
        std::memcpy(property, &header, sizeof(header));
        alignas(8) UCHAR data[96] = {};
        // A start value no row expects, so a refusal passes only if the call itself sets the count
        // to 0.
        ULONG returned = 99;
        const NTSTATUS status = c.isSet
                                    ? camera.Device().SetDeviceProperty(
                                          property, c.propertyBytes, data, c.dataBytes, &returned)
                                    : camera.Device().GetDeviceProperty(
                                          property, c.propertyBytes, data, c.dataBytes, &returned);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(returned, c.returned);
        // The data started as zeros, so 0 after a refusal means that nothing else was written
        // there. For default_pan 0 is the real answer, and the returned count of 4 tells the two
        // apart.
        LONG value = 0;
        std::memcpy(&value, data, sizeof(value));
        EXPECT_EQ(value, c.value);
    }
    EXPECT_TRUE(camera.Usb().Transfers().empty());
}

}  // namespace

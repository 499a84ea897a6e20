/*
 * Builds the property sets of four sensor kinds as constant data and hands each out as a pointer
 * and a count. Each control starts as one row of numbers, which passes through members, lists,
 * descriptions and items before a set refers to it. Every layer after the first holds pointers
 * into the one before, so all of them must be static objects that outlive the tables. The work is
 * done in constant expressions, so nothing is allocated or initialized at run time and no call
 * order is needed.
 */
#include "settings/property_tables.h"

#include <array>
#include <cstddef>

#include "platform/ks/ks_guids.h"

namespace {

// A control's published values: its id, range, stepping and default.
struct ControlValues {
    ULONG id;
    LONG minimum;
    LONG maximum;
    ULONG stepping;
    LONG defaultValue;
};

// Video proc amp ids in published order: brightness, contrast, saturation, hue, sharpness.
constexpr ControlValues kSaa7111ProcAmp[] = {
    {0, 0, 255, 16, 128}, {1, 0, 15, 16, 8}, {3, 0, 15, 16, 8}, {2, 0, 255, 16, 128}};
// Rows read id, minimum, maximum, stepping, default. Thus {2, 0, 63, 4, 32} is hue from 0 to 63 in
// steps of 4, with 32 as default.
constexpr ControlValues kOv7620ProcAmp[] = {{0, 0, 255, 16, 102},
                                            {1, 0, 255, 16, 128},
                                            {3, 0, 255, 16, 128},
                                            {2, 0, 63, 4, 32},
                                            {4, 0, 7, 1, 3}};
// In each row the stepping is the maximum plus one, such as 128 for 0 to 127.
constexpr ControlValues kSanyoProcAmp[] = {{0, 0, 127, 128, 18},
                                           {1, 0, 63, 64, 25},
                                           {3, 0, 49, 50, 32},
                                           {2, 0, 49, 50, 15},
                                           {4, 0, 3, 4, 2}};
constexpr ControlValues kHeiProcAmp[] = {
    {0, 0, 192, 193, 128}, {1, 0, 4, 5, 4}, {3, 0, 8, 9, 6}, {2, 0, 10, 11, 5}, {4, 0, 3, 4, 1}};
// Camera control ids in published order: pan, tilt, zoom, exposure.
constexpr ControlValues kOv7620CameraControl[] = {
    {0, -180, 180, 18, 0}, {1, -180, 180, 18, 0}, {3, 0, 2, 1, 0}, {4, 0, 255, 16, 150}};
constexpr ControlValues kHeiCameraControl[] = {
    {0, -180, 180, 360, 0}, {1, -180, 180, 360, 0}, {3, 0, 4, 2, 0}, {4, 0, 16, 16, 4}};

// Used for both the smallest property descriptor and the smallest data buffer of a picture or
// camera control.
constexpr ULONG kControlRequestSize = 40;
constexpr ULONG kControlSerializedSize = 4;

// The value description of each control: a ranges list with one stepping and a values list with
// the default. Each layer is its own static object so that the next can point into it.
template <size_t N>
struct ControlMembers {
    KSPROPERTY_STEPPING_LONG ranges[N];
    LONG defaults[N];
};
template <size_t N>
struct ControlLists {
    // For control i, [i][0] describes its range and [i][1] its default.
    KSPROPERTY_MEMBERSLIST lists[N][2];
};
template <size_t N>
struct ControlDescriptions {
    KSPROPERTY_VALUES values[N];
};

template <size_t N>
constexpr ControlMembers<N> MakeMembers(const ControlValues (&controls)[N]) {
    // The braces zero every element first; a constexpr function may not leave the storage
    // uninitialized before C++20.
    ControlMembers<N> members{};
    for (size_t i = 0; i < N; ++i) {
        // The stepping moves ahead of the bounds here, unlike in the row: {2, 0, 63, 4, 32}
        // becomes {4, 0, {0, 63}}, where the second number is the reserved field.
        members.ranges[i] = {controls[i].stepping, 0, {controls[i].minimum, controls[i].maximum}};
        members.defaults[i] = controls[i].defaultValue;
    }
    return members;
}

// Keeps the addresses of elements in its argument, so it must be given a static object; pointers
// into a temporary would dangle.
template <size_t N>
constexpr ControlLists<N> MakeLists(const ControlMembers<N>& members) {
    ControlLists<N> lists{};
    for (size_t i = 0; i < N; ++i) {
        // The header gives the member kind, the size of one member, how many there are, and flags.
        // Each list has exactly one member, so the count stays 1 whatever N is.
        lists.lists[i][0] = {{KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0},
                             &members.ranges[i]};
        lists.lists[i][1] = {
            {KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT},
            &members.defaults[i]};
    }
    return lists;
}

template <size_t N>
constexpr ControlDescriptions<N> MakeDescriptions(const ControlLists<N>& lists) {
    ControlDescriptions<N> descriptions{};
    for (size_t i = 0; i < N; ++i) {
        // VT_I4 marks the value as a 32-bit signed integer, matching LONG. The 2 is the length of
        // the row lists.lists[i] and must change with that array's second dimension.
        descriptions.values[i] = {{KSPROPTYPESETID_General, VT_I4, 0}, 2, lists.lists[i]};
    }
    return descriptions;
}

template <size_t N>
constexpr std::array<KSPROPERTY_ITEM, N> MakeControlItems(
    const ControlValues (&controls)[N], const ControlDescriptions<N>& descriptions) {
    std::array<KSPROPERTY_ITEM, N> items{};
    for (size_t i = 0; i < N; ++i) {
        // Both TRUE entries announce support, the first for get and the second for set. The zero
        // and null pointers after the values mean no related properties and no support handler.
        items[i] = {controls[i].id,
                    TRUE,
                    kControlRequestSize,
                    kControlRequestSize,
                    TRUE,
                    &descriptions.values[i],
                    0,
                    nullptr,
                    nullptr,
                    kControlSerializedSize};
    }
    return items;
}

// One published control table, built in layers from its values.
template <const auto& Controls>
struct PublishedControls {
    static constexpr size_t kCount = std::size(Controls);
    // Each layer is initialized from the member declared just above it, so this order must hold.
    // As static members they have fixed addresses, which lets the next layer store pointers to
    // them in a constant expression.
    static constexpr ControlMembers<kCount> members = MakeMembers(Controls);
    static constexpr ControlLists<kCount> lists = MakeLists(members);
    static constexpr ControlDescriptions<kCount> descriptions = MakeDescriptions(lists);
    static constexpr std::array<KSPROPERTY_ITEM, kCount> items =
        MakeControlItems(Controls, descriptions);
};

using Saa7111ProcAmp = PublishedControls<kSaa7111ProcAmp>;
using Ov7620ProcAmp = PublishedControls<kOv7620ProcAmp>;
using SanyoProcAmp = PublishedControls<kSanyoProcAmp>;
using HeiProcAmp = PublishedControls<kHeiProcAmp>;
using Ov7620CameraControl = PublishedControls<kOv7620CameraControl>;
using HeiCameraControl = PublishedControls<kHeiCameraControl>;

// Describes a property without published ranges or defaults: the values pointer is null and the
// serialized size 0. The one size serves as minimum for both descriptor and data.
constexpr KSPROPERTY_ITEM PlainItem(ULONG id, ULONG size, bool settable) {
    return {id,      TRUE, size,    size,    settable ? BOOLEAN{TRUE} : BOOLEAN{FALSE},
            nullptr, 0,    nullptr, nullptr, 0};
}

constexpr KSPROPERTY_ITEM kVideoCompressionItems[] = {PlainItem(0, 48, false),
                                                      PlainItem(3, 32, true)};
constexpr KSPROPERTY_ITEM kVideoDecoderItems[] = {PlainItem(0, 40, false), PlainItem(1, 32, true)};
// These ids repeat the kCustom constants of property_handlers.h as literals, so a new or
// renumbered control must be changed in both places.
constexpr KSPROPERTY_ITEM kCustomControlItems[] = {PlainItem(4, 40, true), PlainItem(5, 40, true),
                                                   PlainItem(6, 40, true), PlainItem(7, 40, true),
                                                   PlainItem(0, 40, true), PlainItem(1, 40, true),
                                                   PlainItem(9, 40, true), PlainItem(10, 40, true)};
constexpr KSPROPERTY_ITEM kSerialTransferItems[] = {PlainItem(0, 20, true), PlainItem(1, 20, true)};
constexpr KSPROPERTY_ITEM kRegisterAccessItems[] = {PlainItem(0, 8, true), PlainItem(1, 8, true)};

// Stores the addresses of the GUID and the items, so both must have static storage. N comes from
// the array, and the last two values declare no fast I/O table.
template <size_t N>
constexpr KSPROPERTY_SET MakeSet(const GUID& set, const KSPROPERTY_ITEM (&items)[N]) {
    return {&set, N, items, 0, nullptr};
}
// The same for the std::array that PublishedControls builds; the overload above takes the
// handwritten arrays.
template <size_t N>
constexpr KSPROPERTY_SET MakeSet(const GUID& set, const std::array<KSPROPERTY_ITEM, N>& items) {
    return {&set, N, items.data(), 0, nullptr};
}

constexpr KSPROPERTY_SET kVideoCompressionSet =
    MakeSet(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kVideoCompressionItems);
constexpr KSPROPERTY_SET kCustomControlSet = MakeSet(PROPSETID_CUSTOM_CONTROL, kCustomControlItems);

// The decoder publishes the custom control set twice, as it always has.
constexpr KSPROPERTY_SET kSaa7111Sets[] = {
    kVideoCompressionSet,
    MakeSet(PROPSETID_VIDCAP_VIDEOPROCAMP, Saa7111ProcAmp::items),
    kCustomControlSet,
    MakeSet(PROPSETID_VIDCAP_VIDEODECODER, kVideoDecoderItems),
    kCustomControlSet,
    MakeSet(PROPSETID_SERIAL_TRANSFER, kSerialTransferItems),
    MakeSet(PROPSETID_REGISTER_ACCESS, kRegisterAccessItems),
};
constexpr KSPROPERTY_SET kOv7620Sets[] = {
    MakeSet(PROPSETID_VIDCAP_CAMERACONTROL, Ov7620CameraControl::items),
    kVideoCompressionSet,
    MakeSet(PROPSETID_VIDCAP_VIDEOPROCAMP, Ov7620ProcAmp::items),
    kCustomControlSet,
};
constexpr KSPROPERTY_SET kSanyoSets[] = {
    kVideoCompressionSet,
    MakeSet(PROPSETID_VIDCAP_VIDEOPROCAMP, SanyoProcAmp::items),
    kCustomControlSet,
};
constexpr KSPROPERTY_SET kHeiSets[] = {
    MakeSet(PROPSETID_VIDCAP_CAMERACONTROL, HeiCameraControl::items),
    kVideoCompressionSet,
    MakeSet(PROPSETID_VIDCAP_VIDEOPROCAMP, HeiProcAmp::items),
    kCustomControlSet,
};

// Takes the count from the array type, so adding a set to a kind's array needs no second edit.
template <size_t N>
constexpr PropertySetTable Table(const KSPROPERTY_SET (&sets)[N]) {
    return {sets, static_cast<ULONG>(N)};
}

}  // namespace

// The returned pointer refers to constant static data, as in the three functions below: callers
// may keep it, but must not free or modify it.
PropertySetTable Saa7111PropertySets() {
    return Table(kSaa7111Sets);
}
PropertySetTable Ov7620PropertySets() {
    return Table(kOv7620Sets);
}
PropertySetTable SanyoPropertySets() {
    return Table(kSanyoSets);
}
PropertySetTable HeiPropertySets() {
    return Table(kHeiSets);
}

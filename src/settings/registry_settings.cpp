#include "settings/registry_settings.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel/pool.h"

namespace {

// Where each value lives in the settings record. "BandingFilter" holds the S-Video input flag and
// "SVideo" the banding filter flag: stored data has always been written that way round, so it
// stays so in both directions.
struct StoredValue {
    const wchar_t* name;
    size_t offset;
};

#define SETTING(name, field)                  \
    StoredValue {                             \
        name, offsetof(CameraSettings, field) \
    }

constexpr StoredValue kBrightness = SETTING(L"Brightness", brightness);
constexpr StoredValue kContrast = SETTING(L"Contrast", contrast);
constexpr StoredValue kSaturation = SETTING(L"Saturation", saturation);
constexpr StoredValue kHue = SETTING(L"Hue", hue);
constexpr StoredValue kSharpness = SETTING(L"Sharpness", sharpness);
constexpr StoredValue kExposure = SETTING(L"Exposure", exposure);
constexpr StoredValue kCompressionQuality = SETTING(L"CompressionQuality", compressionQuality);
constexpr StoredValue kSVideoFlag = SETTING(L"BandingFilter", sVideoInput);
constexpr StoredValue kBandingFlag = SETTING(L"SVideo", bandingFilter);

#undef SETTING

struct KindValues {
    const wchar_t* subkey;
    const StoredValue* values[6];
    ULONG count;
};

constexpr KindValues kSaa7111Values = {
    L"Saa7111Settings", {&kBrightness, &kContrast, &kSaturation, &kHue}, 4};
constexpr KindValues kOv7620Values = {
    L"OMNI7620Settings", {&kBrightness, &kContrast, &kSaturation, &kSharpness, &kExposure}, 5};
constexpr KindValues kSanyoValues = {
    L"SanyoSettings", {&kBrightness, &kContrast, &kSaturation, &kSharpness}, 4};
constexpr KindValues kHeiValues = {
    L"HEISettings", {&kBrightness, &kContrast, &kSaturation, &kSharpness, &kHue, &kExposure}, 6};

const KindValues* ValuesFor(const DeviceContext* device) {
    switch (device->sensorInfo->kind) {
        case SensorKindSaa7111:
            return &kSaa7111Values;
        case SensorKindOv7620:
            return &kOv7620Values;
        case SensorKindSanyo:
            return &kSanyoValues;
        case SensorKindHei:
            return &kHeiValues;
        default:
            return nullptr;
    }
}

ULONG* Field(CameraSettings* settings, const StoredValue& value) {
    return reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(settings) + value.offset);
}

void ReadInto(HANDLE key, CameraSettings* settings, const StoredValue& value) {
    ULONG data = *Field(settings, value);
    ULONG length = sizeof(data);
    // Shorter data replaces only the low bytes; a missing value leaves the field as it was.
    if (NT_SUCCESS(ReadRegistryValue(key, value.name, &data, &length))) {
        *Field(settings, value) = data;
    }
}

// Opens the driver key and the kind's subkey; on failure nothing is left open.
NTSTATUS OpenKindKey(DeviceContext* device, const KindValues* kind, HANDLE* driverKey,
                     HANDLE* kindKey) {
    NTSTATUS status = OpenDriverKey(device, driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateRegistryKeyPath(*driverKey, KEY_ALL_ACCESS, kind->subkey, kindKey);
    if (!NT_SUCCESS(status)) {
        ZwClose(*driverKey);
    }
    return status;
}

// Counted strings measure two bytes a character, whatever the width of wchar_t.
constexpr size_t kBytesPerCharacter = 2;

// Large enough for any value these settings keep; a bigger one is not read.
constexpr ULONG kLargestValueQuery = 64 * 1024;

}  // namespace

NTSTATUS OpenDriverKey(DeviceContext* device, HANDLE* key) {
    return IoOpenDeviceRegistryKey(device->physicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                   STANDARD_RIGHTS_READ, key);
}

NTSTATUS CreateRegistryKeyPath(HANDLE parent, ACCESS_MASK access, const wchar_t* path,
                               HANDLE* key) {
    const size_t length = std::wcslen(path);
    // Each prefix that ends before a backslash, then the whole path.
    for (size_t end = 0; end <= length; ++end) {
        if (end < length && path[end] != L'\\') {
            continue;
        }
        UNICODE_STRING name;
        name.Buffer = const_cast<wchar_t*>(path);
        name.Length = static_cast<USHORT>(end * kBytesPerCharacter);
        name.MaximumLength = name.Length;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, parent, nullptr);
        HANDLE opened = nullptr;
        ULONG disposition = 0;
        const NTSTATUS status = ZwCreateKey(&opened, access, &attributes, 0, nullptr,
                                            REG_OPTION_NON_VOLATILE, &disposition);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (end == length) {
            *key = opened;
            return status;
        }
        ZwClose(opened);
    }
    return STATUS_OBJECT_NAME_INVALID;
}

NTSTATUS ReadRegistryValue(HANDLE key, const wchar_t* name, void* destination, ULONG* length) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG size = KeyValueFullInformationSize(valueName.Length, *length);
    for (;;) {
        auto* info = static_cast<KEY_VALUE_FULL_INFORMATION*>(
            ExAllocatePoolWithTag(PagedPool, size, POOL_TAG_WDM));
        if (info == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG needed = 0;
        NTSTATUS status =
            ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, size, &needed);
        if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) &&
            needed > size && needed <= kLargestValueQuery) {
            // A value longer than expected: read it whole, then take its first bytes.
            ExFreePool(info);
            size = needed;
            continue;
        }
        if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
            if (info->DataOffset > size || info->DataLength > size - info->DataOffset) {
                status = STATUS_UNSUCCESSFUL;  // a reply that does not fit its own buffer
            } else {
                const ULONG copied = info->DataLength < *length ? info->DataLength : *length;
                std::memcpy(destination, reinterpret_cast<UCHAR*>(info) + info->DataOffset, copied);
                *length = copied;
            }
        } else if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        ExFreePool(info);
        return status;
    }
}

NTSTATUS WriteRegistryDword(HANDLE key, const wchar_t* name, ULONG value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

BOOLEAN LoadSettingsFromRegistry(DeviceContext* device) {
    const KindValues* kind = ValuesFor(device);
    CameraSettings* settings = device->settings;
    // The first allocation's quality counts as unset until the registry gives one, whatever the
    // registry answers: a key that cannot be opened must leave the default to apply, not a zero
    // that a later stop would save as if someone had chosen it.
    if (device->qualityLoadPending) {
        settings->compressionQuality = -1;
    }
    HANDLE driverKey = nullptr;
    HANDLE kindKey = nullptr;
    if (kind == nullptr || !NT_SUCCESS(OpenKindKey(device, kind, &driverKey, &kindKey))) {
        return FALSE;
    }
    for (ULONG i = 0; i < kind->count; ++i) {
        ReadInto(kindKey, settings, *kind->values[i]);
    }
    ReadInto(kindKey, settings, kSVideoFlag);
    ReadInto(kindKey, settings, kBandingFlag);
    if (device->qualityLoadPending) {
        ReadInto(kindKey, settings, kCompressionQuality);
    }
    ZwClose(kindKey);
    ZwClose(driverKey);
    return TRUE;
}

BOOLEAN SettingIsStored(const DeviceContext* device, size_t fieldOffset) {
    if (device == nullptr || device->sensorInfo == nullptr) {
        return FALSE;
    }
    const KindValues* kind = ValuesFor(device);
    if (kind == nullptr) {
        return FALSE;
    }
    // Written for every kind at every stop, whatever its list holds.
    for (const StoredValue* always : {&kCompressionQuality, &kSVideoFlag, &kBandingFlag}) {
        if (always->offset == fieldOffset) {
            return TRUE;
        }
    }
    for (ULONG i = 0; i < kind->count; ++i) {
        if (kind->values[i]->offset == fieldOffset) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS SaveSettingsToRegistry(DeviceContext* device) {
    const KindValues* kind = ValuesFor(device);
    if (kind == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    HANDLE driverKey = nullptr;
    HANDLE kindKey = nullptr;
    const NTSTATUS status = OpenKindKey(device, kind, &driverKey, &kindKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CameraSettings* settings = device->settings;
    for (ULONG i = 0; i < kind->count; ++i) {
        WriteRegistryDword(kindKey, kind->values[i]->name, *Field(settings, *kind->values[i]));
    }
    WriteRegistryDword(kindKey, kCompressionQuality.name, *Field(settings, kCompressionQuality));
    WriteRegistryDword(kindKey, kSVideoFlag.name, *Field(settings, kSVideoFlag));
    WriteRegistryDword(kindKey, kBandingFlag.name, *Field(settings, kBandingFlag));
    ZwClose(kindKey);
    ZwClose(driverKey);
    return TRUE;
}

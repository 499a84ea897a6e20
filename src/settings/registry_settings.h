// The picture settings kept in the registry: one subkey per sensor kind under the device's driver
// key, read at every stream start and written at every stream stop; and the key and value
// operations that the tuner state uses too.
#pragma once

#include <cstddef>

#include "driver/device_context.h"
#include "platform/kernel/registry.h"

// Opens the device's driver key for reading (the caller closes it).
NTSTATUS OpenDriverKey(DeviceContext* device, HANDLE* key);
// Creates or opens `path` under `parent`; each prefix up to a backslash is created (and closed)
// first. The whole path is returned open in *key.
NTSTATUS CreateRegistryKeyPath(HANDLE parent, ACCESS_MASK access, const wchar_t* path, HANDLE* key);
// Reads a value's data into `destination`: at most *length bytes (a longer value gives its first
// *length bytes). On success *length is the number of bytes copied. The type is not examined.
NTSTATUS ReadRegistryValue(HANDLE key, const wchar_t* name, void* destination, ULONG* length);
NTSTATUS WriteRegistryDword(HANDLE key, const wchar_t* name, ULONG value);

// TRUE when the sensor kind's subkey was reached. Values absent from it leave their fields as
// they were; "CompressionQuality" is read only on the first start after initialization.
BOOLEAN LoadSettingsFromRegistry(DeviceContext* device);
// TRUE when a stop writes the settings field at `fieldOffset` (an offsetof CameraSettings) for the
// device's sensor kind, so that the next start finds it.
BOOLEAN SettingIsStored(const DeviceContext* device, size_t fieldOffset);
// Writes the kind's values; TRUE, or the status of the key that could not be opened.
NTSTATUS SaveSettingsToRegistry(DeviceContext* device);

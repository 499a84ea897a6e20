// Configuration manager stand-in: a key tree with typed values behind the kernel's Zw registry
// calls, optionally backed by a REGEDIT4 text file.
//
// Names of keys and values compare case-insensitively and keep the spelling they were created
// with. Every open or create hands out a fresh handle that carries the access it was opened with.
// All calls may come from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/types.h"

using HANDLE = void*;
using ACCESS_MASK = ULONG;
// Characters of UNICODE_STRING and of returned names: one wchar_t per character, while lengths
// count two bytes per character as on the original platform.
using WCHAR = wchar_t;

constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1, PLUGPLAY_REGKEY_DRIVER = 2;

constexpr ACCESS_MASK STANDARD_RIGHTS_READ = 0x00020000, KEY_QUERY_VALUE = 0x0001,
                      KEY_SET_VALUE = 0x0002, KEY_CREATE_SUB_KEY = 0x0004,
                      KEY_ENUMERATE_SUB_KEYS = 0x0008, KEY_READ = 0x20019, KEY_WRITE = 0x20006,
                      KEY_ALL_ACCESS = 0xF003F;

constexpr ULONG REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4,
                REG_MULTI_SZ = 7, REG_QWORD = 11;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0, REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2;

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags,
                                HANDLE root, PVOID securityDescriptor);
// Length = characters * 2, MaximumLength = Length + 2; a null source gives an empty string.
void RtlInitUnicodeString(UNICODE_STRING* destination, const wchar_t* source);

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
};

// Name holds NameLength / 2 WCHARs, so it takes NameLength / 2 * sizeof(WCHAR) bytes of the
// record; the data starts at DataOffset, after the name, aligned to 4.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};

// Bytes a KeyValueFullInformation record needs for a value whose name is `nameLength` bytes long
// (two per character) and whose data is `dataLength` bytes long.
constexpr ULONG KeyValueFullInformationSize(ULONG nameLength, ULONG dataLength) {
    return ((offsetof(KEY_VALUE_FULL_INFORMATION, Name) + nameLength / 2 * sizeof(WCHAR) + 3) &
            ~3u) +
           dataLength;
}

// Opens the device's driver key (created when absent). Only PLUGPLAY_REGKEY_DRIVER is kept.
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* physicalDeviceObject, ULONG keyType,
                                 ACCESS_MASK access, HANDLE* key);
// Absolute names start "\Registry\Machine\" (or "\Registry\User\"); relative names are resolved
// under RootDirectory, and only their last component is created.
NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     ULONG titleIndex, UNICODE_STRING* keyClass, ULONG createOptions,
                     ULONG* disposition);
NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                         ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
NTSTATUS ZwClose(HANDLE handle);

namespace registry {

// The platform's side: which key is a device's driver key.
void BindDeviceKey(DEVICE_OBJECT* physicalDeviceObject, const std::string& driverKeyPath);
void UnbindDeviceKey(DEVICE_OBJECT* physicalDeviceObject);
// The imaging device class key + "\\" + instance.
std::string DriverKeyPathForCamera(const std::string& instance);
// The camera number of a device on the bus, by its instance id ("VID_vvvv&PID_pppp\\BUS-PORTS"):
// the one recorded for it, else the next free one, recorded. Each camera so keeps its own settings.
unsigned CameraNumberForDevice(const std::string& deviceInstanceId);
// Instance name for a camera number, as the class numbers its devices: 0 -> "0000".
std::string DriverKeyInstanceName(unsigned number);
// The key and everything below it as REGEDIT4 text (empty when the key does not exist), as a
// recording carries a camera's stored settings.
std::string ExportKeyText(const std::string& keyPath);
// Sets the values REGEDIT4 text holds (a recording's settings) in the registry as it is, in
// memory: with a file attached they would be saved like any change. False, with the reason, when
// the text is not REGEDIT4 or a line of it is malformed (the lines before it are set).
bool ImportText(const std::string& text, std::string* error);

// Storage. Memory only is the default. With a file, changes are saved when the last open handle
// through which a value was set is closed, and on Flush().
void UseMemoryOnly();  // empties the registry and detaches any file
// Loads `path` (a missing file is an empty registry). False, with the reason, when the file exists
// but cannot be read; the registry is then empty and saves refuse to overwrite that file.
bool UseFile(const std::string& path, std::string* error);
// The same, holding the file's lock from before the load until ReleaseFile (or another Use*), so
// that a short load-change-save run by several processes at once loses none of their values.
// Waits up to `milliseconds` for the lock; false, with the reason, when another process holds it
// all that time. Where no lock file can be made it loads as UseFile does.
bool UseFileExclusively(const std::string& path, unsigned milliseconds, std::string* error);
// Gives up the lock UseFileExclusively took; the file stays attached.
void ReleaseFile();
// $PCCAM_REGISTRY, else $XDG_CONFIG_HOME/pccam/registry.reg, else ~/.config/pccam/registry.reg.
std::string DefaultFilePath();
bool Flush(std::string* error);
// Whether changes go to a file (false in memory, as for a replay of a recording's settings).
bool HasFile();
// Messages for the user (malformed lines of the file, a save that failed in the background) go to
// `handler`, called under the registry's lock; without one they go to stderr as they are.
void SetMessageHandler(std::function<void(const std::string&)>
                           handler);  // no-op (true) when nothing is pending or memory-only
size_t OpenHandleCount();

enum class Operation { kOpenDeviceKey, kCreateKey, kQueryValue, kSetValue };
// The Nth call of that kind from now fails with `status` (1 = the next one; 0 = off).
void FailNth(Operation op, unsigned n, NTSTATUS status);
void ClearFaults();
// Saves write their temporary file and then stop, as a crash before the rename would.
void StopSavesBeforeRename(bool stop);

// Inspection without handles, by full key path ("HKEY_LOCAL_MACHINE\\..."). WriteValue creates
// missing keys on the way; its changes are saved like any other.
bool ReadValue(const std::string& keyPath, const std::string& name, ULONG* type,
               std::vector<UCHAR>* data);
void WriteValue(const std::string& keyPath, const std::string& name, ULONG type,
                const std::vector<UCHAR>& data);

}  // namespace registry

/*
 * Keeps a registry tree in memory and serves it through handle-based Zw calls and through the
 * path-based functions of the registry namespace. Changes made through SetValue are noted as
 * pending when a file is set, and SaveLocked writes them out, for example when the last handle
 * that set a value closes. One State object holds the tree, handles, device bindings and pending
 * changes under a single non-recursive mutex; the helpers that take a State& expect it to be
 * locked already.
 */
#include "platform/kernel/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/kernel/registry_file.h"
#include "platform/kernel/registry_text.h"
#include "platform/kernel/registry_tree.h"

using registry::detail::Change;
using registry::detail::Fold;
using registry::detail::Key;
using registry::detail::Value;

namespace {

// Where the devices seen on the USB bus are recorded, each under its instance id.
constexpr char kUsbDevicesKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB";
// The imaging device setup class, under which each camera's software key is numbered.
constexpr char kImagingClassKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Limits the configuration manager places on names and data.
constexpr size_t kMaxValueNameChars = 16383;
// This is 1048576 bytes; ZwSetValueKey rejects only what is larger, so data of exactly this size
// is accepted.
constexpr ULONG kMaxValueBytes = 1u << 20;

// The path is kept instead of a Key pointer, so a handle whose key has left the tree is noticed at
// its next query or set, which then returns STATUS_KEY_DELETED.
struct OpenKey {
    std::string path;  // full path of the key
    ACCESS_MASK access;
    bool setSomething;  // a value was set through it: its close may save
};

struct State {
    std::mutex lock;
    registry::detail::Tree tree;
    std::map<std::uintptr_t, OpenKey> handles;
    std::uintptr_t nextHandle = 0x1000;  // never reused, so a stale handle never finds a key
    std::map<const DEVICE_OBJECT*, std::string> deviceKeys;
    // Indexed by registry::Operation; zero means that no fault is armed for that operation.
    unsigned faultCountdown[4] = {};
    NTSTATUS faultStatus[4] = {};
    bool stopBeforeRename = false;
    // File backing: what this process changed since its last save, as folded paths and names,
    // in the order of change.
    std::string file;
    // Only names are kept, not data: SaveLocked looks the values up when it saves, so several sets
    // of one value lead to one write of the newest data.
    std::vector<std::pair<std::string, std::string>> pendingValues;
    std::vector<std::string> pendingKeys;
    std::string lastSaveError;  // reported once, until a save succeeds
    int heldLock = -1;          // the file's lock, held across a whole exclusive use
    // Where messages for the user go (the program prefixes them with its own name).
    std::function<void(const std::string&)> messageHandler;
};

// Never destroyed: a library loaded into another program may still save settings while that
// program exits, after the statics made before it are gone.
State& Registry() {
    // A local static is initialized once even when several threads make the first call together.
    static State* state = new State;
    return *state;
}

// Counts down one call of op. Armed with 3, the first two calls leave 2 and 1 and go ahead; the
// third reaches 0 and fails with the stored status. At 0 the fault is off again, so it strikes
// once.
bool FaultDue(State& s, registry::Operation op, NTSTATUS* status) {
    const auto index = static_cast<size_t>(op);
    if (s.faultCountdown[index] == 0 || --s.faultCountdown[index] != 0) {
        return false;
    }
    *status = s.faultStatus[index];
    return true;
}

// Null or empty: the empty string (the default value, or the key itself). False when the
// descriptor is inconsistent.
bool NameOf(const UNICODE_STRING* name, std::string* out) {
    out->clear();
    if (name == nullptr || name->Length == 0) {
        return true;
    }
    // Length counts bytes at two per character, so an odd one is inconsistent; 10 bytes give 5
    // characters to convert.
    if (name->Buffer == nullptr || name->Length % 2 != 0 || name->Length > name->MaximumLength) {
        return false;
    }
    *out = registry::detail::WideToUtf8(name->Buffer, name->Length / 2);
    return true;
}

// Called with the registry lock held, so a message handler must not call back into functions that
// take that lock: the mutex is not recursive.
void Report(State& s, const std::string& message) {
    if (s.messageHandler) {
        s.messageHandler(message);
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

void MarkValue(State& s, const std::string& path, const std::string& name) {
    if (s.file.empty()) {
        return;
    }
    // Folding both parts turns spellings that differ only in case into one entry. A repeated
    // change keeps its first place in the order.
    const std::pair<std::string, std::string> entry{Fold(path), Fold(name)};
    for (const auto& pending : s.pendingValues) {
        if (pending == entry) {
            return;
        }
    }
    s.pendingValues.push_back(entry);
}

// Sets the value and, when that changes it, marks it for the next save. A value set to what it
// already holds is no change: a save writes back only what this process changed, so it cannot
// undo another process's newer save of the same value with the one loaded before it (the driver
// writes all its settings when a stream stops, most of them unchanged).
void SetValue(State& s, Key* key, const std::string& name, ULONG type,
              const std::vector<UCHAR>& data) {
    const Value* held = key->FindValue(name);
    if (held != nullptr && held->type == type && held->data == data) {
        return;
    }
    key->SetValue(name, type, data);
    MarkValue(s, key->path, name);
}

// Needs no search for duplicates as MarkValue does: ZwCreateKey calls it only for a key it has
// just created.
void MarkKey(State& s, const std::string& path) {
    if (!s.file.empty()) {
        s.pendingKeys.push_back(Fold(path));
    }
}

// Saves the pending changes to the file. The in-memory values stay whatever happens; on failure
// the changes stay pending for the next save.
bool SaveLocked(State& s, std::string* error) {
    // No file or nothing pending counts as success, so callers can ask for a save without checking
    // first.
    if (s.file.empty() || (s.pendingValues.empty() && s.pendingKeys.empty())) {
        return true;
    }
    std::vector<Change> changes;
    // Pending paths are resolved now, and what is no longer in the tree is skipped. New keys go
    // first, with a null value; the values follow as pointers into the tree, which stay good
    // because the lock is held until the save returns.
    for (const std::string& path : s.pendingKeys) {
        if (Key* key = s.tree.Find(path)) {
            changes.push_back(Change{key->path, nullptr});
        }
    }
    for (const auto& [path, name] : s.pendingValues) {
        Key* key = s.tree.Find(path);
        const Value* value = key != nullptr ? key->FindValue(name) : nullptr;
        if (value != nullptr) {
            changes.push_back(Change{key->path, value});
        }
    }
    std::string reason;
    // The last argument tells the save whether this process already holds the file's lock.
    if (!registry::detail::SaveRegFile(s.file, changes, s.stopBeforeRename, &reason,
                                       s.heldLock >= 0)) {
        const std::string message = "cannot save settings to " + s.file + ": " + reason;
        // A failing save may be tried again at many closes, so the same message is reported once;
        // a different one, or the same one after a successful save, is reported again.
        if (message != s.lastSaveError) {
            Report(s, message);
            s.lastSaveError = message;
        }
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    }
    s.lastSaveError.clear();
    s.pendingValues.clear();
    s.pendingKeys.clear();
    return true;
}

HANDLE NewHandle(State& s, const std::string& path, ACCESS_MASK access) {
    const std::uintptr_t id = s.nextHandle;
    // Handles run 0x1000, 0x1004, 0x1008 and so on; starting above zero keeps them apart from a
    // null RootDirectory, which stands for an absolute name.
    s.nextHandle += 4;
    s.handles[id] = OpenKey{path, access, false};
    return reinterpret_cast<HANDLE>(id);
}

// The result points into the map: adding other handles does not move it, but erasing this one ends
// its life, so it must not be kept after the lock is released.
OpenKey* FindHandle(State& s, HANDLE handle) {
    const auto found = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == s.handles.end() ? nullptr : &found->second;
}

// Kernel-style absolute names for the roots a driver can reach.
bool AbsoluteToPath(const std::string& name, std::string* path, NTSTATUS* status) {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"\\registry\\machine", "HKEY_LOCAL_MACHINE"}, {"\\registry\\user", "HKEY_USERS"}};
    // Roots are matched on the folded name, but the rest is cut from the name as given, so its
    // spelling survives: \Registry\Machine\Software becomes HKEY_LOCAL_MACHINE\Software.
    const std::string folded = Fold(name);
    if (name.empty() || name[0] != '\\') {
        *status = STATUS_OBJECT_NAME_INVALID;
        return false;
    }
    for (const auto& [prefix, root] : kRoots) {
        const size_t length = std::strlen(prefix);
        // The prefix must end the name or be followed by a backslash, so \Registry\Machines
        // matches no root.
        if (folded.compare(0, length, prefix) == 0 &&
            (folded.size() == length || folded[length] == '\\')) {
            *path = root + name.substr(length);
            return true;
        }
    }
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return false;
}

}  // namespace

void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags,
                                HANDLE root, PVOID securityDescriptor) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = securityDescriptor;
    attributes->SecurityQualityOfService = nullptr;
}

void RtlInitUnicodeString(UNICODE_STRING* destination, const wchar_t* source) {
    const size_t chars = source != nullptr ? std::wcslen(source) : 0;
    // Lengths are 16-bit byte counts; longer strings are cut as the original cuts them.
    const size_t bytes = std::min<size_t>(chars * 2, 0xFFFC);
    destination->Buffer = const_cast<wchar_t*>(source);
    destination->Length = static_cast<USHORT>(bytes);
    // The cut at 0xFFFC leaves room for a two-byte terminator: 40000 characters would take 80000
    // bytes, are cut to 65532, and give a MaximumLength of 65534, which still fits 16 bits.
    destination->MaximumLength = static_cast<USHORT>(source != nullptr ? bytes + 2 : 0);
}

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* physicalDeviceObject, ULONG keyType,
                                 ACCESS_MASK access, HANDLE* key) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    NTSTATUS status = STATUS_SUCCESS;
    // Asked before the arguments are checked, so even a call with bad arguments uses up one step
    // of the countdown.
    if (FaultDue(s, registry::Operation::kOpenDeviceKey, &status)) {
        return status;
    }
    if (key == nullptr || keyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a device object passed to BindDeviceKey has a software key; others are refused before
    // anything is created.
    const auto bound = s.deviceKeys.find(physicalDeviceObject);
    if (bound == s.deviceKeys.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The platform made this key when it installed the device; create it on first use here.
    Key* driverKey = s.tree.CreatePath(bound->second);
    if (driverKey == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *key = NewHandle(s, driverKey->path, access);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     ULONG /*titleIndex*/, UNICODE_STRING* /*keyClass*/, ULONG /*createOptions*/,
                     ULONG* disposition) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (FaultDue(s, registry::Operation::kCreateKey, &status)) {
        return status;
    }
    std::string name;
    if (key == nullptr || attributes == nullptr || !NameOf(attributes->ObjectName, &name)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string base;
    std::string path;
    // Without a parent the name must be absolute, so an empty one is refused by AbsoluteToPath.
    // With a parent it must be relative, and an empty one opens the parent key itself.
    if (attributes->RootDirectory == nullptr) {
        if (!AbsoluteToPath(name, &path, &status)) {
            return status;
        }
    } else {
        // Rights on the parent handle are not needed to reach a key below it.
        const OpenKey* parent = FindHandle(s, attributes->RootDirectory);
        if (parent == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        // The handle can outlive its key, for example after UseMemoryOnly empties the tree, so the
        // parent's path is checked again.
        if (!s.tree.Exists(parent->path)) {
            return STATUS_KEY_DELETED;
        }
        if (!name.empty() && name[0] == '\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        path = name.empty() ? parent->path : parent->path + "\\" + name;
    }
    const size_t depth = registry::detail::KeyPathDepth(path);
    if (depth == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Only the last component is created; a missing parent fails the whole call.
    const size_t lastSlash = path.rfind('\\');
    // For HKEY_USERS\A\B this looks for HKEY_USERS\A. CreatePath is handed the whole path, so
    // without this test the missing parent could be made along with the key.
    if (depth > 1 && !s.tree.Exists(std::string_view(path).substr(0, lastSlash))) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool created = false;
    std::string opened = path;
    // Depth 1 is a root key, which is opened as it stands and never reported as created.
    if (depth > 1) {
        Key* target = s.tree.CreatePath(path, &created);
        // Taking the path from the key gives the handle the spelling the tree holds, which may
        // differ in case from the one asked for.
        opened = target->path;
    }
    if (created) {
        MarkKey(s, opened);
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *key = NewHandle(s, opened, access);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                         ULONG* resultLength) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (FaultDue(s, registry::Operation::kQueryValue, &status)) {
        return status;
    }
    const OpenKey* open = FindHandle(s, key);
    if (open == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if ((open->access & KEY_QUERY_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    std::string name;
    if (!NameOf(valueName, &name) || resultLength == nullptr ||
        (information == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key* node = s.tree.Find(open->path);
    // A root key exists without a node of its own, so a missing node means a deleted key only when
    // Exists also says no. A query on a root ends in STATUS_OBJECT_NAME_NOT_FOUND below.
    if (node == nullptr && !s.tree.Exists(open->path)) {
        return STATUS_KEY_DELETED;
    }
    const Value* value = node != nullptr ? node->FindValue(name) : nullptr;
    if (value == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::wstring spelled = registry::detail::Utf8ToWide(value->name);
    // This is the space the copied characters take in the buffer; the length reported to the
    // caller is nameLength, computed further down.
    const auto nameBytes = static_cast<ULONG>(spelled.size() * sizeof(WCHAR));
    const auto dataBytes = static_cast<ULONG>(value->data.size());

    ULONG fixed = 0;
    ULONG full = 0;
    ULONG dataOffset = 0;
    switch (infoClass) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            full = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // Rounds the end of the name up to a multiple of four, so the data starts aligned: an
            // end at byte 30 gives 32, and 32 stays 32.
            dataOffset = (fixed + nameBytes + 3) & ~3u;
            full = dataOffset + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            full = fixed + dataBytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *resultLength = full;
    // The needed size is already stored, so a caller can ask with length 0 and come back with
    // enough room. With fixed 12 and four data bytes, full is 16: a length of 8 fails here, 12
    // gets the header and STATUS_BUFFER_OVERFLOW, and 16 gets everything.
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<UCHAR*>(information);
    const bool whole = length >= full;
    // Names are counted as two bytes per character, whatever a WCHAR's size.
    const auto nameLength = static_cast<ULONG>(spelled.size() * 2);
    switch (infoClass) {
        case KeyValueBasicInformation: {
            KEY_VALUE_BASIC_INFORMATION header{0, value->type, nameLength, {}};
            // Copies just the fixed part, since the caller's buffer may be smaller than the whole
            // structure and need not be aligned for it.
            std::memcpy(out, &header, fixed);
            if (whole) {
                std::memcpy(out + fixed, spelled.data(), nameBytes);
            }
            break;
        }
        case KeyValueFullInformation: {
            KEY_VALUE_FULL_INFORMATION header{0,         value->type, dataOffset,
                                              dataBytes, nameLength,  {}};
            std::memcpy(out, &header, fixed);
            if (whole) {
                std::memcpy(out + fixed, spelled.data(), nameBytes);
                // Clears the padding between name and data, so the caller finds no leftover bytes
                // there.
                std::memset(out + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
                std::memcpy(out + dataOffset, value->data.data(), dataBytes);
            }
            break;
        }
        default: {
            KEY_VALUE_PARTIAL_INFORMATION header{0, value->type, dataBytes, {}};
            std::memcpy(out, &header, fixed);
            if (whole) {
                std::memcpy(out + fixed, value->data.data(), dataBytes);
            }
            break;
        }
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS ZwSetValueKey(HANDLE key, UNICODE_STRING* valueName, ULONG /*titleIndex*/, ULONG type,
                       PVOID data, ULONG dataSize) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (FaultDue(s, registry::Operation::kSetValue, &status)) {
        return status;
    }
    OpenKey* open = FindHandle(s, key);
    if (open == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Rights are those asked for when the handle was opened; a handle opened for queries alone
    // cannot set values.
    if ((open->access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    std::string name;
    if (!NameOf(valueName, &name) || (data == nullptr && dataSize != 0) ||
        dataSize > kMaxValueBytes ||
        (valueName != nullptr && valueName->Length / 2 > kMaxValueNameChars)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key* node = s.tree.Find(open->path);
    if (node == nullptr) {
        // The roots hold no values of their own here.
        return s.tree.Exists(open->path) ? STATUS_ACCESS_DENIED : STATUS_KEY_DELETED;
    }
    const auto* bytes = static_cast<const UCHAR*>(data);
    SetValue(s, node, name, type, std::vector<UCHAR>(bytes, bytes + dataSize));
    // Set even when the value was unchanged. That costs little: with nothing pending, the save at
    // close returns at once.
    open->setSomething = true;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto found = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == s.handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // Copied out because erasing the entry destroys it. The erase comes first so that the scan
    // below sees only the other handles.
    const bool setSomething = found->second.setSomething;
    s.handles.erase(found);
    if (!setSomething) {
        return STATUS_SUCCESS;
    }
    // "Open, write the values, close" becomes one save once the last writer has closed.
    for (const auto& [id, open] : s.handles) {
        if (open.setSomething) {
            return STATUS_SUCCESS;
        }
    }
    // The close succeeds whatever the save does; a failure goes to the message handler or stderr,
    // and the changes stay pending.
    SaveLocked(s, nullptr);
    return STATUS_SUCCESS;
}

namespace registry {

void BindDeviceKey(DEVICE_OBJECT* physicalDeviceObject, const std::string& driverKeyPath) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // A second binding of the same device object replaces the first. The path is not checked here;
    // IoOpenDeviceRegistryKey does that when it creates the key.
    s.deviceKeys[physicalDeviceObject] = driverKeyPath;
}

void UnbindDeviceKey(DEVICE_OBJECT* physicalDeviceObject) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // Handles already open keep working, because they hold the key's path and not the device
    // object.
    s.deviceKeys.erase(physicalDeviceObject);
}

std::string DriverKeyPathForCamera(const std::string& instance) {
    return std::string(kImagingClassKey) + "\\" + instance;
}

unsigned CameraNumberForDevice(const std::string& deviceInstanceId) {
    const std::string devices = kUsbDevicesKey;
    const std::string key = devices + "\\" + deviceInstanceId;
    auto dword = [](registry::detail::Tree& tree, const std::string& path, const char* name,
                    ULONG* value) {
        Key* k = tree.Find(path);
        const Value* v = k != nullptr ? k->FindValue(name) : nullptr;
        // A value of another type or size counts as absent and leaves *value untouched, so the
        // defaults set by the callers below stand.
        if (v == nullptr || v->type != REG_DWORD || v->data.size() != 4) {
            return false;
        }
        std::memcpy(value, v->data.data(), sizeof(*value));
        return true;
    };
    auto bytes = [](ULONG value) {
        std::vector<UCHAR> data(sizeof(value));
        std::memcpy(data.data(), &value, sizeof(value));
        return data;
    };
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // With a file, the numbers are taken under its lock from what it holds now: another process
    // may have numbered a camera since this one loaded it.
    int fd = -1;
    bool locked = s.heldLock >= 0;
    registry::detail::Tree fresh;
    registry::detail::Tree* source = &s.tree;
    // Falls back to the tree in memory when the lock or the load fails. When the lock is already
    // held for exclusive use, it is not taken again, but the file is still read.
    if (!s.file.empty()) {
        std::string reason;
        if (!locked && registry::detail::LockRegFile(
                           s.file, registry::detail::kLockWaitMilliseconds, &fd, &reason)) {
            locked = true;
        }
        std::vector<std::string> messages;  // reported when the file was loaded
        if (locked && registry::detail::LoadRegFile(s.file, &fresh, &messages, &reason)) {
            source = &fresh;
        }
    }
    ULONG number = 0;
    // What the file holds comes before what is in memory. A number outside 1 to 9999 is treated as
    // unknown, and the device gets a new one.
    bool known = (dword(*source, key, "CameraNumber", &number) ||
                  dword(s.tree, key, "CameraNumber", &number)) &&
                 number > 0 && number < 10000;
    ULONG next = 1;
    if (!known) {
        // Number 0 is the simulated camera's; devices seen later count up from 1.
        ULONG mine = 1;
        ULONG theirs = 1;
        dword(s.tree, devices, "NextCameraNumber", &mine);
        dword(*source, devices, "NextCameraNumber", &theirs);
        // The larger counter wins, so numbers given out on either side are passed over: with 3 in
        // memory and 5 in the file, this device gets 5 and the stored counter becomes 6.
        next = std::max(mine, theirs);
        // Keeps the number within the four digits DriverKeyInstanceName prints; a counter of 0 or
        // of 10000 and more starts again at 1.
        if (next == 0 || next >= 10000) {
            next = 1;
        }
        number = next;
    }
    if (Key* k = s.tree.CreatePath(devices); k != nullptr && !known) {
        SetValue(s, k, "NextCameraNumber", REG_DWORD, bytes(next + 1));
    }
    // Written for a known device too, so a number found only in the file also reaches the tree in
    // memory; SetValue ignores it when the tree already holds it.
    if (Key* k = s.tree.CreatePath(key); k != nullptr) {
        SetValue(s, k, "CameraNumber", REG_DWORD, bytes(number));
    }
    // True only when the lock was taken in this call. Under a lock held for exclusive use, the new
    // number stays pending until the next save.
    if (fd >= 0) {
        // Saved before the lock is let go, so the next process to take it sees the number.
        const int held = s.heldLock;
        // Borrowing heldLock makes SaveLocked report the file as locked. The old value must be put
        // back before fd is closed, or ReleaseLocked would later close a stale descriptor.
        s.heldLock = fd;
        SaveLocked(s, nullptr);
        s.heldLock = held;
        ::close(fd);
    }
    return number;
}

std::string ExportKeyText(const std::string& keyPath) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // The keys are pointers into the tree, so the text is built before the lock is released.
    const std::vector<const Key*> keys = s.tree.Subtree(keyPath);
    // An unknown key gives an empty string, without even the header line, so callers can tell it
    // from a key that has no values.
    if (keys.empty()) {
        return "";
    }
    std::string text = "REGEDIT4\n";
    for (const Key* key : keys) {
        text += "\n[" + key->path + "]\n";
        for (const Value& value : key->values) {
            text += registry::detail::RenderValue(value, "\n") + "\n";
        }
    }
    return text;
}

// Parses the text before taking the lock, then applies the entries in order. A bad entry stops the
// import and names its line, but entries before it stay applied. Changes are only marked as
// pending; nothing is saved here. The error pointer must not be null.
bool ImportText(const std::string& text, std::string* error) {
    registry::detail::Document doc;
    std::string reason;
    if (!registry::detail::ParseRegText(text, &doc, &reason)) {
        *error = reason;
        return false;
    }
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    Key* key = nullptr;
    for (const registry::detail::Entry& entry : doc.entries) {
        switch (entry.kind) {
            case registry::detail::EntryKind::kKey:
                // The key stays current for the value entries that follow. If the path cannot be
                // created it becomes null, and those values are skipped instead of landing in the
                // previous key.
                key = s.tree.CreatePath(entry.key);
                break;
            case registry::detail::EntryKind::kValue:
                if (key != nullptr) {
                    SetValue(s, key, entry.name, entry.type, entry.data);
                }
                break;
            case registry::detail::EntryKind::kBad:
            case registry::detail::EntryKind::kBadKey:
                *error = "line " + std::to_string(entry.line) + ": " + entry.reason;
                return false;
            default:
                break;
        }
    }
    return true;
}

std::string DriverKeyInstanceName(unsigned number) {
    char name[16];
    // Pads with zeros to four digits: 7 becomes 0007. The 16-byte buffer holds even the largest
    // 32-bit number, which has ten digits.
    std::snprintf(name, sizeof name, "%04u", number);
    return name;
}

// Must be called with s.lock held. The reset to -1 keeps the descriptor from being closed twice
// and tells later saves that the lock is gone.
static void ReleaseLocked(State& s) {
    if (s.heldLock >= 0) {
        ::close(s.heldLock);
        s.heldLock = -1;
    }
}

// Drops the file, its lock and any unsaved changes together with the tree. Handles, device
// bindings, faults and the message handler are kept, so a handle opened earlier may now find its
// key deleted.
void UseMemoryOnly() {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    ReleaseLocked(s);
    s.tree.Clear();
    s.file.clear();
    s.pendingValues.clear();
    s.pendingKeys.clear();
    s.lastSaveError.clear();
}

bool UseFileExclusively(const std::string& path, unsigned milliseconds, std::string* error) {
    int fd = -1;
    std::string reason;
    bool busy = false;
    // The file is locked before it is loaded, so no other process that honours the lock can change
    // it between the load and this process's saves.
    if (!registry::detail::LockRegFile(path, milliseconds, &fd, &reason, &busy)) {
        if (!busy) {
            // No lock file can be made where the settings live: load without the lock; the
            // saves then fail and say why.
            return UseFile(path, error);
        }
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    }
    // UseFile takes the registry mutex itself, so it must not be held here. It also releases the
    // held lock, which is why fd is stored in heldLock only after it returns.
    if (!UseFile(path, error)) {
        ::close(fd);
        return false;
    }
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    s.heldLock = fd;
    return true;
}

// Gives up only the lock: the file stays set, and later saves tell SaveRegFile that the lock is
// not held.
void ReleaseFile() {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    ReleaseLocked(s);
}

bool UseFile(const std::string& path, std::string* error) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // A lock held here belongs to the earlier use of a file, and so do the pending changes cleared
    // below; unsaved ones are dropped, so call Flush first to keep them.
    ReleaseLocked(s);
    s.file = path;
    s.pendingValues.clear();
    s.pendingKeys.clear();
    s.lastSaveError.clear();
    std::string reason;
    std::vector<std::string> messages;
    const bool loaded = registry::detail::LoadRegFile(path, &s.tree, &messages, &reason);
    // Messages are passed on whether or not the load succeeded, with the registry lock still held.
    for (const std::string& message : messages) {
        Report(s, message);
    }
    if (!loaded) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    }
    return true;
}

std::string DefaultFilePath() {
    const char* explicitPath = std::getenv("PCCAM_REGISTRY");
    // A variable that is set but empty counts as unset, and the search goes on.
    if (explicitPath != nullptr && explicitPath[0] != '\0') {
        return explicitPath;
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is taken, so the result never depends on the current directory through
    // this variable: /cfg gives /cfg/pccam/registry.reg, while cfg falls through to HOME.
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/pccam/registry.reg";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/pccam/registry.reg";
}

void SetMessageHandler(std::function<void(const std::string&)> handler) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // An empty handler sends messages back to stderr.
    s.messageHandler = std::move(handler);
}

bool Flush(std::string* error) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // Saves now, even while handles that set values are still open. With no file or nothing
    // pending it returns true and leaves error alone.
    return SaveLocked(s, error);
}

bool HasFile() {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // Tells whether a path is set, not whether its load succeeded.
    return !s.file.empty();
}

size_t OpenHandleCount() {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.handles.size();
}

// Makes the nth call of op from now fail once with status; 1 means the next call and 0 turns the
// fault off. Arming the same operation again replaces its earlier fault, while other operations
// keep theirs.
void FailNth(Operation op, unsigned n, NTSTATUS status) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    s.faultCountdown[static_cast<size_t>(op)] = n;
    s.faultStatus[static_cast<size_t>(op)] = status;
}

void ClearFaults() {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // The stored statuses can stay, because FaultDue does not read them while the countdown is
    // zero.
    for (unsigned& countdown : s.faultCountdown) {
        countdown = 0;
    }
}

void StopSavesBeforeRename(bool stop) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // Stays in force for each later save until it is set to false, unlike the faults of FailNth,
    // which strike once.
    s.stopBeforeRename = stop;
}

// Reads by path, without a handle, access rights or injected faults. Either output may be null, so
// passing null for both just asks whether the value exists; when it does not, the outputs are left
// as they were.
bool ReadValue(const std::string& keyPath, const std::string& name, ULONG* type,
               std::vector<UCHAR>* data) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    Key* key = s.tree.Find(keyPath);
    const Value* value = key != nullptr ? key->FindValue(name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    if (data != nullptr) {
        *data = value->data;
    }
    return true;
}

void WriteValue(const std::string& keyPath, const std::string& name, ULONG type,
                const std::vector<UCHAR>& data) {
    State& s = Registry();
    std::lock_guard<std::mutex> guard(s.lock);
    // Creates missing parents too, unlike ZwCreateKey. No handle is involved, so no close follows
    // to save the change: it stays pending until a Flush or some other save.
    Key* key = s.tree.CreatePath(keyPath);
    if (key == nullptr) {
        Report(s, "registry: \"" + keyPath + "\" is not a key path under a root key");
        return;
    }
    SetValue(s, key, name, type, data);
}

}  // namespace registry

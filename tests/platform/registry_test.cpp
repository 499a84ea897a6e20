/*
 * Drives the kernel-style registry calls the way a driver would and checks their statuses, buffer
 * sizes, access rights, handle accounting, planned failures and use from two threads. The fixture
 * puts the registry in memory-only mode and binds a device to a driver key path. A typical test
 * opens that key through the device, creates a subkey relative to the returned handle, sets and
 * queries values there, then closes both handles. Teardown compares the count of open handles with
 * the one taken at setup, so a test that returns with a handle still open fails even if its own
 * checks passed.
 */
#include "platform/kernel/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A UNICODE_STRING that owns its characters.
class Name {
  public:
    // Keeps its own copy of the text, because RtlInitUnicodeString copies no characters and only
    // points the string at them. The Name must therefore outlive the call that uses get(). Copying
    // a Name would leave the copy's string_ pointing into the source's text_.
    explicit Name(const wchar_t* text) : text_(text) {
        RtlInitUnicodeString(&string_, text_.c_str());
    }
    UNICODE_STRING* get() { return &string_; }

  private:
    std::wstring text_;
    UNICODE_STRING string_{};
};

// Gives each test a device bound to the driver key and checks on the way out that its handles
// balance.
class RegistryTest : public ::testing::Test {
  protected:
    // The handle count is recorded instead of being taken as zero, so handles already open before
    // the test are not held against it.
    void SetUp() override {
        registry::UseMemoryOnly();
        registry::ClearFaults();
        registry::BindDeviceKey(&device_, driverKeyPath_);
        handlesBefore_ = registry::OpenHandleCount();
    }
    // Faults are cleared here as well, so a failure armed by a test that stopped early cannot fire
    // in later code.
    void TearDown() override {
        registry::ClearFaults();
        registry::UnbindDeviceKey(&device_);
        EXPECT_EQ(registry::OpenHandleCount(), handlesBefore_) << "a handle was left open";
    }

    // The default right is enough to create subkeys under the key, but not to query or set values
    // on it. The check is an EXPECT because gtest's ASSERT macros return void and cannot be used
    // in a function that returns a handle; after a failed open the caller carries on with whatever
    // is in key, null at the start.
    HANDLE OpenDriverKey(ACCESS_MASK access = STANDARD_RIGHTS_READ) {
        HANDLE key = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER, access, &key),
                  STATUS_SUCCESS);
        return key;
    }

    // Opens the key if it exists and creates it otherwise; disposition, which may be null, tells
    // which of the two happened. With a root handle the path is relative to that key, with a null
    // root it has to start at \Registry. The attributes only point at name, so it has to stay
    // alive until ZwCreateKey returns.
    static NTSTATUS Create(HANDLE root, const wchar_t* path, ACCESS_MASK access, HANDLE* key,
                           ULONG* disposition = nullptr) {
        Name name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           disposition);
    }

    static NTSTATUS SetDword(HANDLE key, const wchar_t* name, ULONG value) {
        Name valueName(name);
        return ZwSetValueKey(key, valueName.get(), 0, REG_DWORD, &value, sizeof value);
    }

    // Offers the buffer at its present size and never grows it, so the caller sizes the vector
    // first. resultLength receives the size the whole record needs.
    static NTSTATUS Query(HANDLE key, const wchar_t* name, KEY_VALUE_INFORMATION_CLASS infoClass,
                          std::vector<UCHAR>* buffer, ULONG* resultLength) {
        Name valueName(name);
        return ZwQueryValueKey(key, valueName.get(), infoClass, buffer->data(),
                               static_cast<ULONG>(buffer->size()), resultLength);
    }

    // Bound to driverKeyPath_ only between SetUp and TearDown; opening the driver key of a device
    // without a binding gives STATUS_INVALID_PARAMETER.
    DEVICE_OBJECT device_{};
    const std::string driverKeyPath_ = registry::DriverKeyPathForCamera("0000");
    size_t handlesBefore_ = 0;
};

// The instance number is padded to four digits, 3 becoming "0003", the same form as the "0000" the
// fixture uses.
TEST_F(RegistryTest, DriverKeyPathIsTheImagingClassInstance) {
    EXPECT_EQ(registry::DriverKeyPathForCamera(registry::DriverKeyInstanceName(3)),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
              "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0003");
}

// The driver's own sequence: driver key with read rights only, a subkey under it with all
// rights, values set there; names found again in any case and kept in their first spelling.
TEST_F(RegistryTest, SubkeyOfAReadOnlyDriverKeyTakesValuesAndNamesIgnoreCase) {
    HANDLE driverKey = OpenDriverKey(STANDARD_RIGHTS_READ);
    HANDLE settings = nullptr;
    ULONG disposition = 0;
    // The subkey is granted all rights although its parent was opened for reading only: rights
    // belong to each handle and are not limited by those of the root handle.
    ASSERT_EQ(Create(driverKey, L"OMNI7620Settings", KEY_ALL_ACCESS, &settings, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(SetDword(settings, L"Brightness", 0x2A), STATUS_SUCCESS);
    // The same write through the parent's handle is refused, since that handle was opened without
    // the right to set values.
    EXPECT_EQ(SetDword(driverKey, L"Brightness", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(settings), STATUS_SUCCESS);

    // Reopening after the close, in another case, shows that the key is found by name in the tree
    // and does not depend on the first handle.
    ASSERT_EQ(Create(driverKey, L"omni7620SETTINGS", KEY_ALL_ACCESS, &settings, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    // Overwrites the value set as "Brightness" instead of adding a second one. The query below
    // must then return the new data, 0x2B, under the old spelling.
    EXPECT_EQ(SetDword(settings, L"BRIGHTNESS", 0x2B), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(256);
    ULONG resultLength = 0;
    ASSERT_EQ(Query(settings, L"brightness", KeyValueFullInformation, &buffer, &resultLength),
              STATUS_SUCCESS);
    const auto* full = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    EXPECT_EQ(full->Type, REG_DWORD);
    // Name lengths count bytes without a terminator: ten characters of two bytes make 20. The
    // string below is built with an explicit length for the same reason.
    EXPECT_EQ(full->NameLength, 20u);
    EXPECT_EQ(std::wstring(full->Name, full->NameLength / 2), L"Brightness");
    // The data starts after the name, on a 4-byte boundary.
    EXPECT_EQ(full->DataOffset % 4, 0u);
    EXPECT_GE(full->DataOffset, offsetof(KEY_VALUE_FULL_INFORMATION, Name) + 10 * sizeof(WCHAR));
    ULONG stored = 0;
    std::memcpy(&stored, buffer.data() + full->DataOffset, 4);
    EXPECT_EQ(stored, 0x2Bu);
    EXPECT_EQ(resultLength, KeyValueFullInformationSize(20, 4));
    EXPECT_EQ(ZwClose(settings), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);

    ULONG type = 0;
    std::vector<UCHAR> data;
    // Reads by full path with no handle open, so the value has outlived both handles. This route
    // ignores case too, in the path and in the value name, and returns the DWORD as its bytes,
    // lowest first.
    ASSERT_TRUE(
        registry::ReadValue(driverKeyPath_ + "\\omni7620settings", "BrIgHtNeSs", &type, &data));
    EXPECT_EQ(data, (std::vector<UCHAR>{0x2B, 0, 0, 0}));
}

TEST_F(RegistryTest, CreateMakesOnlyTheLastComponentAndRefusesBadNames) {
    HANDLE driverKey = OpenDriverKey();
    struct Case {
        const wchar_t* path;
        HANDLE root;
        NTSTATUS status;
        ULONG disposition;
    };
    // The rows run in order and depend on each other. "Tuner\Settings" fails at first because
    // Tuner is not there yet, succeeds once the second row has made Tuner, and is then only opened
    // by the row in other case. An empty path opens the root key itself. A leading backslash under
    // a root, a doubled one and a trailing one are malformed names, while a well-formed path to a
    // missing parent is merely not found.
    const Case cases[] = {
        {L"Tuner\\Settings", driverKey, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {L"Tuner", driverKey, STATUS_SUCCESS, REG_CREATED_NEW_KEY},
        {L"Tuner\\Settings", driverKey, STATUS_SUCCESS, REG_CREATED_NEW_KEY},
        {L"TUNER\\settings", driverKey, STATUS_SUCCESS, REG_OPENED_EXISTING_KEY},
        {L"", driverKey, STATUS_SUCCESS, REG_OPENED_EXISTING_KEY},
        {L"\\Tuner", driverKey, STATUS_OBJECT_NAME_INVALID, 0},
        {L"Tuner\\\\Settings", driverKey, STATUS_OBJECT_NAME_INVALID, 0},
        {L"Tuner\\", driverKey, STATUS_OBJECT_NAME_INVALID, 0},
        {L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet", nullptr, STATUS_SUCCESS,
         REG_OPENED_EXISTING_KEY},
        {L"\\Registry\\Machine\\Nowhere\\Key", nullptr, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {L"\\Registry\\Nowhere", nullptr, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {L"Registry\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID, 0},
        {L"Tuner", reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE, 0},
    };
    for (const Case& c : cases) {
        // c is a reference into the array, so the subtraction gives the row's index.
        SCOPED_TRACE(testing::Message()
                     << std::wstring(c.path).size() << " chars, case " << (&c - cases));
        HANDLE key = nullptr;
        ULONG disposition = 0;
        EXPECT_EQ(Create(c.root, c.path, KEY_ALL_ACCESS, &key, &disposition), c.status);
        // There is a handle to close only when the call succeeded.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(disposition, c.disposition);
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
}

TEST_F(RegistryTest, HandleRightsDecideQueryAndSet) {
    HANDLE driverKey = OpenDriverKey();
    struct Case {
        ACCESS_MASK access;
        NTSTATUS set;
        NTSTATUS query;
    };
    // STANDARD_RIGHTS_READ alone gives neither right; reading values takes KEY_READ, and a handle
    // opened for writing cannot read back what it has just set.
    const Case cases[] = {
        {STANDARD_RIGHTS_READ, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {KEY_READ, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
        {KEY_WRITE, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {KEY_SET_VALUE, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {KEY_ALL_ACCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    // The value is stored beforehand through a handle with all rights, so a refused query below
    // can only come from the rights and not from a missing name.
    HANDLE seed = nullptr;
    ASSERT_EQ(Create(driverKey, L"Rights", KEY_ALL_ACCESS, &seed), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(seed, L"Value", 7), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(seed), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access);
        HANDLE key = nullptr;
        // The key exists by now, so this opens it again, and the new handle carries exactly the
        // rights of this row.
        ASSERT_EQ(Create(driverKey, L"Rights", c.access, &key), STATUS_SUCCESS);
        EXPECT_EQ(SetDword(key, L"Value", 7), c.set);
        std::vector<UCHAR> buffer(64);
        ULONG resultLength = 0;
        EXPECT_EQ(Query(key, L"Value", KeyValuePartialInformation, &buffer, &resultLength),
                  c.query);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
}

// Too small for the fixed part, room for the header only, and exact, for each class; the size
// needed is reported every time. An 8-byte value comes back whole.
TEST_F(RegistryTest, QueryReportsSizesAndFillsWhatFits) {
    HANDLE driverKey = OpenDriverKey();
    HANDLE key = nullptr;
    ASSERT_EQ(Create(driverKey, L"Sizes", KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    // Every byte differs, so a cut, shifted or swapped half would show in the comparison.
    const ULONGLONG eight = 0x1122334455667788ull;
    Name name(L"Brightness");
    ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, REG_QWORD, const_cast<ULONGLONG*>(&eight), 8),
              STATUS_SUCCESS);

    const ULONG nameBytes = 10 * sizeof(WCHAR);
    // fixed is the size of the record up to its variable part, full the size of the whole record
    // with name or data.
    struct Class {
        KEY_VALUE_INFORMATION_CLASS infoClass;
        ULONG fixed;
        ULONG full;
        ULONG dataOffset;  // 0: the record carries no data
    };
    const ULONG fullFixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    // Rounds the end of the name up to a multiple of four. With a 20-byte fixed part and a 20-byte
    // name, 43 & ~3 gives 40, so the whole record with its 8 data bytes takes 48.
    const ULONG fullOffset = (fullFixed + nameBytes + 3) & ~3u;
    const Class classes[] = {
        {KeyValueBasicInformation, offsetof(KEY_VALUE_BASIC_INFORMATION, Name),
         offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + nameBytes, 0},
        {KeyValueFullInformation, fullFixed, fullOffset + 8, fullOffset},
        {KeyValuePartialInformation, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data),
         offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 8,
         offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)},
    };
    for (const Class& c : classes) {
        // Five lengths around the two limits. For the partial class, with 12 fixed bytes and 20 in
        // full, they are 0, 11, 12, 19 and 20: below 12 is too small, 12 to 19 overflows, 20
        // succeeds.
        const struct {
            ULONG length;
            NTSTATUS status;
        } lengths[] = {{0, STATUS_BUFFER_TOO_SMALL},
                       {c.fixed - 1, STATUS_BUFFER_TOO_SMALL},
                       {c.fixed, STATUS_BUFFER_OVERFLOW},
                       {c.full - 1, STATUS_BUFFER_OVERFLOW},
                       {c.full, STATUS_SUCCESS}};
        for (const auto& l : lengths) {
            SCOPED_TRACE(testing::Message() << "class " << c.infoClass << " length " << l.length);
            // Guard bytes past the length catch a write beyond it.
            std::vector<UCHAR> buffer(l.length + 16, 0xEE);
            ULONG resultLength = 0;
            // Called directly because Query would pass the vector's whole size and so offer the
            // guard bytes as usable space.
            EXPECT_EQ(ZwQueryValueKey(key, name.get(), c.infoClass, buffer.data(), l.length,
                                      &resultLength),
                      l.status);
            // The size reported is that of the whole record even when nothing fitted, so a caller
            // can ask with length 0, allocate and ask again.
            EXPECT_EQ(resultLength, c.full);
            for (size_t i = l.length; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
            }
            if (l.status != STATUS_BUFFER_TOO_SMALL) {
                ULONG type = 0;
                // Type is the second ULONG in all three records, so offset 4 serves every class.
                std::memcpy(&type, buffer.data() + 4, 4);
                EXPECT_EQ(type, REG_QWORD);  // the header is filled even when the rest is not
            }
            if (l.status == STATUS_SUCCESS && c.dataOffset != 0) {
                ULONGLONG back = 0;
                // Copied out because the data is only 4-byte aligned: in the partial record it
                // starts at offset 12, which does not suit a direct 8-byte read.
                std::memcpy(&back, buffer.data() + c.dataOffset, 8);
                EXPECT_EQ(back, eight);
            }
        }
    }
    std::vector<UCHAR> buffer(64);
    ULONG resultLength = 0;
    EXPECT_EQ(Query(key, L"Missing", KeyValuePartialInformation, &buffer, &resultLength),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
}

TEST_F(RegistryTest, HandlesAreCountedAndClosedOnce) {
    HANDLE first = OpenDriverKey();
    HANDLE second = OpenDriverKey();
    // Opening the same key twice gives two separate handles, each counted and each needing its own
    // close.
    EXPECT_NE(first, second);
    EXPECT_EQ(registry::OpenHandleCount(), handlesBefore_ + 2);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(first), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x12345)), STATUS_INVALID_HANDLE);
    // A closed handle is refused both as the target of a value and as the root of a new key.
    EXPECT_EQ(SetDword(first, L"Value", 1), STATUS_INVALID_HANDLE);
    HANDLE child = nullptr;
    EXPECT_EQ(Create(first, L"Child", KEY_ALL_ACCESS, &child), STATUS_INVALID_HANDLE);
    // Only the one good close has lowered the count; the three refused closes and the refused
    // create left it alone.
    EXPECT_EQ(registry::OpenHandleCount(), handlesBefore_ + 1);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);

    DEVICE_OBJECT unbound{};
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&unbound, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
    // The device is bound, but only its driver key can be opened this way, not its device key.
    EXPECT_EQ(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
}

// The Nth call of a kind fails with the status given; the calls around it and the other kinds
// are untouched.
TEST_F(RegistryTest, FailsTheNthCallOfAKind) {
    HANDLE driverKey = OpenDriverKey(KEY_ALL_ACCESS);
    HANDLE seed = nullptr;
    ASSERT_EQ(Create(driverKey, L"Faults", KEY_ALL_ACCESS, &seed), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(seed, L"Value", 1), STATUS_SUCCESS);
    std::vector<HANDLE> opened;
    // Collects the handles of successful calls so that they can be closed at the end; a failed
    // call adds none.
    const auto keep = [&](NTSTATUS status, HANDLE* key) {
        if (status == STATUS_SUCCESS) {
            opened.push_back(*key);
        }
        return status;
    };
    struct Case {
        registry::Operation op;
        std::function<NTSTATUS()> call;
    };
    // Each entry makes exactly one call of its own kind, so the position of the failing call can
    // be counted below.
    const Case cases[] = {
        {registry::Operation::kOpenDeviceKey,
         [&] {
             HANDLE key = nullptr;
             return keep(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
                         &key);
         }},
        {registry::Operation::kCreateKey,
         [&] {
             HANDLE key = nullptr;
             return keep(Create(driverKey, L"Faults", KEY_READ, &key), &key);
         }},
        {registry::Operation::kQueryValue,
         [&] {
             std::vector<UCHAR> buffer(64);
             ULONG resultLength = 0;
             return Query(seed, L"Value", KeyValuePartialInformation, &buffer, &resultLength);
         }},
        {registry::Operation::kSetValue, [&] { return SetDword(seed, L"Value", 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        // Counting starts when the fault is armed: the creates and sets made earlier do not count.
        registry::FailNth(c.op, 2, STATUS_INSUFFICIENT_RESOURCES);
        // Calling the other kinds while the fault is armed shows that they neither trigger it nor
        // use up its count.
        for (const Case& other : cases) {
            if (other.op != c.op) {
                EXPECT_EQ(other.call(), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(c.call(), STATUS_SUCCESS);
        // The second call of the armed kind fails and the third succeeds again, so a fault fires
        // once and is then spent.
        EXPECT_EQ(c.call(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(c.call(), STATUS_SUCCESS);
    }
    // Armed for the very next set, then cleared, so the set that follows must succeed.
    registry::FailNth(registry::Operation::kSetValue, 1, STATUS_UNSUCCESSFUL);
    registry::ClearFaults();
    EXPECT_EQ(SetDword(seed, L"Value", 3), STATUS_SUCCESS);
    for (HANDLE key : opened) {
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
    EXPECT_EQ(ZwClose(seed), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
}

// Property requests and the streaming thread may use the registry at once.
TEST_F(RegistryTest, ConcurrentOpenSetQueryCloseStaysConsistent) {
    // Each thread has its own subkey and must read back exactly the number it has just written,
    // while both share the driver key and the handle bookkeeping. A failed ASSERT ends only the
    // worker it occurs in.
    const auto worker = [&](const wchar_t* subkey) {
        for (ULONG i = 0; i < 200; ++i) {
            HANDLE driverKey = OpenDriverKey();
            HANDLE key = nullptr;
            ASSERT_EQ(Create(driverKey, subkey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
            ASSERT_EQ(SetDword(key, L"Count", i), STATUS_SUCCESS);
            std::vector<UCHAR> buffer(64);
            ULONG resultLength = 0;
            ASSERT_EQ(Query(key, L"Count", KeyValuePartialInformation, &buffer, &resultLength),
                      STATUS_SUCCESS);
            // The counter stays below 200, so its lowest byte holds the whole value.
            ASSERT_EQ(buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)], static_cast<UCHAR>(i));
            ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
            ASSERT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
        }
    };
    std::thread a(worker, L"StreamSide");
    std::thread b(worker, L"PropertySide");
    // Both workers must finish before the final read, and before the fixture they use by reference
    // goes away.
    a.join();
    b.join();
    std::vector<UCHAR> data;
    ASSERT_TRUE(registry::ReadValue(driverKeyPath_ + "\\StreamSide", "Count", nullptr, &data));
    // The last round wrote 199, and the other thread's writes to its own subkey must not have
    // disturbed it.
    EXPECT_EQ(data[0], 199);
}

}  // namespace

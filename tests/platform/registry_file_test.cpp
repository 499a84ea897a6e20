/*
 * Checks a registry that is kept in a REGEDIT4 text file, using both its direct read and write
 * calls and the kernel-style handle calls a driver makes. A typical test loads a text, stores
 * values, then compares the file byte for byte or loads it again with UseFile and reads the values
 * back. The reload matters, because a read without it could be answered from memory and would say
 * nothing about the save. The registry is shared by the whole process, so the fixture gives each
 * test its own folder and detaches the registry from the file afterwards. Tests of concurrent use
 * fork, and the child reports through its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"

namespace {

namespace fs = std::filesystem;

// Lies below the same driver key that the fixture binds to its device, so a value stored through
// the handle calls under this subkey can be read here by its full path.
const std::string kSettingsKey = registry::DriverKeyPathForCamera("0000") + "\\OMNI7620Settings";

// Binary mode leaves line endings as they are, which the exact comparisons of CRLF files need. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream is a temporary, so it is flushed and closed by the end of
// the statement and the next call sees the complete file.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lays the value out least significant byte first, the way registry data holds it: 42 becomes 2A
// 00 00 00.
std::vector<UCHAR> Dword(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
            static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
}

// Widens each character by a zero high byte, so it is right for ASCII only. The two closing zeros
// are the terminator that string values carry, so an empty string still gives two bytes.
std::vector<UCHAR> Utf16(const std::string& ascii) {
    std::vector<UCHAR> out;
    for (char c : ascii) {
        out.push_back(static_cast<UCHAR>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

class RegistryFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folders.
        folder_ = fs::temp_directory_path() /
                  ("pccam-registry-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left. Nothing is created
        // here, so a test starts without a file or its parent folder unless it makes them.
        fs::remove_all(folder_);
        path_ = (folder_ / "pccam" / "registry.reg").string();
        // Lets IoOpenDeviceRegistryKey find the driver key of camera 0000 from the address of
        // device_.
        registry::BindDeviceKey(&device_, registry::DriverKeyPathForCamera("0000"));
    }
    void TearDown() override {
        // The switch outlives a test, so it is turned off here even when a test ended early; left
        // on, it would stop the saves of later tests.
        registry::StopSavesBeforeRename(false);
        // Detaches the registry from the file before the folder is deleted.
        registry::UseMemoryOnly();
        registry::UnbindDeviceKey(&device_);
        fs::remove_all(folder_);
    }

    // Puts the text in place and then makes the registry load it. A failed ASSERT leaves this
    // helper but not the test that called it.
    void Load(const std::string& text) {
        fs::create_directories(fs::path(path_).parent_path());
        WriteFile(path_, text);
        std::string error;
        ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    }

    // The driver's way of storing one value: driver key, subkey, set, close both.
    NTSTATUS StoreThroughDriverKey(const wchar_t* subkey, const wchar_t* name, ULONG value) {
        // The status returned tells whether the value was stored, not whether it reached the file:
        // with a save that fails, this still returns STATUS_SUCCESS.
        HANDLE driverKey = nullptr;
        NTSTATUS status = IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER,
                                                  STANDARD_RIGHTS_READ, &driverKey);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        UNICODE_STRING keyName;
        RtlInitUnicodeString(&keyName, subkey);
        OBJECT_ATTRIBUTES attributes;
        // The driver key as root makes the subkey name relative to it.
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, driverKey, nullptr);
        HANDLE key = nullptr;
        // Creates the subkey when it is missing and opens it otherwise, so the same helper serves
        // existing and new sections.
        status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
        if (status == STATUS_SUCCESS) {
            UNICODE_STRING valueName;
            RtlInitUnicodeString(&valueName, name);
            status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
            // Closing the handle that set the value is what lets the save happen, so the file is
            // up to date when this helper returns.
            ZwClose(key);
        }
        // Closed on both paths, since it was opened before the subkey could fail.
        ZwClose(driverKey);
        return status;
    }

    fs::path folder_;
    std::string path_;
    DEVICE_OBJECT device_{};
};

// As the Windows registry editor exports it: CRLF, comments, names in any case, a long binary
// value wrapped onto continuation lines, a type this program has no name for.
const std::string kExported =
    "REGEDIT4\r\n"
    "\r\n"
    "; settings kept by hand\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other Program]\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Other \\\"quoted\\\"\"\r\n"
    "@=\"default\"\r\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\r\n"
    "  19,1a,1b\r\n"
    "\"Odd\"=hex(5):01,02,03,04\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000\\OMNI7620Settings]\r\n"
    "\"BRIGHTNESS\"=dword:0000002A\r\n"
    "\"contrast\"=dword:00000010\r\n"
    "; end of the camera's values\r\n"
    "\r\n";

TEST_F(RegistryFileTest, ReadsAnEditorExport) {
    Load(kExported);
    // The 28 bytes 00 to 1b lie across the wrap in the text: 25 on the first line and 3 on the
    // continuation, so a lost or doubled byte at the join would show.
    std::vector<UCHAR> blob(28);
    for (size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<UCHAR>(i);
    }
    // Spelled in another case than in the file, as are several value names below, because lookups
    // must ignore case.
    const std::string other = "HKEY_LOCAL_MACHINE\\SOFTWARE\\other program";
    // An empty name stands for the default value, written as @ in the file. Type 5 must come back
    // with its number and its raw bytes, and dword:0000002A is 42.
    const struct {
        std::string key;
        std::string name;
        ULONG type;
        std::vector<UCHAR> data;
    } cases[] = {
        {other, "PATH", REG_SZ, Utf16("C:\\Program Files\\Other \"quoted\"")},
        {other, "", REG_SZ, Utf16("default")},
        {other, "blob", REG_BINARY, blob},
        {other, "Odd", 5, {1, 2, 3, 4}},
        {kSettingsKey, "Brightness", REG_DWORD, Dword(42)},
        {kSettingsKey, "CONTRAST", REG_DWORD, Dword(16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG type = 0;
        std::vector<UCHAR> data;
        ASSERT_TRUE(registry::ReadValue(c.key, c.name, &type, &data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
}

// Only what changed is touched: a changed value's line in place, a new value at the end of its
// section, a new key at the end of the file, all in the file's own line endings.
TEST_F(RegistryFileTest, ChangesPatchTheFileAndKeepEverythingElse) {
    Load(kExported);
    // The lower-case subkey must find the existing section; otherwise a second section would
    // appear and the comparison below would fail.
    ASSERT_EQ(StoreThroughDriverKey(L"omni7620settings", L"Brightness", 0x33), STATUS_SUCCESS);
    std::string expected = kExported;
    const std::string old = "\"BRIGHTNESS\"=dword:0000002A";
    // The digits change while the name keeps the spelling it has in the file, not the one used by
    // the caller.
    expected.replace(expected.find(old), old.size(), "\"BRIGHTNESS\"=dword:00000033");
    // Compares the whole text, so a lost comment or a changed line ending anywhere fails the test.
    EXPECT_EQ(ReadFile(path_), expected);

    ASSERT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Hue", 0xFFFFFFFF), STATUS_SUCCESS);
    ASSERT_EQ(StoreThroughDriverKey(L"TunerSettings", L"TCode01", 11), STATUS_SUCCESS);
    const std::string contrast = "\"contrast\"=dword:00000010\r\n";
    // The new line belongs after the last value and before the comment that closes the section.
    // New numbers are written as eight lower-case digits, while the older line keeps its own
    // style.
    expected.insert(expected.find(contrast) + contrast.size(), "\"Hue\"=dword:ffffffff\r\n");
    // A new section ends with a blank line, so the next one appended stays separated from it.
    expected += "[" + registry::DriverKeyPathForCamera("0000") +
                "\\TunerSettings]\r\n\"TCode01\"=dword:0000000b\r\n\r\n";
    EXPECT_EQ(ReadFile(path_), expected);
}

// Values of every form survive a save and a fresh load; long data wraps as the editor wraps it.
TEST_F(RegistryFileTest, ValuesOfEachFormRoundTrip) {
    std::string error;
    // A file that does not exist yet is accepted and counts as an empty registry.
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    std::vector<UCHAR> long_(100);
    for (size_t i = 0; i < long_.size(); ++i) {
        // The product is cut to a byte, so the pattern wraps: index 36 gives 252 and index 37
        // gives 259 - 256 = 3.
        long_[i] = static_cast<UCHAR>(i * 7);
    }
    const struct {
        std::string name;
        ULONG type;
        std::vector<UCHAR> data;
        // A text ending in a newline pins the complete line; one without it is only the beginning.
        // A string containing a line break cannot be quoted and is written as hex(1), and a
        // REG_DWORD of two bytes does not fit the dword form and becomes hex(4).
        std::string line;  // the start of its line in the file
    } cases[] = {
        {"Exposure", REG_DWORD, Dword(0xFFFFFFFF), "\"Exposure\"=dword:ffffffff\n"},
        {"Quoted \"name\"", REG_SZ, Utf16("a\\b \"c\""),
         "\"Quoted \\\"name\\\"\"=\"a\\\\b \\\"c\\\"\"\n"},
        {"", REG_SZ, Utf16(""), "@=\"\"\n"},
        {"Lines", REG_SZ, Utf16("two\nlines"), "\"Lines\"=hex(1):74,00,77,00"},
        {"Long", REG_BINARY, long_, "\"Long\"=hex:00,07,0e,"},
        {"Eight",
         REG_QWORD,
         {1, 2, 3, 4, 5, 6, 7, 8},
         "\"Eight\"=hex(b):01,02,03,04,05,06,07,08\n"},
        {"Short", REG_DWORD, {1, 2}, "\"Short\"=hex(4):01,02\n"},
        {"Empty", REG_BINARY, {}, "\"Empty\"=hex:\n"},
    };
    for (const auto& c : cases) {
        // Writes without a handle, so no close triggers a save and Flush is called explicitly
        // below.
        registry::WriteValue(kSettingsKey, c.name, c.type, c.data);
    }
    ASSERT_TRUE(registry::Flush(&error)) << error;
    const std::string text = ReadFile(path_);
    // Searching backwards from position 0 can match only there, which makes this a test for how
    // the text starts. A new file uses plain LF.
    EXPECT_EQ(text.rfind("REGEDIT4\n\n[", 0), 0u);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Section headers are exempt because the key path alone is longer than 80 characters. For
        // an empty line, line[0] is the terminating zero, so the access is valid.
        if (line[0] != '[') {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    // Loads the file again so that the reads below depend on what was saved.
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        ULONG type = 0;
        std::vector<UCHAR> data;
        ASSERT_TRUE(registry::ReadValue(kSettingsKey, c.name, &type, &data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
}

// The numbers in the text's comments are the line numbers the reports must carry. A bad line costs
// that line alone, and the load as a whole still succeeds.
TEST_F(RegistryFileTest, MalformedLinesAreReportedAndSkipped) {
    const std::string text =
        "REGEDIT4\n"
        "\n"
        "[" +
        kSettingsKey +
        "]\n"
        "\"Brightness\"=dword:00000001\n"
        "\"NoData\"\n"                  // 5
        "\"Bad\"=dword:xyz\n"           // 6
        "\"Wide\"=dword:123456789\n"    // 7
        "\"Bytes\"=hex:01,zz\n"         // 8
        "\"Open\"=\"no end\n"           // 9
        "\"Name without end=dword:1\n"  // 10
        "\"Type\"=hex(q):01\n"          // 11
        "stray text\n"                  // 12
        "\"Contrast\"=dword:00000002\n"
        "[HKEY_NOWHERE\\Key]\n"  // 14
        "\"Skipped\"=dword:00000003\n"
        "[" +
        kSettingsKey +
        "\n"  // 16
        "\"Saturation\"=dword:00000004\n";
    // Capturing starts before the load, because the reports are written while the file is parsed.
    testing::internal::CaptureStderr();
    Load(text);
    const std::string reported = testing::internal::GetCapturedStderr();
    for (int line : {5, 6, 7, 8, 9, 10, 11, 12, 14, 16}) {
        EXPECT_NE(reported.find(path_ + ":" + std::to_string(line) + ": "), std::string::npos)
            << "line " << line << " in:\n"
            << reported;
    }
    EXPECT_EQ(reported.find(path_ + ":15:"), std::string::npos)
        << "values of a bad key are skipped silently";
    std::vector<UCHAR> data;
    EXPECT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, &data));
    EXPECT_TRUE(registry::ReadValue(kSettingsKey, "Contrast", nullptr, &data));
    // The buffer holds Contrast, the last value read, which shows that parsing went on after the
    // bad lines between it and Brightness.
    EXPECT_EQ(data, Dword(2));
    EXPECT_FALSE(registry::ReadValue(kSettingsKey, "Bad", nullptr, &data));
    EXPECT_FALSE(registry::ReadValue("HKEY_NOWHERE\\Key", "Skipped", nullptr, &data));
    EXPECT_FALSE(registry::ReadValue(kSettingsKey, "Saturation", nullptr, &data));
}

// [-KEY] and "NAME"=- remove what came before them; a file cut off mid-value loads what it has,
// and a backslash left dangling at its end does not swallow what a save appends.
TEST_F(RegistryFileTest, DeletionsAndTruncationLoadAsTheEditorWould) {
    testing::internal::CaptureStderr();
    Load("REGEDIT4\r\n\r\n[" + kSettingsKey + "\\Old]\r\n\"A\"=dword:1\r\n[-" + kSettingsKey +
         "\\Old]\r\n[" + kSettingsKey +
         "]\r\n\"Gone\"=dword:1\r\n\"Gone\"=-\r\n\"Cut\"=hex:01,0\r\n\"Dangling\"=hex:02,\\\r\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(path_ + ":10: "), std::string::npos);
    std::vector<UCHAR> data;
    EXPECT_FALSE(registry::ReadValue(kSettingsKey + "\\Old", "A", nullptr, &data));
    EXPECT_FALSE(registry::ReadValue(kSettingsKey, "Gone", nullptr, &data));
    EXPECT_FALSE(registry::ReadValue(kSettingsKey, "Dangling", nullptr, &data));
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Cut", nullptr, &data));
    // The cut-off text 01,0 gives two bytes, as a single digit still counts as one.
    EXPECT_EQ(data, (std::vector<UCHAR>{1, 0}));

    // Stored again after its key was deleted in the file, a value lands where it loads back.
    registry::WriteValue(kSettingsKey + "\\Old", "B", REG_DWORD, Dword(5));
    std::string error;
    ASSERT_TRUE(registry::Flush(&error)) << error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    // Discards what the reload prints, since the file still contains the damaged line.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(registry::ReadValue(kSettingsKey + "\\Old", "B", nullptr, &data));
    EXPECT_EQ(data, Dword(5));
    EXPECT_FALSE(registry::ReadValue(kSettingsKey + "\\Old", "A", nullptr, &data));
    // The line saved after the dangling backslash must not be taken as its continuation, which
    // would give this value data.
    EXPECT_FALSE(registry::ReadValue(kSettingsKey, "Dangling", nullptr, &data));
}

// A file that cannot be read loads as nothing and is never replaced by a save.
TEST_F(RegistryFileTest, UnreadableFilesAreLeftAsTheyAre) {
    // The lengths are passed explicitly because the texts contain zero bytes that would end a
    // plain C string. The first literal is split so that the E of ELF is not read as another hex
    // digit. The huge text has a valid header, so its size is the reason for the refusal: the
    // filler alone is 16 MiB plus one byte.
    const struct {
        const char* what;
        std::string text;
        std::string reason;
    } cases[] = {
        {"binary",
         std::string("\x7f"
                     "ELF\0\0\x01\xff\n\n\x00\x00",
                     12),
         "not a REGEDIT4 file"},
        {"unicode export", std::string("\xff\xfeW\0i\0n\0", 8), "not a REGEDIT4 file"},
        {"huge", "REGEDIT4\n\n" + std::string((16u << 20) + 1, ';'), "larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(fs::path(path_).parent_path());
        WriteFile(path_, c.text);
        std::string error;
        EXPECT_FALSE(registry::UseFile(path_, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;

        // Changes a value so that the Flush below has something to save and must refuse because of
        // the file.
        registry::WriteValue(kSettingsKey, "Brightness", REG_DWORD, Dword(1));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(registry::Flush(&error));
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find("cannot save settings to " + path_ + ": "), std::string::npos);
        // Compares inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(ReadFile(path_) == c.text) << "the file was changed";
        // The refused save does not take the value away from memory.
        EXPECT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, nullptr));
    }
}

// Values stay in memory when a save fails, the failure is said once, and the next save that
// can write brings them all to the file.
TEST_F(RegistryFileTest, FailedSavesKeepTheValuesAndAreReportedOnce) {
    std::string error;
    fs::create_directories(folder_);
    // A plain file in the folder's place makes the save fail whatever permissions the user running
    // the test has.
    WriteFile((folder_ / "pccam").string(), "a file where the folder should be");
    ASSERT_TRUE(registry::UseFile(path_, &error));
    testing::internal::CaptureStderr();
    EXPECT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Brightness", 5), STATUS_SUCCESS);
    EXPECT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Contrast", 6), STATUS_SUCCESS);
    const std::string reported = testing::internal::GetCapturedStderr();
    const std::string message = "cannot save settings to " + path_ + ": ";
    EXPECT_NE(reported.find(message), std::string::npos) << reported;
    // Searches again from one character past the first match; two failed saves must leave no
    // second message.
    EXPECT_EQ(reported.find(message, reported.find(message) + 1), std::string::npos) << reported;
    std::vector<UCHAR> data;
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, &data));
    EXPECT_EQ(data, Dword(5));

    // Clears the obstacle, and the Flush that follows must create the folder itself.
    fs::remove(folder_ / "pccam");
    ASSERT_TRUE(registry::Flush(&error)) << error;
    // The created folder is open to its owner alone, with no rights for group or others.
    EXPECT_EQ(fs::status(folder_ / "pccam").permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Contrast", nullptr, &data));
    // Contrast was stored while saving was impossible, so finding it after a reload shows that the
    // later save included it.
    EXPECT_EQ(data, Dword(6));
}

// A save happens when the last handle that set something closes, not at each set.
TEST_F(RegistryFileTest, SavesWhenTheLastWriterCloses) {
    std::string error;
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    HANDLE driverKey = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Brightness");
    ULONG value = 9;
    // The values are set on the driver key itself here, without a subkey, so the handles being
    // closed are the ones that wrote.
    ASSERT_EQ(ZwSetValueKey(driverKey, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
    HANDLE second = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &second),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(second, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
    // This handle sets nothing and stays open past the save, which shows that readers do not hold
    // a save back.
    HANDLE reader = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&device_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &reader),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
    // One writer is closed but the other is still open, so there must be no file yet.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_NE(ReadFile(path_).find("\"Brightness\"=dword:00000009"), std::string::npos);
    EXPECT_EQ(ZwClose(reader), STATUS_SUCCESS);
}

// A crash after the temporary file is written and before the rename leaves the old file whole.
TEST_F(RegistryFileTest, SaveStoppedBeforeTheRenameLeavesTheOldFile) {
    Load(kExported);
    // From here on a save writes its temporary file and then stops, in place of a real crash.
    registry::StopSavesBeforeRename(true);
    testing::internal::CaptureStderr();
    // The caller still gets success, since the value was stored in memory.
    EXPECT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Brightness", 0x77), STATUS_SUCCESS);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(path_), kExported);
    // The process id is part of the temporary name, and the save ran in this same process, so the
    // name can be worked out here.
    const std::string temporary = path_ + ".tmp-" + std::to_string(::getpid());
    ASSERT_TRUE(fs::exists(temporary));
    // The new value is already in the temporary file, so the save did get as far as the step
    // before the rename.
    EXPECT_NE(ReadFile(temporary).find("dword:00000077"), std::string::npos);

    std::string error;
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    std::vector<UCHAR> data;
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, &data));
    // The reload brings back 0x2A, or 42, from the old file and takes nothing from the leftover
    // temporary.
    EXPECT_EQ(data, Dword(42));
}

// Two processes saving different values at the same time: each save merges into what the other
// saved, so neither loses anything.
TEST_F(RegistryFileTest, TwoProcessesSavingAtOnceBothKeepTheirValues) {
    constexpr int kValuesEach = 25;
    std::string error;
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        // The child inherits the loaded registry and the device binding, so it can store values at
        // once.
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            int failures = 0;
            for (int i = 0; i < kValuesEach; ++i) {
                const std::wstring name = L"P" + std::to_wstring(child) + L"_" + std::to_wstring(i);
                // Counts failed stores. There are 25 at most, which fits in the eight bits of an
                // exit status.
                failures +=
                    StoreThroughDriverKey(child == 0 ? L"OMNI7620Settings" : L"TunerSettings",
                                          name.c_str(), static_cast<ULONG>(i)) != STATUS_SUCCESS;
            }
            // Ends the child without returning into the test framework, which would otherwise run
            // TearDown and delete the folder the other process is using.
            std::_Exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        // Waits for both children before the file is read, so no save is still under way.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The parent's memory dates from before the fork and holds none of these values; they can come
    // only from the file.
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    const std::string keys[] = {kSettingsKey,
                                registry::DriverKeyPathForCamera("0000") + "\\TunerSettings"};
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kValuesEach; ++i) {
            std::vector<UCHAR> data;
            const std::string name = "P" + std::to_string(child) + "_" + std::to_string(i);
            // Each child used its own section, and its names carry its number, so a missing value
            // shows whose save was lost.
            ASSERT_TRUE(registry::ReadValue(keys[child], name, nullptr, &data)) << name;
            EXPECT_EQ(data, Dword(i));
        }
    }
}

// The driver writes every setting when a stream stops, most of them as it loaded them. Those
// must not be saved over what another process saved in the meantime.
TEST_F(RegistryFileTest, ValuesWrittenUnchangedLeaveAnotherProcessesNewerSave) {
    Load("REGEDIT4\n\n[" + kSettingsKey +
         "]\n\"Brightness\"=dword:00000080\n\"Contrast\"=dword:00000004\n");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        std::string error;
        const bool saved =
            registry::UseFile(path_, &error) &&
            StoreThroughDriverKey(L"OMNI7620Settings", L"Contrast", 2) == STATUS_SUCCESS;
        std::_Exit(saved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // 150 differs from the loaded 128, so this value does have to be saved.
    EXPECT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Brightness", 150), STATUS_SUCCESS);
    // 4 is what this process loaded, so it is no change, and the save must leave the 2 in the file
    // alone.
    EXPECT_EQ(StoreThroughDriverKey(L"OMNI7620Settings", L"Contrast", 4), STATUS_SUCCESS);
    std::string error;
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    std::vector<UCHAR> brightness, contrast;
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, &brightness));
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Contrast", nullptr, &contrast));
    EXPECT_EQ(brightness, Dword(150));
    EXPECT_EQ(contrast, Dword(2)) << "the other process's save was undone";
}

// Two processes that loaded the file before either met a new camera: each camera gets its own
// number, taken under the file's lock from what the file holds by then, and kept there.
TEST_F(RegistryFileTest, CamerasMetByTwoProcessesGetTheirOwnNumbers) {
    Load("REGEDIT4\n");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        std::string error;
        // The file holds no cameras yet, so the first number given is 1.
        const bool numbered = registry::UseFile(path_, &error) &&
                              registry::CameraNumberForDevice("VID_1209&PID_0001\\1-2") == 1;
        std::_Exit(numbered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // This process loaded the file before the other numbered its camera.
    EXPECT_EQ(registry::CameraNumberForDevice("VID_1209&PID_0001\\1-3"), 2u);
    // Asking again, even for the camera the other process met, returns the number already given
    // and uses up no new one.
    EXPECT_EQ(registry::CameraNumberForDevice("VID_1209&PID_0001\\1-2"), 1u);
    EXPECT_EQ(registry::CameraNumberForDevice("VID_1209&PID_0001\\1-3"), 2u);
    std::string error;
    ASSERT_TRUE(registry::UseFile(path_, &error)) << error;
    // After a reload 1 and 2 are still taken, so a third device gets 3.
    EXPECT_EQ(registry::CameraNumberForDevice("VID_1209&PID_0001\\1-4"), 3u);
}

// A camera's stored settings as text, and that text set again in another registry: the same
// values (a recording carries them so).
TEST_F(RegistryFileTest, ACamerasSettingsExportAndImportWhole) {
    // The second section belongs to another camera and is there to show that the export stays
    // within the key asked for.
    Load("REGEDIT4\n\n[" + kSettingsKey +
         "]\n\"Brightness\"=dword:00000080\n\"Name\"=\"hei\"\n\"Bytes\"=hex:01,02,03\n\n[" +
         registry::DriverKeyPathForCamera("0001") + "]\n\"Other\"=dword:00000001\n");
    const std::string text = registry::ExportKeyText(registry::DriverKeyPathForCamera("0000"));
    EXPECT_EQ(text.find("Other"), std::string::npos) << text;
    // A key with nothing stored gives an empty text, not a lone header.
    EXPECT_EQ(registry::ExportKeyText(registry::DriverKeyPathForCamera("0002")), "");
    // Detaches the registry from the file, so the text is imported into a registry kept in memory.
    registry::UseMemoryOnly();
    std::string error;
    ASSERT_TRUE(registry::ImportText(text, &error)) << error;
    for (const char* name : {"Brightness", "Name", "Bytes"}) {
        EXPECT_TRUE(registry::ReadValue(kSettingsKey, name, nullptr, nullptr)) << name;
    }
    std::vector<UCHAR> brightness;
    ASSERT_TRUE(registry::ReadValue(kSettingsKey, "Brightness", nullptr, &brightness));
    EXPECT_EQ(brightness, Dword(0x80));
    // Exporting again gives the identical text, which also covers the types and data of the two
    // values that were only checked for presence.
    EXPECT_EQ(registry::ExportKeyText(registry::DriverKeyPathForCamera("0000")), text);
    EXPECT_FALSE(registry::ImportText("not a settings file", &error));
}

// Needs no fixture, because it works out a path and touches no file. The variables are read before
// the first change and put back at the end, since later tests run in the same process.
TEST(RegistryFilePath, FollowsTheEnvironment) {
    // Copies the text, as a later setenv may invalidate the pointer from getenv. The optional
    // keeps an unset variable apart from an empty one, so each can be restored as it was.
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> explicitPath = saved("PCCAM_REGISTRY");
    const std::optional<std::string> config = saved("XDG_CONFIG_HOME");
    const std::optional<std::string> home = saved("HOME");
    // A null value removes the variable; setting it to an empty string would be a different case.
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    // The explicit path wins over the configuration folder, and that wins over HOME. The third row
    // shows that an empty explicit path counts as not set.
    const struct {
        const char* explicitPath;
        const char* config;
        std::string expected;
    } cases[] = {
        {"/x/mine.reg", "/cfg", "/x/mine.reg"},
        {nullptr, "/cfg", "/cfg/pccam/registry.reg"},
        {"", "/cfg", "/cfg/pccam/registry.reg"},
        {nullptr, nullptr, "/home/someone/.config/pccam/registry.reg"},
    };
    ::setenv("HOME", "/home/someone", 1);
    for (const auto& c : cases) {
        set("PCCAM_REGISTRY", c.explicitPath);
        set("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(registry::DefaultFilePath(), c.expected);
    }
    set("PCCAM_REGISTRY", explicitPath ? explicitPath->c_str() : nullptr);
    set("XDG_CONFIG_HOME", config ? config->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}

// A program the settings' user starts while it holds the file's lock (a V4L2 program's children,
// say) must not inherit the lock: every descriptor the lock left open closes on exec.
TEST_F(RegistryFileTest, TheHeldLockIsNotInheritedByAProgramStarted) {
    std::string error;
    ASSERT_TRUE(registry::UseFileExclusively(path_, 1000, &error)) << error;
    // The lock is taken on a file of its own beside the settings, so the descriptors to look for
    // are those that lead to this name.
    const std::string lock = path_ + ".lock";
    int held = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // Some descriptors cannot be resolved as links, and the iterator's own is among those
        // listed. With the error code a failed read gives an empty path that does not match, where
        // the other overload would throw.
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == fs::path(lock)) {
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
            ++held;
        }
    }
    // Without this the test would pass even if the loop had found no descriptor for the lock.
    EXPECT_GT(held, 0);
    // Gives the lock back before TearDown switches the registry to memory and removes the folder.
    registry::ReleaseFile();
}

}  // namespace

// A process killed outright while it saves the settings file: whatever moment the kill lands, the
// file holds one whole save, either the one before or a newer one, never a mix or a torn tail. A
// process stopped while it holds the file's lock delays another's save only for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/registry.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\pccam kill test";
const std::string kOther = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other Program";
constexpr size_t kBlobBytes = 16 * 1024;  // long enough that a kill often lands mid-write
// The suite's count; PCCAM_SAVE_KILLS=N runs N (a thousand take about a minute).
int Kills() {
    const char* count = std::getenv("PCCAM_SAVE_KILLS");
    return count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 60;
}

std::vector<UCHAR> Dword(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
            static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
}

ULONG DwordOf(const std::vector<UCHAR>& data) {
    return data.size() != 4
               ? 0xFFFFFFFF
               : ULONG(data[0]) | ULONG(data[1]) << 8 | ULONG(data[2]) << 16 | ULONG(data[3]) << 24;
}

// Saves forever, each save a new counter with a check copy and a blob of the counter's byte.
// Says on `ready` when the file is loaded and the saving begins, and again after every save.
[[noreturn]] void SaveForever(const std::string& path, int ready) {
    std::string error;
    if (!registry::UseFile(path, &error)) {
        std::_Exit(2);
    }
    const char go = 1;
    if (::write(ready, &go, 1) != 1) {
        std::_Exit(4);
    }
    std::vector<UCHAR> data;
    ULONG counter = registry::ReadValue(kKey, "Counter", nullptr, &data) ? DwordOf(data) : 0;
    for (;;) {
        ++counter;
        registry::WriteValue(kKey, "Counter", REG_DWORD, Dword(counter));
        registry::WriteValue(kKey, "Blob", REG_BINARY,
                             std::vector<UCHAR>(kBlobBytes, static_cast<UCHAR>(counter)));
        registry::WriteValue(kKey, "Check", REG_DWORD, Dword(counter));
        if (!registry::Flush(&error)) {
            std::_Exit(3);
        }
        (void)!::write(ready, &go, 1);  // one byte per finished save
    }
}

TEST(RegistrySaveKill, TheFileIsAlwaysOneWholeSave) {
    const fs::path folder =
        fs::temp_directory_path() / ("pccam-registry-kill-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = (folder / "registry.reg").string();
    std::string error;
    { std::ofstream(path) << "REGEDIT4\n\n"; }
    ASSERT_TRUE(registry::UseFile(path, &error)) << error;
    registry::WriteValue(kOther, "Path", REG_SZ, {'x', 0, 0, 0});
    registry::WriteValue(kKey, "Counter", REG_DWORD, Dword(0));
    registry::WriteValue(kKey, "Check", REG_DWORD, Dword(0));
    registry::WriteValue(kKey, "Blob", REG_BINARY, std::vector<UCHAR>(kBlobBytes, 0));
    ASSERT_TRUE(registry::Flush(&error)) << error;
    registry::UseMemoryOnly();

    const int kills = Kills();
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delayUs(0, 50000);
    ULONG last = 0;
    int advanced = 0;
    for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SaveForever(path, ready[1]);
        }
        ::close(ready[1]);
        char go = 0;
        bool started = ::read(ready[0], &go, 1) == 1;
        // Every other kill waits for one finished save first, so that those kills must find a
        // newer file however slow the machine; the others may land in the first save.
        const bool afterASave = kill % 2 == 1;
        if (afterASave) {
            started = started && ::read(ready[0], &go, 1) == 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started && WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

        SCOPED_TRACE(::testing::Message() << "kill " << kill);
        testing::internal::CaptureStderr();
        const bool loaded = registry::UseFile(path, &error);
        const std::string reported = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(reported, "") << "the file has damaged lines";
        std::vector<UCHAR> counter, check, blob, other;
        ASSERT_TRUE(registry::ReadValue(kKey, "Counter", nullptr, &counter));
        ASSERT_TRUE(registry::ReadValue(kKey, "Check", nullptr, &check));
        ASSERT_TRUE(registry::ReadValue(kKey, "Blob", nullptr, &blob));
        EXPECT_TRUE(registry::ReadValue(kOther, "Path", nullptr, &other));
        const ULONG value = DwordOf(counter);
        EXPECT_EQ(DwordOf(check), value) << "values of two saves mixed";
        EXPECT_EQ(blob, std::vector<UCHAR>(kBlobBytes, static_cast<UCHAR>(value)));
        EXPECT_GE(value, last) << "an older save came back";
        if (afterASave) {
            EXPECT_GT(value, last) << "a finished save is not in the file";
        }
        advanced += value > last;
        last = value;
        registry::UseMemoryOnly();
    }
    // At least the kills that waited for a save saw a new file.
    EXPECT_GE(advanced, kills / 2);
    fs::remove_all(folder);
}

// A process stopped (Ctrl-Z) in the middle of its save keeps the lock. Another process's save
// gives up within its deadline and reports it, its changes still pending; once the lock is free
// the next save writes them, and removes the temporary file a killed save left behind.
TEST(RegistrySaveKill, AStoppedHolderOfTheLockFailsASaveWithinItsDeadline) {
    const fs::path folder =
        fs::temp_directory_path() / ("pccam-registry-stop-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = (folder / "registry.reg").string();
    const std::string leftover = path + ".tmp-999999999";
    { std::ofstream(leftover) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\torn"; }

    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            std::_Exit(2);
        }
        ::raise(SIGSTOP);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    std::string error;
    ASSERT_TRUE(registry::UseFile(path, &error)) << error;
    registry::WriteValue(kKey, "Counter", REG_DWORD, Dword(7));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(registry::Flush(&error));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the save waited for the stopped process";
    EXPECT_NE(error.find("held"), std::string::npos) << error;

    ::kill(holder, SIGCONT);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(registry::Flush(&error)) << error;
    EXPECT_FALSE(fs::exists(leftover));
    registry::UseMemoryOnly();
    ASSERT_TRUE(registry::UseFile(path, &error)) << error;
    std::vector<UCHAR> counter;
    ASSERT_TRUE(registry::ReadValue(kKey, "Counter", nullptr, &counter));
    EXPECT_EQ(DwordOf(counter), 7u);
    registry::UseMemoryOnly();
    fs::remove_all(folder);
}

}  // namespace

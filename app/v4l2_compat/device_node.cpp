#include "app/v4l2_compat/device_node.h"

#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace device_node {
namespace {

constexpr const char* kOwnPath = "/dev/video-pccam0";
constexpr const char* kFallbackPath = "/dev/video0";

struct Table {
    std::mutex mutex;
    std::map<int, std::shared_ptr<v4l2_compat::OpenFile>> files;
    std::atomic<size_t> size{0};
};

Table& Files() {
    static Table* table = new Table;  // left for the process's end: late closes still find it
    return *table;
}

}  // namespace

bool IsDevicePath(const char* path, int (*realStat)(const char*, struct stat*)) {
    if (path == nullptr) {
        return false;
    }
    if (std::strcmp(path, kOwnPath) == 0) {
        return true;
    }
    if (std::strcmp(path, kFallbackPath) == 0) {
        // Asked once: a node that appears later is left to the system.
        static const bool noNode = [realStat] {
            struct stat st {};
            return realStat(kFallbackPath, &st) != 0;
        }();
        return noNode;
    }
    return false;
}

bool IsUeventPath(const char* path) {
    static const std::string uevent =
        "/sys/dev/char/" + std::to_string(kMajor) + ":" + std::to_string(kMinor) + "/uevent";
    return path != nullptr && uevent == path;
}

std::string UeventText() {
    return "MAJOR=" + std::to_string(kMajor) + "\nMINOR=" + std::to_string(kMinor) +
           "\nDEVNAME=video" + std::to_string(kMinor) + "\n";
}

void FillStat(struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kMajor, kMinor);
    st->st_dev = makedev(0, 5);
    st->st_ino = 0x7063616d;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = 4096;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    st->st_atim = st->st_mtim = st->st_ctim = now;
}

v4l2_compat::V4l2Device& Device() {
    static v4l2_compat::V4l2Device* device = [] {
        v4l2_compat::V4l2Device::Choice choice;
        if (const char* named = std::getenv("PCCAM_V4L2_DEVICE"); named != nullptr && *named) {
            choice.device = named;
        }
        const char* realtime = std::getenv("PCCAM_V4L2_REALTIME");
        choice.realtime = realtime != nullptr && std::strcmp(realtime, "1") == 0;
        if (const char* record = std::getenv("PCCAM_V4L2_RECORD_USB"); record != nullptr) {
            choice.recordUsb = record;
        }
        // Never destroyed: the stream is stopped at exit, before the driver's own statics go.
        auto* made = new v4l2_compat::V4l2Device(choice);
        std::atexit([] { Device().Shutdown(); });
        return made;
    }();
    return *device;
}

std::shared_ptr<v4l2_compat::OpenFile> Find(int fd) {
    Table& table = Files();
    if (table.size.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(fd);
    return found != table.files.end() ? found->second : nullptr;
}

bool Any() {
    return Files().size.load(std::memory_order_acquire) != 0;
}

void Add(int fd, std::shared_ptr<v4l2_compat::OpenFile> file) {
    Table& table = Files();
    std::lock_guard lock(table.mutex);
    ++file->descriptors;
    table.files[fd] = std::move(file);
    table.size.store(table.files.size(), std::memory_order_release);
}

std::shared_ptr<v4l2_compat::OpenFile> Remove(int fd) {
    Table& table = Files();
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(fd);
    if (found == table.files.end()) {
        return nullptr;
    }
    std::shared_ptr<v4l2_compat::OpenFile> file = std::move(found->second);
    table.files.erase(found);
    table.size.store(table.files.size(), std::memory_order_release);
    return --file->descriptors == 0 ? file : nullptr;
}

}  // namespace device_node

#include "app/v4l2_compat/device_node.h"

#include <pthread.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace device_node {
namespace {

constexpr const char* kOwnPath = "/dev/video-pccam0";
constexpr unsigned kMaxNumber = 63;

// The node's number and the names built from it, in static storage (nothing is allocated on
// the paths every open and stat of the program take).
struct Names {
    unsigned minor = 0;
    char node[32] = "video0";
    char path[40] = "/dev/video0";
};
Names gNames;
std::once_flag gNumbered;

// Storage for an object that is never destroyed: it outlives every static destructor, so a call
// the program makes while it exits still finds it.
template <typename T>
class Immortal {
  public:
    template <typename... Args>
    T* Make(Args&&... args) {
        return new (storage_) T(std::forward<Args>(args)...);
    }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Descriptors of the device: a fixed table in static storage, so looking a descriptor up never
// allocates (the program's allocator calls mmap through the layer while it holds its own lock).
// The slots in use are the first `used`, so a look-up reads only those.
struct Slot {
    int fd = -1;
    std::shared_ptr<v4l2_compat::OpenFile> file;
};
constexpr int kSlots = 1024;  // programs may open a node a hundred times (v4l2-compliance does)

struct Table {
    std::mutex mutex;
    Slot slots[kSlots];
    std::atomic<int> used{0};

    Slot* begin() { return slots; }
    Slot* end() { return slots + used.load(std::memory_order_relaxed); }
};

Immortal<Table> gTableStorage;
std::atomic<Table*> gTable{nullptr};
std::once_flag gTableMade;

Immortal<v4l2_compat::V4l2Device> gDeviceStorage;
std::atomic<v4l2_compat::V4l2Device*> gDevice{nullptr};
std::mutex gDeviceMade;

// A child starts with no camera state of its own: the parent's opens stay the parent's (what the
// child does with its copies of their descriptors goes to the system), and an open in the child
// brings up a camera of its own. The parent's objects are left in the child's memory as they are.
void ForkPrepare() {
    gDeviceMade.lock();
    gTable.load()->mutex.lock();
}
void ForkParent() {
    gTable.load()->mutex.unlock();
    gDeviceMade.unlock();
}
void ForkChild() {
    gTable.store(gTableStorage.Make());
    gDevice.store(nullptr);
    new (&gDeviceMade) std::mutex;
}

Table& Files() {
    Table* table = gTable.load(std::memory_order_acquire);
    if (table == nullptr) {
        std::call_once(gTableMade, [] {
            gTable.store(gTableStorage.Make(), std::memory_order_release);
            pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        });
        table = gTable.load(std::memory_order_acquire);
    }
    return *table;
}

Slot* SlotOf(Table& table, int fd) {
    for (Slot& slot : table) {
        if (slot.fd == fd) {
            return &slot;
        }
    }
    return nullptr;
}

// Takes the slot's open out of the table (mutex held), the last slot moving into its place; the
// open when that was its last descriptor, to be detached once the table's lock is let go.
std::shared_ptr<v4l2_compat::OpenFile> Release(Table& table, Slot* slot) {
    std::shared_ptr<v4l2_compat::OpenFile> file = std::move(slot->file);
    Slot& last = table.slots[table.used.load(std::memory_order_relaxed) - 1];
    if (&last != slot) {
        slot->fd = last.fd;
        slot->file = std::move(last.file);
    }
    last.fd = -1;
    last.file = nullptr;
    table.used.fetch_sub(1, std::memory_order_release);
    return --file->descriptors == 0 ? file : nullptr;
}

void Detach(std::shared_ptr<v4l2_compat::OpenFile> last) {
    if (last != nullptr) {
        Device().Detach(last.get());
        last->signal.Close();
    }
}

}  // namespace

void ChooseNumber(int (*realStat)(const char*, struct stat*)) {
    std::call_once(gNumbered, [realStat] {
        // The first number with neither a node nor a sysfs entry (a container may see the host's
        // sysfs without its nodes). A node that appears later is left to the system.
        unsigned minor = 0;
        for (; minor < kMaxNumber; ++minor) {
            char path[48];
            std::snprintf(path, sizeof(path), "/dev/video%u", minor);
            struct stat st {};
            if (realStat(path, &st) == 0) {
                continue;
            }
            std::snprintf(path, sizeof(path), "/sys/class/video4linux/video%u", minor);
            if (realStat(path, &st) != 0) {
                break;
            }
        }
        gNames.minor = minor;
        std::snprintf(gNames.node, sizeof(gNames.node), "video%u", minor);
        std::snprintf(gNames.path, sizeof(gNames.path), "/dev/video%u", minor);
    });
}

unsigned Minor() {
    return gNames.minor;
}

const char* NodeName() {
    return gNames.node;
}

bool IsDevicePath(const char* path) {
    return path != nullptr &&
           (std::strcmp(path, kOwnPath) == 0 || std::strcmp(path, gNames.path) == 0);
}

void FillStat(struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kMajor, gNames.minor);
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
    if (v4l2_compat::V4l2Device* device = gDevice.load(std::memory_order_acquire)) {
        return *device;
    }
    std::lock_guard lock(gDeviceMade);
    if (v4l2_compat::V4l2Device* device = gDevice.load(std::memory_order_acquire)) {
        return *device;
    }
    v4l2_compat::V4l2Device::Choice choice;
    if (const char* named = std::getenv("PCCAM_V4L2_DEVICE"); named != nullptr && *named) {
        choice.device = named;
    }
    const char* realtime = std::getenv("PCCAM_V4L2_REALTIME");
    choice.realtime = realtime != nullptr && std::strcmp(realtime, "1") == 0;
    if (const char* record = std::getenv("PCCAM_V4L2_RECORD_USB"); record != nullptr) {
        choice.recordUsb = record;
        // The recording is this process's: a program it starts does not record over it.
        unsetenv("PCCAM_V4L2_RECORD_USB");
    }
    if (const char* source = std::getenv("PCCAM_V4L2_SOURCE"); source != nullptr) {
        choice.source = source;
    }
    // One NAME=VALUE a line.
    if (const char* set = std::getenv("PCCAM_V4L2_SET"); set != nullptr) {
        for (const char* line = set; *line != '\0';) {
            const char* end = std::strchr(line, '\n');
            const size_t length =
                end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            if (length > 0) {
                choice.controls.emplace_back(line, length);
            }
            line += length + (end != nullptr ? 1 : 0);
        }
    }
    v4l2_compat::V4l2Device* device = gDeviceStorage.Make(std::move(choice));
    gDevice.store(device, std::memory_order_release);
    return *device;
}

void ShutdownAtExit() {
    if (v4l2_compat::V4l2Device* device = gDevice.load(std::memory_order_acquire)) {
        device->Shutdown();
    }
}

std::shared_ptr<v4l2_compat::OpenFile> Find(int fd) {
    if (fd < 0 || gTable.load(std::memory_order_acquire) == nullptr) {
        return nullptr;
    }
    Table& table = Files();
    if (table.used.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    std::shared_ptr<v4l2_compat::OpenFile> stale;
    {
        std::lock_guard lock(table.mutex);
        Slot* slot = SlotOf(table, fd);
        if (slot == nullptr) {
            return nullptr;
        }
        if (slot->file->signal.IsClientEnd(fd)) {
            return slot->file;
        }
        stale = Release(table, slot);
    }
    Detach(std::move(stale));
    return nullptr;
}

bool Any() {
    Table* table = gTable.load(std::memory_order_acquire);
    return table != nullptr && table->used.load(std::memory_order_acquire) != 0;
}

bool Add(int fd, std::shared_ptr<v4l2_compat::OpenFile> file) {
    Table& table = Files();
    std::shared_ptr<v4l2_compat::OpenFile> replaced;
    bool added = false;
    {
        std::lock_guard lock(table.mutex);
        if (Slot* slot = SlotOf(table, fd)) {
            if (slot->file == file) {
                return true;  // dup2 of a descriptor onto itself: nothing new
            }
            replaced = Release(table, slot);
        }
        const int used = table.used.load(std::memory_order_relaxed);
        if (used < kSlots) {
            ++file->descriptors;
            table.slots[used].fd = fd;
            table.slots[used].file = std::move(file);
            table.used.store(used + 1, std::memory_order_release);
            added = true;
        }
    }
    Detach(std::move(replaced));
    return added;
}

void Forget(int fd) {
    if (!Any()) {
        return;
    }
    Table& table = Files();
    std::shared_ptr<v4l2_compat::OpenFile> last;
    {
        std::lock_guard lock(table.mutex);
        if (Slot* slot = SlotOf(table, fd)) {
            last = Release(table, slot);
        }
    }
    Detach(std::move(last));
}

void ForgetRange(unsigned first, unsigned last) {
    if (!Any()) {
        return;
    }
    Table& table = Files();
    for (bool found = true; found;) {
        found = false;
        std::shared_ptr<v4l2_compat::OpenFile> gone;
        {
            std::lock_guard lock(table.mutex);
            for (Slot& slot : table) {
                if (slot.fd >= 0 && static_cast<unsigned>(slot.fd) >= first &&
                    static_cast<unsigned>(slot.fd) <= last) {
                    gone = Release(table, &slot);
                    found = true;
                    break;
                }
            }
        }
        Detach(std::move(gone));
    }
}

bool IsPrivate(int fd) {
    if (!Any()) {
        return false;
    }
    Table& table = Files();
    std::lock_guard lock(table.mutex);
    for (const Slot& slot : table) {
        if (slot.file->signal.IsPrivate(fd)) {
            return true;
        }
    }
    return false;
}

int NextPrivate(unsigned first, unsigned last) {
    if (!Any()) {
        return -1;
    }
    Table& table = Files();
    std::lock_guard lock(table.mutex);
    long lowest = -1;
    for (const Slot& slot : table) {
        for (const int fd : slot.file->signal.Descriptors()) {
            if (fd >= 0 && static_cast<unsigned>(fd) >= first &&
                static_cast<unsigned>(fd) <= last && (lowest < 0 || fd < lowest) &&
                slot.file->signal.IsPrivate(fd)) {
                lowest = fd;
            }
        }
    }
    return static_cast<int>(lowest);
}

void FreeNumber(int fd) {
    if (!Any()) {
        return;
    }
    Table& table = Files();
    std::lock_guard lock(table.mutex);
    for (Slot& slot : table) {
        if (slot.file->signal.IsPrivate(fd)) {
            slot.file->signal.MoveOffNumber(fd);
        }
    }
}

}  // namespace device_node

/*
 * Keeps a fixed table of open directory streams, each with a flag saying whether its node entry
 * has gone out. Follow claims a slot, the NodeEntry functions fill and return that slot's own
 * entry once, Rewound clears the flag and Forget frees the slot. The mutex guards the slots; the
 * atomic count lets calls return without locking while nothing is followed.
 */
#include "app/v4l2_compat/dev_listing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/v4l2_compat/device_node.h"

namespace dev_listing {
namespace {

// Listings followed at once; static storage, so a readdir never allocates.
struct Listing {
    // Null marks a free slot, which is why Follow can look one up with Find(nullptr).
    DIR* dir = nullptr;
    bool given = false;
    unsigned char type = DT_CHR;
    struct dirent entry;
    struct dirent64 entry64;
};
constexpr int kListings = 16;
Listing gListings[kListings];
std::atomic<int> gFollowed{0};
std::mutex gMutex;

Listing* Find(DIR* dir) {
    for (Listing& listing : gListings) {
        if (listing.dir == dir) {
            return &listing;
        }
    }
    return nullptr;
}

template <typename Entry>
void Fill(Entry* entry, unsigned char type) {
    std::memset(entry, 0, sizeof(*entry));
    // The same inode number device_node::FillStat reports, so a /dev listing and a stat of the
    // node agree.
    entry->d_ino = 0x7063616d;
    entry->d_type = type;
    entry->d_reclen = sizeof(*entry);
    // Copies at most one byte less than the field holds: the memset above leaves the last byte
    // zero, so the name stays terminated.
    std::strncpy(entry->d_name, device_node::NodeName(), sizeof(entry->d_name) - 1);
}

// `member` picks the entry form; both forms share `given`, so a program mixing readdir and
// readdir64 on one listing gets the node once.
template <typename Entry>
Entry* Next(DIR* dir, Entry Listing::*member) {
    if (dir == nullptr || gFollowed.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    std::lock_guard lock(gMutex);
    Listing* listing = Find(dir);
    if (listing == nullptr || listing->given) {
        return nullptr;
    }
    listing->given = true;
    Fill(&(listing->*member), listing->type);
    return &(listing->*member);
}

template <typename Entry>
Entry* Allocated(unsigned char type) {
    auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry)));
    if (entry != nullptr) {
        Fill(entry, type);
    }
    return entry;
}

}  // namespace

bool IsDevDirectory(const char* path) {
    return path != nullptr && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0);
}

void Follow(DIR* dir, unsigned char type) {
    if (dir == nullptr) {
        return;
    }
    std::lock_guard lock(gMutex);
    if (Listing* free = Find(nullptr)) {
        free->dir = dir;
        free->given = false;
        free->type = type;
        gFollowed.fetch_add(1, std::memory_order_release);
    }
}

void Forget(DIR* dir) {
    if (dir == nullptr || gFollowed.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard lock(gMutex);
    if (Listing* listing = Find(dir)) {
        listing->dir = nullptr;
        gFollowed.fetch_sub(1, std::memory_order_release);
    }
}

void Rewound(DIR* dir) {
    if (dir == nullptr || gFollowed.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard lock(gMutex);
    if (Listing* listing = Find(dir)) {
        listing->given = false;
    }
}

struct dirent* NodeEntry(DIR* dir) {
    return Next(dir, &Listing::entry);
}

struct dirent64* NodeEntry64(DIR* dir) {
    return Next(dir, &Listing::entry64);
}

struct dirent* NewNodeEntry(unsigned char type) {
    return Allocated<struct dirent>(type);
}

struct dirent64* NewNodeEntry64(unsigned char type) {
    return Allocated<struct dirent64>(type);
}

}  // namespace dev_listing

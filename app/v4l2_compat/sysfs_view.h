// The node's sysfs, as programs that look cameras up there read it: /sys/class/video4linux/videoN
// (and /sys/dev/char/81:N) is a link to the node's folder, which holds `name` (the camera's name),
// `dev` (81:N), `index` (0) and `uevent`, and a `device` link to the USB interface of a camera
// whose folder answers `idVendor`, `idProduct` and `product`, laid out as the kernel lays out a USB
// camera's. Paths are resolved through the view's links lexically (`videoN/device/../idVendor`
// reaches the camera's folder), with nothing allocated and no lock taken.
//
// The view exists only while the system has no /sys/class/video4linux/videoN of its own (the node's
// number is chosen so that it has none): a real entry is never shadowed.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace sysfs_view {

enum class Kind { kNone, kFile, kDirectory, kLink };

struct Entry {
    Kind kind = Kind::kNone;
    const char* text = nullptr;  // a file's contents or a link's target
};

// Builds the view's files from the node's number and the camera the environment names; once, after
// the node's number is chosen (device_node::ChooseNumber). `realStat` asks the system whether it
// has the entry itself.
void Prepare(int (*realStat)(const char*, struct stat*));

// What `path` (absolute) is in the view; kNone for every path that is not the view's. The last
// component is followed when it is a link if `followLast`. `resolved`, when given, receives the
// path with every link of the view followed (`size` bytes at most).
Entry Look(const char* path, bool followLast, char* resolved = nullptr, size_t size = 0);

// Whether `path` is the folder that lists the system's video devices (/sys/class/video4linux).
bool IsClassDirectory(const char* path);

// What stat (or lstat) answers for an entry of the view.
void FillStat(const Entry& entry, struct stat* st);

}  // namespace sysfs_view

// The device node the layer answers for: which paths are it (/dev/video-pccam0 always, and
// /dev/videoN with the first number the system has no node for), what stat says of it (a video
// character device, minor N), and which descriptors are opens of it (its sysfs is sysfs_view's).
//
// Every program descriptor and address goes through here, also from inside the program's own
// allocator: nothing here allocates or takes a lock another library may hold while the camera is
// not open, and nothing here is destroyed before the process's last call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "app/v4l2_compat/v4l2_device.h"

namespace device_node {

constexpr unsigned kMajor = 81;  // video4linux

// Picks the node's number, asking the system (`realStat`) which /dev/videoN exist; once, before
// any of the below answers.
void ChooseNumber(int (*realStat)(const char*, struct stat*));
// The node's minor number and its /dev/videoN name (without "/dev/").
unsigned Minor();
const char* NodeName();

// Whether `path` names the device.
bool IsDevicePath(const char* path);
// What stat and fstat answer for the device.
void FillStat(struct stat* st);

// The device, made on the first open from the environment the pccam v4l2 command sets
// (PCCAM_V4L2_DEVICE, PCCAM_V4L2_REALTIME, PCCAM_V4L2_RECORD_USB, PCCAM_V4L2_SOURCE,
// PCCAM_V4L2_SET). Never destroyed.
v4l2_compat::V4l2Device& Device();
// What runs at exit: the process's device, if it made one, is shut down.
void ShutdownAtExit();

// Open descriptors of the device. Several descriptors share one open after dup. A descriptor the
// program closed behind the layer's back (close_range, fclose, a raw system call) is found out
// here and forgotten, its open detached when it was the last.
std::shared_ptr<v4l2_compat::OpenFile> Find(int fd);
bool Any();
// False when the table is full.
bool Add(int fd, std::shared_ptr<v4l2_compat::OpenFile> file);
// Forgets the descriptor and detaches its open when that was its last descriptor.
void Forget(int fd);
// Forgets every descriptor from `first` to `last`.
void ForgetRange(unsigned first, unsigned last);
// Whether the layer keeps `fd` for itself (an open's signalling descriptors).
bool IsPrivate(int fd);
// The lowest descriptor from `first` to `last` that the layer keeps for itself, or -1.
int NextPrivate(unsigned first, unsigned last);
// Moves the layer's own descriptor off `fd`, which the program is about to take with dup2.
void FreeNumber(int fd);

}  // namespace device_node

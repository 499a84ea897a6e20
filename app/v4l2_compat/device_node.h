// The device node the layer answers for: which paths are it (/dev/video-pccam0 always, and
// /dev/video0 when the system has no such node), what stat says of it (a video character device),
// its sysfs uevent, and which descriptors are opens of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "app/v4l2_compat/v4l2_device.h"

namespace device_node {

constexpr unsigned kMajor = 81;  // video4linux
constexpr unsigned kMinor = 0;

// Whether `path` names the device (`realStat` asks the system whether a node exists there).
bool IsDevicePath(const char* path, int (*realStat)(const char*, struct stat*));
// Whether `path` is the device's sysfs uevent file.
bool IsUeventPath(const char* path);
// The uevent's text: MAJOR, MINOR and DEVNAME=video<minor>.
std::string UeventText();

// What stat and fstat answer for the device.
void FillStat(struct stat* st);

// The device, made on first use from the environment the pccam v4l2 command sets
// (PCCAM_V4L2_DEVICE, PCCAM_V4L2_REALTIME, PCCAM_V4L2_RECORD_USB).
v4l2_compat::V4l2Device& Device();

// Open descriptors of the device. Several descriptors share one open after dup.
std::shared_ptr<v4l2_compat::OpenFile> Find(int fd);
bool Any();
void Add(int fd, std::shared_ptr<v4l2_compat::OpenFile> file);
// Forgets the descriptor; the open when that was its last descriptor (null otherwise).
std::shared_ptr<v4l2_compat::OpenFile> Remove(int fd);

}  // namespace device_node

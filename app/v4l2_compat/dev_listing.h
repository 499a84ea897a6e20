// Listings of /dev and /sys/class/video4linux show the node: programs find cameras by reading /dev
// for video* names (v4l2-ctl --list-devices, ffmpeg -sources v4l2, browsers) or the class folder
// (udev). A listing the program opens with opendir is followed, and its node entry (a character
// device in /dev, a link in sysfs) handed out once its real entries run out.
#pragma once

#include <dirent.h>

namespace dev_listing {

// Whether `path` is the /dev directory.
bool IsDevDirectory(const char* path);

// Follows a listing (one beyond the number followed at once shows no node) whose node entry has
// the type `type` (DT_CHR, DT_LNK), and forgets it when it is closed.
void Follow(DIR* dir, unsigned char type);
void Forget(DIR* dir);
// The listing starts again (rewinddir): the node comes again at its end.
void Rewound(DIR* dir);

// The node's entry for a followed listing whose real entries have run out, once; null otherwise.
struct dirent* NodeEntry(DIR* dir);
struct dirent64* NodeEntry64(DIR* dir);
// The entry as scandir hands entries out: allocated with malloc, the caller's to free.
struct dirent* NewNodeEntry(unsigned char type);
struct dirent64* NewNodeEntry64(unsigned char type);

}  // namespace dev_listing

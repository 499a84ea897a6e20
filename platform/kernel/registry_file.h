// The registry's file on disk: loading it into the key tree, and atomic saves under a lock that
// merge this process's changes into whatever the file holds by then.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/registry_text.h"

namespace registry::detail {

// Bigger files are refused whole rather than half read.
constexpr size_t kMaxFileBytes = 16u << 20;

// Replaces the tree's contents with the file's. A missing file is an empty registry. Malformed
// lines are skipped, each reported in *messages as "PATH:LINE: REASON". False, with the reason,
// when the file exists but cannot be used; the tree is then empty.
bool LoadRegFile(const std::string& path, Tree* tree, std::vector<std::string>* messages,
                 std::string* error);

// How long a save waits for another process's save to release the lock: one stopped while it
// held it must not stop this one for ever.
constexpr unsigned kLockWaitMilliseconds = 2000;

// Under an advisory lock on PATH.lock, taken within kLockWaitMilliseconds: removes temporary
// files that killed saves left, re-reads the file, patches in the changes, writes PATH.tmp-PID,
// syncs it and renames it over the file. A file that cannot be read is never replaced. With
// `stopBeforeRename` the temporary file is left as a crash would leave it.
bool SaveRegFile(const std::string& path, const std::vector<Change>& changes, bool stopBeforeRename,
                 std::string* error, bool lockHeld = false);

// Takes the lock on PATH.lock that saves take, within `milliseconds`, creating the folder if need
// be; *fd holds it until closed. False with the reason; *busy (when given) then says whether
// another process held the lock, rather than the lock file being impossible to make.
bool LockRegFile(const std::string& path, unsigned milliseconds, int* fd, std::string* error,
                 bool* busy = nullptr);

}  // namespace registry::detail

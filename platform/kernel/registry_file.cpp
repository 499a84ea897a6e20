/*
 * Loads a settings file into a key tree and writes changes back so that several processes can
 * share the file. A load empties the tree, reads the text under a size cap, parses it and replays
 * the entries in file order. A save works under a lock: it reads and parses the file again,
 * patches the changes into that text, writes a temporary file and renames it over the old one.
 * Loading takes no lock here, because the rename leaves a reader with either the old text or the
 * new.
 */
#include "platform/kernel/registry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace registry::detail {

namespace {

// Malformed lines beyond this many are counted, not listed: a damaged file must not flood the user.
constexpr size_t kMaxReportedLines = 20;

// Owns one descriptor and closes it on scope exit, so the early returns below need no cleanup. A
// negative number means nothing is owned, which lets the result of a failed open be wrapped first
// and tested afterwards.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close (a deferred write error) is seen.
    bool Close() {
        const int fd = fd_;
        // Given up before the close, so the destructor does not close the number again even when
        // this close fails.
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Reads errno, so it has to run before any cleanup call such as unlink can overwrite the cause.
std::string Reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// "/a/reg" gives "/a", "/reg" gives "/", and a bare "reg" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool MakeFolders(const std::string& folder, std::string* error) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return true;
        }
        *error = folder + " is not a folder";
        return false;
    }
    const std::string parent = FolderOf(folder);
    // Parents are made first. The recursion stops at an existing folder, or at "/" or ".", which
    // are their own parents.
    if (parent != folder && !MakeFolders(parent, error)) {
        return false;
    }
    // EEXIST is accepted because another process may create the same folder between the stat above
    // and this call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Reason("cannot create " + folder);
        return false;
    }
    return true;
}

// Reads the whole file; `exists` false (and success) when there is none.
bool ReadCapped(const std::string& path, std::string* text, bool* exists, std::string* error) {
    text->clear();
    *exists = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;  // nothing there to load
        }
        *error = Reason("cannot open it");
        return false;
    }
    *exists = true;
    struct stat info {};
    // Opening a folder read-only succeeds, so the type is checked on the open descriptor before
    // any read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = Reason("cannot read it");
            return false;
        }
        if (got == 0) {
            return true;
        }
        // Checked before appending, so the text does not grow past the cap even if the file grows
        // while it is read.
        if (text->size() + static_cast<size_t>(got) > kMaxFileBytes) {
            *error = "larger than 16 MiB; left as it is";
            text->clear();
            return false;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write may take only part of the data, hence the loop; a result of 0 counts as failure,
        // or the loop could spin forever.
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Replays the entries with `key` as the current section, so their order matters: a value goes to
// the key named most recently before it.
void ApplyEntries(const std::string& path, const Document& doc, Tree* tree,
                  std::vector<std::string>* messages) {
    Key* key = nullptr;
    bool inBadKey = false;
    size_t reported = 0;
    const auto report = [&](const Entry& entry, const std::string& reason) {
        if (++reported <= kMaxReportedLines) {
            messages->push_back(path + ":" + std::to_string(entry.line) + ": " + reason);
        }
    };
    for (const Entry& entry : doc.entries) {
        switch (entry.kind) {
            case EntryKind::kOther:
                break;
            case EntryKind::kKey:
                key = tree->CreatePath(entry.key);
                // Values under a key that could not be created are skipped without a message each,
                // as under a malformed key line.
                inBadKey = key == nullptr;
                break;
            case EntryKind::kDeleteKey:
                tree->Remove(entry.key);
                // The current key may be the one just removed, so the pointer is dropped; values
                // that follow are reported as outside any key.
                key = nullptr;
                inBadKey = false;
                break;
            case EntryKind::kBadKey:
                report(entry, entry.reason);
                key = nullptr;
                inBadKey = true;
                break;
            case EntryKind::kValue:
            case EntryKind::kDeleteValue:
                if (key == nullptr) {
                    if (!inBadKey) {
                        report(entry, "value outside any key");
                    }
                } else if (entry.kind == EntryKind::kValue) {
                    key->SetValue(entry.name, entry.type, entry.data);
                } else {
                    key->RemoveValue(entry.name);
                }
                break;
            case EntryKind::kBad:
                report(entry, entry.reason);
                break;
        }
    }
    // With 23 malformed lines, 20 are listed and this adds one message for the other 3.
    if (reported > kMaxReportedLines) {
        messages->push_back(path + ": " + std::to_string(reported - kMaxReportedLines) +
                            " more malformed lines skipped");
    }
}

// Polls for the exclusive lock until the deadline. False with errno EWOULDBLOCK when another
// process still holds it then.
bool LockWithin(int fd, unsigned milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // The deadline is tested after an attempt, so a wait of 0 still tries once. Errors other
        // than a held lock end the wait at once.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// While the lock is held no live process writes a temporary file of this settings file, so any
// there (PATH.tmp-PID) was left by a save that was killed before its rename.
void RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = FolderOf(path);
    const size_t slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Only digits may follow the prefix: "x.reg.tmp-123" is removed, while "x.reg.tmp-" and
        // "x.reg.tmp-12a" stay.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](unsigned char c) { return std::isdigit(c); })) {
            ::unlink((folder + "/" + name).c_str());
        }
    }
    ::closedir(dir);
}

}  // namespace

bool LoadRegFile(const std::string& path, Tree* tree, std::vector<std::string>* messages,
                 std::string* error) {
    // Cleared before anything can fail, so a failed load leaves an empty tree, not the previous
    // contents.
    tree->Clear();
    std::string text;
    bool exists = false;
    std::string reason;
    if (!ReadCapped(path, &text, &exists, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    Document doc;
    if (!ParseRegText(text, &doc, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    ApplyEntries(path, doc, tree, messages);
    return true;
}

// On success the caller owns `*fd` and holds the lock until it closes it. `busy` may be null; it
// tells a lock held elsewhere from other failures.
bool LockRegFile(const std::string& path, unsigned milliseconds, int* fd, std::string* error,
                 bool* busy) {
    if (busy != nullptr) {
        *busy = false;
    }
    if (!MakeFolders(FolderOf(path), error)) {
        return false;
    }
    // The lock lives in a file of its own: the settings file itself is replaced by every save.
    Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        *error = Reason("cannot open " + path + ".lock");
        return false;
    }
    if (!LockWithin(lock.get(), milliseconds)) {
        if (busy != nullptr) {
            *busy = errno == EWOULDBLOCK;
        }
        *error = errno == EWOULDBLOCK
                     ? "another process has held " + path + ".lock for more than " +
                           std::to_string((milliseconds + 999) / 1000) + " s"
                     : Reason("cannot lock " + path + ".lock");
        return false;
    }
    *fd = ::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0);  // a program started meanwhile must not hold it
    if (*fd < 0) {
        *error = Reason("cannot lock " + path + ".lock");
        return false;
    }
    // `lock` closes its descriptor here, but a flock belongs to the open file description, which
    // the duplicate shares, so the lock stays held.
    return true;
}

// Pass `lockHeld` only while this process really holds the lock: the cleanup and the
// read-patch-rename sequence rely on it. Passing false while holding it makes the save wait on its
// own lock and fail.
bool SaveRegFile(const std::string& path, const std::vector<Change>& changes, bool stopBeforeRename,
                 std::string* error, bool lockHeld) {
    const std::string folder = FolderOf(path);
    int held = -1;
    if (!lockHeld && !LockRegFile(path, kLockWaitMilliseconds, &held, error)) {
        return false;
    }
    // With `lockHeld` set this wraps -1, so the caller's lock is left alone.
    Fd lock(held);  // released when the save ends, however it ends
    RemoveStaleTemporaries(path);

    // Whatever other processes saved since this one loaded is in the file now; merge into it.
    std::string text;
    bool exists = false;
    std::string reason;
    Document doc;
    if (!ReadCapped(path, &text, &exists, &reason) || !ParseRegText(text, &doc, &reason)) {
        *error = "the file could not be read (" + reason + ")";
        return false;
    }
    const std::string patched = PatchRegText(text, doc, changes);

    mode_t mode = 0600;
    struct stat info {};
    // The rename puts a new file in place, so the old permission bits are carried over, subject to
    // the umask; a first save uses 0600.
    if (exists && ::stat(path.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    }
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) {
        *error = Reason("cannot create " + temporary);
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (!WriteAll(out.get(), patched) || ::fsync(out.get()) != 0 || !out.Close()) {
        *error = Reason("cannot write " + temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // The temporary file stays behind on purpose, as after a crash; the next save removes it.
    if (stopBeforeRename) {
        *error = "stopped before the rename";
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = Reason("cannot rename " + temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is only durable once the folder is.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place, so a folder that cannot be opened does not turn the save
    // into a failure.
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return true;
}

}  // namespace registry::detail

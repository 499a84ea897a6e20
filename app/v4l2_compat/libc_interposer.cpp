// The libc calls a V4L2 program makes on a video device, taken over for the device's path and
// descriptors and passed to the next library (libc) for everything else.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/v4l2_compat/dev_listing.h"
#include "app/v4l2_compat/device_node.h"
#include "app/v4l2_compat/sysfs_view.h"

namespace {

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real = Next<decltype(&::name)>(#name)

using StatFunction = int (*)(const char*, struct stat*);

int RealStat(const char* path, struct stat* st) {
    static const auto real = Next<StatFunction>("stat");
    return real(path, st);
}

// The node's number, and the sysfs view built from it, are chosen at the first call that needs
// them.
void Prepare() {
    device_node::ChooseNumber(RealStat);
    sysfs_view::Prepare(RealStat);
}

bool IsDevice(const char* path) {
    Prepare();
    return device_node::IsDevicePath(path);
}

// What `path` is in the node's sysfs (kNone for every other path).
sysfs_view::Entry Sysfs(const char* path, bool followLast) {
    if (path == nullptr || std::strncmp(path, "/sys/", 5) != 0) {
        return {};
    }
    Prepare();
    return sysfs_view::Look(path, followLast);
}

int RealClose(int fd) {
    static const auto real = Next<int (*)(int)>("close");
    return real(fd);
}

// A descriptor that reads as one of the sysfs view's files: a memfd of its own holding the text
// (made with system calls only, so nothing is allocated in the program; the files are read-only).
int OpenText(const char* text, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    const int fd = memfd_create("pccam-v4l2-sysfs", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    const ssize_t length = static_cast<ssize_t>(std::strlen(text));
    if (pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
        RealClose(fd);
        return -1;
    }
    return fd;
}

int OpenDevice(int flags) {
    auto file = std::make_shared<v4l2_compat::OpenFile>();
    const int fd = file->signal.Create(flags);
    if (fd < 0) {
        return -1;
    }
    std::string error;
    if (!device_node::Device().Attach(file.get(), &error)) {
        const int saved = errno;
        RealClose(fd);
        file->signal.Close();
        std::fprintf(stderr, "pccam-v4l2: %s\n", error.c_str());
        errno = saved;
        return -1;
    }
    if (!device_node::Add(fd, file)) {
        device_node::Device().Detach(file.get());
        RealClose(fd);
        file->signal.Close();
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// What an open of `path` becomes: the device, a file of its sysfs, or (-2) the system's own file.
int OpenOwned(const char* path, int flags) {
    if (IsDevice(path)) {
        return OpenDevice(flags);
    }
    if (const sysfs_view::Entry entry = Sysfs(path, true); entry.kind == sysfs_view::Kind::kFile) {
        return OpenText(entry.text, flags);
    }
    return -2;
}

// fopen of a file of the device's sysfs: a stream over its text; null (errno set) if not one.
FILE* OpenTextStream(const char* path, const char* mode, bool* owned) {
    const sysfs_view::Entry entry = Sysfs(path, true);
    *owned = entry.kind == sysfs_view::Kind::kFile;
    if (!*owned) {
        return nullptr;
    }
    const bool reading = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    const int fd = OpenText(entry.text, reading ? O_RDONLY | O_CLOEXEC : O_RDWR);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        const int saved = errno;
        RealClose(fd);
        errno = saved;
    }
    return stream;
}

// access on the device's sysfs: its files and links read, its folders are searched.
int SysfsAccess(const sysfs_view::Entry& entry, int mode) {
    const int refused = entry.kind == sysfs_view::Kind::kDirectory ? W_OK : W_OK | X_OK;
    if ((mode & refused) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// readlink on the device's sysfs: a link's target (not terminated, cut at `size`); -2 when the
// path is not the view's.
ssize_t SysfsReadlink(const char* path, char* buffer, size_t size) {
    const sysfs_view::Entry entry = Sysfs(path, false);
    if (entry.kind == sysfs_view::Kind::kNone) {
        return -2;
    }
    if (entry.kind != sysfs_view::Kind::kLink) {
        errno = EINVAL;
        return -1;
    }
    const size_t length = std::min(std::strlen(entry.text), size);
    std::memcpy(buffer, entry.text, length);
    return static_cast<ssize_t>(length);
}

// The mode is there only with O_CREAT or O_TMPFILE (whose bits include O_DIRECTORY's).
mode_t ModeArgument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

int Duplicated(int oldFd, int newFd) {
    if (newFd >= 0 && oldFd != newFd) {
        if (std::shared_ptr<v4l2_compat::OpenFile> file = device_node::Find(oldFd)) {
            if (!device_node::Add(newFd, std::move(file))) {
                // No room to follow one more descriptor of the device: the program gets none.
                RealClose(newFd);
                errno = EMFILE;
                return -1;
            }
        }
    }
    return newFd;
}

// dup2 and dup3 onto `target`: whatever the layer knew there goes.
void Retarget(int fd, int target) {
    if (fd != target && device_node::Any()) {
        device_node::FreeNumber(target);
        device_node::Forget(target);
    }
}

// Calls every descriptor answers, which the device's descriptor leaves to the system.
bool IsFileIoctl(unsigned long request) {
    return request == FIONBIO || request == FIOCLEX || request == FIONCLEX || request == FIOASYNC;
}

void FillStatx(const struct stat& st, struct statx* out) {
    std::memset(out, 0, sizeof(*out));
    out->stx_mask = STATX_BASIC_STATS;
    out->stx_blksize = static_cast<__u32>(st.st_blksize);
    out->stx_nlink = static_cast<__u32>(st.st_nlink);
    out->stx_uid = st.st_uid;
    out->stx_gid = st.st_gid;
    out->stx_mode = static_cast<__u16>(st.st_mode);
    out->stx_ino = st.st_ino;
    out->stx_size = static_cast<__u64>(st.st_size);
    out->stx_rdev_major = major(st.st_rdev);
    out->stx_rdev_minor = minor(st.st_rdev);
    out->stx_dev_major = major(st.st_dev);
    out->stx_dev_minor = minor(st.st_dev);
    out->stx_atime = {st.st_atim.tv_sec, static_cast<__u32>(st.st_atim.tv_nsec), 0};
    out->stx_mtime = out->stx_ctime = out->stx_btime = out->stx_atime;
}

// Which listing shows the node, as what: /dev (a character device), the class folder (a link), or
// none (DT_UNKNOWN).
unsigned char ListingType(const char* path) {
    if (dev_listing::IsDevDirectory(path)) {
        Prepare();
        return DT_CHR;
    }
    if (path != nullptr && std::strncmp(path, "/sys/", 5) == 0) {
        Prepare();
        return sysfs_view::IsClassDirectory(path) ? DT_LNK : DT_UNKNOWN;
    }
    return DT_UNKNOWN;
}

// scandir's list with the node's entry `node` added (if the filter takes it), sorted again; the
// class folder's list is the node alone on a system that has no such folder.
template <typename Entry>
int WithNode(int count, Entry*** list, int (*filter)(const Entry*),
             int (*compare)(const Entry**, const Entry**), Entry* node) {
    if (count < 0 && errno == ENOENT && node != nullptr && node->d_type == DT_LNK) {
        *list = nullptr;
        count = 0;
    }
    if (count < 0) {
        std::free(node);
        return count;
    }
    if (node == nullptr || (filter != nullptr && filter(node) == 0)) {
        std::free(node);
        return count;
    }
    auto** grown =
        static_cast<Entry**>(std::realloc(*list, sizeof(Entry*) * static_cast<size_t>(count + 1)));
    if (grown == nullptr) {
        std::free(node);
        return count;
    }
    grown[count++] = node;
    *list = grown;
    if (compare != nullptr) {
        std::qsort(grown, static_cast<size_t>(count), sizeof(Entry*),
                   reinterpret_cast<int (*)(const void*, const void*)>(compare));
    }
    return count;
}

// glob's result with the node's /dev path added when the pattern takes it: the matches of this
// call (past `before`, the count an append started from) sorted again unless the caller said
// not to. A pattern that matched nothing matches the node alone. GLOB_NOCHECK results, which
// hold the pattern itself when nothing matched, are left as they are.
template <typename Glob>
int WithNodePath(int status, const char* pattern, int flags, Glob* glob, size_t before) {
    if (pattern == nullptr || glob == nullptr || std::strncmp(pattern, "/dev/", 5) != 0 ||
        (flags & GLOB_NOCHECK) != 0 || (status != 0 && status != GLOB_NOMATCH)) {
        return status;
    }
    Prepare();
    char path[64];
    std::snprintf(path, sizeof(path), "/dev/%s", device_node::NodeName());
    if (fnmatch(pattern, path, FNM_PATHNAME | FNM_PERIOD) != 0) {
        return status;
    }
    if (status == GLOB_NOMATCH && (flags & GLOB_APPEND) == 0) {
        glob->gl_pathc = 0;
        if ((flags & GLOB_DOOFFS) == 0) {
            glob->gl_offs = 0;
            glob->gl_pathv = nullptr;  // glob leaves no list when nothing matched
        }
    }
    const size_t offs = (flags & GLOB_DOOFFS) != 0 ? glob->gl_offs : 0;
    const size_t count = glob->gl_pathc;
    char* copy = strdup(path);
    auto** grown =
        static_cast<char**>(std::realloc(glob->gl_pathv, sizeof(char*) * (offs + count + 2)));
    if (copy == nullptr || grown == nullptr) {
        std::free(copy);
        return status;
    }
    if (glob->gl_pathv == nullptr) {
        for (size_t i = 0; i < offs; ++i) {
            grown[i] = nullptr;
        }
    }
    grown[offs + count] = copy;
    grown[offs + count + 1] = nullptr;
    glob->gl_pathv = grown;
    glob->gl_pathc = count + 1;
    if ((flags & GLOB_NOSORT) == 0 && before <= count) {
        std::qsort(grown + offs + before, count + 1 - before, sizeof(char*),
                   [](const void* a, const void* b) {
                       return std::strcmp(*static_cast<char* const*>(a),
                                          *static_cast<char* const*>(b));
                   });
    }
    return 0;
}

}  // namespace

extern "C" {

#define EXPORT __attribute__((visibility("default")))

// Each entry point that has other forms (stat64, __fxstat, mmap64, __read_chk, closefrom, ...)
// keeps its body in a Local function that those forms call, never the exported name: a
// sanitizer's runtime intercepts that name and may forward it to those forms again.

EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    if (const int fd = OpenOwned(path, flags); fd != -2) {
        return fd;
    }
    REAL(open);
    return real(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    if (const int fd = OpenOwned(path, flags); fd != -2) {
        return fd;
    }
    REAL(open64);
    return real(path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    if (path[0] == '/') {
        if (const int fd = OpenOwned(path, flags); fd != -2) {
            return fd;
        }
    }
    REAL(openat);
    return real(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    if (path[0] == '/') {
        if (const int fd = OpenOwned(path, flags); fd != -2) {
            return fd;
        }
    }
    REAL(openat64);
    return real(dirfd, path, flags, mode);
}

// glibc's fortified forms, which programs built with _FORTIFY_SOURCE call.
EXPORT int __open_2(const char* path, int flags) {
    if (const int fd = OpenOwned(path, flags); fd != -2) {
        return fd;
    }
    static const auto real = Next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

EXPORT int __open64_2(const char* path, int flags) {
    if (const int fd = OpenOwned(path, flags); fd != -2) {
        return fd;
    }
    static const auto real = Next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    if (path[0] == '/') {
        if (const int fd = OpenOwned(path, flags); fd != -2) {
            return fd;
        }
    }
    static const auto real = Next<int (*)(int, const char*, int)>("__openat_2");
    return real(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    if (path[0] == '/') {
        if (const int fd = OpenOwned(path, flags); fd != -2) {
            return fd;
        }
    }
    static const auto real = Next<int (*)(int, const char*, int)>("__openat64_2");
    return real(dirfd, path, flags);
}

// std::ifstream opens through fopen: the sysfs files must come back as streams.
EXPORT FILE* fopen(const char* path, const char* mode) {
    bool owned = false;
    if (FILE* stream = OpenTextStream(path, mode, &owned); owned) {
        return stream;
    }
    REAL(fopen);
    return real(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) {
    bool owned = false;
    if (FILE* stream = OpenTextStream(path, mode, &owned); owned) {
        return stream;
    }
    REAL(fopen64);
    return real(path, mode);
}

EXPORT int close(int fd) {
    if (device_node::Any()) {
        if (device_node::IsPrivate(fd)) {
            errno = EBADF;  // not a descriptor the program was given
            return -1;
        }
        device_node::Forget(fd);
    }
    return RealClose(fd);
}

// Closes every descriptor in the range but the layer's own.
static int LocalCloseRange(unsigned int first, unsigned int last, int flags) {
    static const auto real = Next<int (*)(unsigned int, unsigned int, int)>("close_range");
    auto call = [](unsigned int from, unsigned int to, int how) {
        return real != nullptr ? real(from, to, how)
                               : static_cast<int>(syscall(SYS_close_range, from, to, how));
    };
    if (!device_node::Any() || (flags & CLOSE_RANGE_CLOEXEC) != 0 || first > last) {
        return call(first, last, flags);
    }
    device_node::ForgetRange(first, last);
    unsigned int from = first;
    int result = 0;
    for (int keep = device_node::NextPrivate(first, last); keep >= 0;
         keep = device_node::NextPrivate(static_cast<unsigned int>(keep) + 1, last)) {
        if (static_cast<unsigned int>(keep) > from) {
            result |= call(from, static_cast<unsigned int>(keep) - 1, flags);
        }
        from = static_cast<unsigned int>(keep) + 1;
        if (from == 0) {
            return result;
        }
    }
    if (from <= last) {
        result |= call(from, last, flags);
    }
    return result;
}

EXPORT int close_range(unsigned int first, unsigned int last, int flags) {
    return LocalCloseRange(first, last, flags);
}

EXPORT void closefrom(int lowest) {
    LocalCloseRange(static_cast<unsigned int>(std::max(lowest, 0)), ~0U, 0);
}

EXPORT int dup(int fd) {
    REAL(dup);
    return Duplicated(fd, real(fd));
}

EXPORT int dup2(int fd, int target) {
    REAL(dup2);
    Retarget(fd, target);
    return Duplicated(fd, real(fd, target));
}

EXPORT int dup3(int fd, int target, int flags) {
    REAL(dup3);
    Retarget(fd, target);
    return Duplicated(fd, real(fd, target, flags));
}

EXPORT int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    REAL(fcntl);
    const int result = real(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        return Duplicated(fd, result);
    }
    return result;
}

EXPORT int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    static const auto real = Next<int (*)(int, int, ...)>("fcntl64");
    const int result = real(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        return Duplicated(fd, result);
    }
    return result;
}

EXPORT int ioctl(int fd, unsigned long call, ...) {
    va_list args;
    va_start(args, call);
    void* argument = va_arg(args, void*);
    va_end(args);
    // The kernel takes the request as 32 bits: a program that passes it as a signed int (Chromium
    // does) has it sign-extended, VIDIOC_QUERYCAP and every other read request among them.
    const unsigned long request = static_cast<unsigned int>(call);
    std::shared_ptr<v4l2_compat::OpenFile> file;
    if (!IsFileIoctl(request) && (file = device_node::Find(fd)) != nullptr) {
        static const auto realFcntl = Next<int (*)(int, int, ...)>("fcntl");
        const bool nonBlocking = (realFcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
        const int result = device_node::Device().Ioctl(file.get(), request, argument, nonBlocking);
        if (result < 0) {
            errno = -result;
            return -1;
        }
        return result;
    }
    static const auto real = Next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, call, argument);
}

static ssize_t LocalRead(int fd, void* data, size_t size) {
    if (std::shared_ptr<v4l2_compat::OpenFile> file = device_node::Find(fd)) {
        static const auto realFcntl = Next<int (*)(int, int, ...)>("fcntl");
        const bool nonBlocking = (realFcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
        const long result = device_node::Device().Read(file.get(), data, size, nonBlocking);
        if (result < 0) {
            errno = static_cast<int>(-result);
            return -1;
        }
        return result;
    }
    REAL(read);
    return real(fd, data, size);
}

EXPORT ssize_t read(int fd, void* data, size_t size) {
    return LocalRead(fd, data, size);
}

// glibc's fortified read, which programs built with _FORTIFY_SOURCE call.
EXPORT ssize_t __read_chk(int fd, void* data, size_t size, size_t capacity) {
    if (size > capacity) {
        static const auto fail = Next<void (*)()>("__chk_fail");
        fail();
    }
    return LocalRead(fd, data, size);
}

// A buffer's mapping is a real shared mapping of the queue's memfd, so munmap needs nothing of
// ours, and a buffer freed while mapped lives on in its mapping.
static void* LocalMmap(void* address, size_t length, int protection, int flags, int fd,
                       off_t offset) {
    REAL(mmap);
    if (device_node::Find(fd) != nullptr) {
        int memfd = -1;
        if ((flags & MAP_SHARED) == 0 || offset < 0 ||
            device_node::Device().MapTarget(static_cast<std::uint64_t>(offset), length, &memfd) !=
                0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return real(address, length, protection, flags, memfd, offset);
    }
    return real(address, length, protection, flags, fd, offset);
}

EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return LocalMmap(address, length, protection, flags, fd, offset);
}

EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                    off64_t offset) {
    return LocalMmap(address, length, protection, flags, fd, static_cast<off_t>(offset));
}

// What the system cannot see: a waiting event is an exception (POLLPRI), a queue in its error
// state POLLERR. A done buffer the system sees itself: the descriptor has a byte to read.
short Extra(const pollfd& entry) {
    std::shared_ptr<v4l2_compat::OpenFile> file = device_node::Find(entry.fd);
    if (file == nullptr) {
        return 0;
    }
    short extra = 0;
    if ((entry.events & POLLPRI) != 0 && device_node::Device().EventPending(file.get())) {
        extra |= POLLPRI;
    }
    if (device_node::Device().QueueFailed(file.get())) {
        extra |= POLLERR;
    }
    return extra;
}

static int LocalPoll(struct pollfd* fds, nfds_t count, int timeout) {
    REAL(poll);
    if (!device_node::Any()) {
        return real(fds, count, timeout);
    }
    bool pending = false;
    for (nfds_t i = 0; i < count && !pending; ++i) {
        pending = Extra(fds[i]) != 0;
    }
    int ready = real(fds, count, pending ? 0 : timeout);
    if (ready < 0) {
        return ready;
    }
    ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents |= Extra(fds[i]);
        ready += fds[i].revents != 0 ? 1 : 0;
    }
    return ready;
}

EXPORT int poll(struct pollfd* fds, nfds_t count, int timeout) {
    return LocalPoll(fds, count, timeout);
}

EXPORT int __poll_chk(struct pollfd* fds, nfds_t count, int timeout, size_t capacity) {
    if (capacity / sizeof(*fds) < count) {
        static const auto fail = Next<void (*)()>("__chk_fail");
        fail();
    }
    return LocalPoll(fds, count, timeout);
}

EXPORT int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional,
                  struct timeval* timeout) {
    REAL(select);
    if (!device_node::Any() || exceptional == nullptr) {
        return real(count, readable, writable, exceptional, timeout);
    }
    fd_set pending;
    FD_ZERO(&pending);
    bool any = false;
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd) {
        if (FD_ISSET(fd, exceptional)) {
            if (auto file = device_node::Find(fd);
                file != nullptr && device_node::Device().EventPending(file.get())) {
                FD_SET(fd, &pending);
                any = true;
            }
        }
    }
    if (!any) {
        return real(count, readable, writable, exceptional, timeout);
    }
    timeval now{0, 0};
    int ready = real(count, readable, writable, exceptional, &now);
    if (ready < 0) {
        return ready;
    }
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd) {
        if (FD_ISSET(fd, &pending) && !FD_ISSET(fd, exceptional)) {
            FD_SET(fd, exceptional);
            ++ready;
        }
    }
    return ready;
}

static int LocalStat(const char* path, struct stat* st) {
    if (IsDevice(path)) {
        device_node::FillStat(st);
        return 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, true); entry.kind != sysfs_view::Kind::kNone) {
        sysfs_view::FillStat(entry, st);
        return 0;
    }
    return RealStat(path, st);
}

EXPORT int stat(const char* path, struct stat* st) {
    return LocalStat(path, st);
}

EXPORT int stat64(const char* path, struct stat64* st) {
    return LocalStat(path, reinterpret_cast<struct stat*>(st));
}

static int LocalLstat(const char* path, struct stat* st) {
    if (IsDevice(path)) {
        device_node::FillStat(st);
        return 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, false); entry.kind != sysfs_view::Kind::kNone) {
        sysfs_view::FillStat(entry, st);
        return 0;
    }
    REAL(lstat);
    return real(path, st);
}

EXPORT int lstat(const char* path, struct stat* st) {
    return LocalLstat(path, st);
}

EXPORT int lstat64(const char* path, struct stat64* st) {
    return LocalLstat(path, reinterpret_cast<struct stat*>(st));
}

static int LocalFstat(int fd, struct stat* st) {
    if (device_node::Find(fd) != nullptr) {
        device_node::FillStat(st);
        return 0;
    }
    REAL(fstat);
    return real(fd, st);
}

EXPORT int fstat(int fd, struct stat* st) {
    return LocalFstat(fd, st);
}

EXPORT int fstat64(int fd, struct stat64* st) {
    return LocalFstat(fd, reinterpret_cast<struct stat*>(st));
}

static int LocalFstatat(int dirfd, const char* path, struct stat* st, int flags) {
    if ((path[0] == '/' && IsDevice(path)) ||
        ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0' && device_node::Find(dirfd) != nullptr)) {
        device_node::FillStat(st);
        return 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
        entry.kind != sysfs_view::Kind::kNone) {
        sysfs_view::FillStat(entry, st);
        return 0;
    }
    REAL(fstatat);
    return real(dirfd, path, st, flags);
}

EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return LocalFstatat(dirfd, path, st, flags);
}

EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return LocalFstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

// The forms programs built against glibc before 2.33 call (the version argument is the same
// struct stat layout on 64-bit Linux).
EXPORT int __xstat(int, const char* path, struct stat* st) {
    return LocalStat(path, st);
}
EXPORT int __xstat64(int, const char* path, struct stat64* st) {
    return LocalStat(path, reinterpret_cast<struct stat*>(st));
}
EXPORT int __lxstat(int, const char* path, struct stat* st) {
    return LocalLstat(path, st);
}
EXPORT int __lxstat64(int, const char* path, struct stat64* st) {
    return LocalLstat(path, reinterpret_cast<struct stat*>(st));
}
EXPORT int __fxstat(int, int fd, struct stat* st) {
    return LocalFstat(fd, st);
}
EXPORT int __fxstat64(int, int fd, struct stat64* st) {
    return LocalFstat(fd, reinterpret_cast<struct stat*>(st));
}
EXPORT int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) {
    return LocalFstatat(dirfd, path, st, flags);
}
EXPORT int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
    return LocalFstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
    if ((path[0] == '/' && IsDevice(path)) ||
        ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0' && device_node::Find(dirfd) != nullptr)) {
        struct stat st {};
        device_node::FillStat(&st);
        FillStatx(st, out);
        return 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
        entry.kind != sysfs_view::Kind::kNone) {
        struct stat st {};
        sysfs_view::FillStat(entry, &st);
        FillStatx(st, out);
        return 0;
    }
    REAL(statx);
    return real(dirfd, path, flags, mask, out);
}

// An empty listing for the class folder on a system that has none: a fresh private folder, removed
// once it is open (its listing then ends at once, as an empty folder's does).
static DIR* EmptyListing() {
    REAL(opendir);
    char path[] = "/tmp/pccam-v4l2-XXXXXX";
    if (mkdtemp(path) == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    DIR* dir = real(path);
    const int saved = errno;
    rmdir(path);
    errno = dir != nullptr ? errno : saved;
    return dir;
}

// Listings of /dev show the node (as /dev/videoN), and those of /sys/class/video4linux its link.
EXPORT DIR* opendir(const char* path) {
    REAL(opendir);
    DIR* dir = real(path);
    if (dev_listing::IsDevDirectory(path)) {
        Prepare();
        dev_listing::Follow(dir, DT_CHR);
    } else if (std::strncmp(path, "/sys/", 5) == 0) {
        Prepare();
        if (sysfs_view::IsClassDirectory(path)) {
            if (dir == nullptr && errno == ENOENT) {
                dir = EmptyListing();
            }
            dev_listing::Follow(dir, DT_LNK);
        }
    }
    return dir;
}

EXPORT int closedir(DIR* dir) {
    dev_listing::Forget(dir);
    REAL(closedir);
    return real(dir);
}

EXPORT void rewinddir(DIR* dir) {
    dev_listing::Rewound(dir);
    REAL(rewinddir);
    real(dir);
}

EXPORT struct dirent* readdir(DIR* dir) {
    REAL(readdir);
    struct dirent* entry = real(dir);
    return entry != nullptr ? entry : dev_listing::NodeEntry(dir);
}

EXPORT struct dirent64* readdir64(DIR* dir) {
    REAL(readdir64);
    struct dirent64* entry = real(dir);
    return entry != nullptr ? entry : dev_listing::NodeEntry64(dir);
}

EXPORT int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                   int (*compare)(const struct dirent**, const struct dirent**)) {
    REAL(scandir);
    const int count = real(path, list, filter, compare);
    const unsigned char type = ListingType(path);
    if (type == DT_UNKNOWN) {
        return count;
    }
    return WithNode(count, list, filter, compare, dev_listing::NewNodeEntry(type));
}

EXPORT int scandir64(const char* path, struct dirent64*** list,
                     int (*filter)(const struct dirent64*),
                     int (*compare)(const struct dirent64**, const struct dirent64**)) {
    REAL(scandir64);
    const int count = real(path, list, filter, compare);
    const unsigned char type = ListingType(path);
    if (type == DT_UNKNOWN) {
        return count;
    }
    return WithNode(count, list, filter, compare, dev_listing::NewNodeEntry64(type));
}

EXPORT int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* result) {
    REAL(glob);
    const size_t before = result != nullptr && (flags & GLOB_APPEND) != 0 ? result->gl_pathc : 0;
    return WithNodePath(real(pattern, flags, errfunc, result), pattern, flags, result, before);
}

EXPORT int glob64(const char* pattern, int flags, int (*errfunc)(const char*, int),
                  glob64_t* result) {
    REAL(glob64);
    const size_t before = result != nullptr && (flags & GLOB_APPEND) != 0 ? result->gl_pathc : 0;
    return WithNodePath(real(pattern, flags, errfunc, result), pattern, flags, result, before);
}

// The node and its sysfs have no extended attributes (ls -l asks for their ACL and security label).
EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    if (IsDevice(path) || Sysfs(path, true).kind != sysfs_view::Kind::kNone) {
        errno = ENODATA;
        return -1;
    }
    REAL(getxattr);
    return real(path, name, value, size);
}

EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    if (IsDevice(path) || Sysfs(path, false).kind != sysfs_view::Kind::kNone) {
        errno = ENODATA;
        return -1;
    }
    REAL(lgetxattr);
    return real(path, name, value, size);
}

EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
    if (IsDevice(path) || Sysfs(path, true).kind != sysfs_view::Kind::kNone) {
        return 0;
    }
    REAL(listxattr);
    return real(path, list, size);
}

EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
    if (IsDevice(path) || Sysfs(path, false).kind != sysfs_view::Kind::kNone) {
        return 0;
    }
    REAL(llistxattr);
    return real(path, list, size);
}

EXPORT int access(const char* path, int mode) {
    if (IsDevice(path)) {
        return (mode & X_OK) != 0 ? (errno = EACCES, -1) : 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, true); entry.kind != sysfs_view::Kind::kNone) {
        return SysfsAccess(entry, mode);
    }
    REAL(access);
    return real(path, mode);
}

EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
    if (path[0] == '/' && IsDevice(path)) {
        return (mode & X_OK) != 0 ? (errno = EACCES, -1) : 0;
    }
    if (const sysfs_view::Entry entry = Sysfs(path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
        entry.kind != sysfs_view::Kind::kNone) {
        return SysfsAccess(entry, mode);
    }
    REAL(faccessat);
    return real(dirfd, path, mode, flags);
}

// The device's sysfs links read as a USB camera's (`device` is its interface); realpath follows
// them (glibc's realpath reads links by itself, past readlink).
static ssize_t LocalReadlink(const char* path, char* buffer, size_t size) {
    if (const ssize_t length = SysfsReadlink(path, buffer, size); length != -2) {
        return length;
    }
    REAL(readlink);
    return real(path, buffer, size);
}

EXPORT ssize_t readlink(const char* path, char* buffer, size_t size) {
    return LocalReadlink(path, buffer, size);
}

EXPORT ssize_t __readlink_chk(const char* path, char* buffer, size_t size, size_t capacity) {
    if (size > capacity) {
        static const auto fail = Next<void (*)()>("__chk_fail");
        fail();
    }
    return LocalReadlink(path, buffer, size);
}

static ssize_t LocalReadlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    if (path[0] == '/') {
        if (const ssize_t length = SysfsReadlink(path, buffer, size); length != -2) {
            return length;
        }
    }
    REAL(readlinkat);
    return real(dirfd, path, buffer, size);
}

EXPORT ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    return LocalReadlinkat(dirfd, path, buffer, size);
}

EXPORT ssize_t __readlinkat_chk(int dirfd, const char* path, char* buffer, size_t size,
                                size_t capacity) {
    if (size > capacity) {
        static const auto fail = Next<void (*)()>("__chk_fail");
        fail();
    }
    return LocalReadlinkat(dirfd, path, buffer, size);
}

// The resolved path of a path in the device's sysfs, into `resolved` (PATH_MAX bytes) or, when
// that is null, a string of malloc's as realpath gives; null with `owned` false for other paths.
static char* SysfsRealpath(const char* path, char* resolved, bool* owned) {
    *owned = false;
    if (path == nullptr || std::strncmp(path, "/sys/", 5) != 0) {
        return nullptr;
    }
    Prepare();
    char buffer[PATH_MAX];
    if (sysfs_view::Look(path, true, buffer, sizeof(buffer)).kind == sysfs_view::Kind::kNone) {
        return nullptr;
    }
    *owned = true;
    if (resolved == nullptr) {
        return strdup(buffer);
    }
    std::memcpy(resolved, buffer, std::strlen(buffer) + 1);
    return resolved;
}

static char* LocalRealpath(const char* path, char* resolved) {
    bool owned = false;
    if (char* result = SysfsRealpath(path, resolved, &owned); owned) {
        return result;
    }
    REAL(realpath);
    return real(path, resolved);
}

EXPORT char* realpath(const char* path, char* resolved) {
    return LocalRealpath(path, resolved);
}

EXPORT char* __realpath_chk(const char* path, char* resolved, size_t capacity) {
    if (capacity < PATH_MAX) {
        static const auto fail = Next<void (*)()>("__chk_fail");
        fail();
    }
    return LocalRealpath(path, resolved);
}

EXPORT char* canonicalize_file_name(const char* path) {
    bool owned = false;
    if (char* result = SysfsRealpath(path, nullptr, &owned); owned) {
        return result;
    }
    REAL(canonicalize_file_name);
    return real(path);
}

}  // extern "C"

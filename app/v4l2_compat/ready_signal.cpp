#include "app/v4l2_compat/ready_signal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace v4l2_compat {
namespace {

// The system's own answer: fstat and close are taken over by the layer, so these go to the
// kernel directly.
bool Identity(int fd, dev_t* device, ino_t* inode) {
    struct stat st {};
    if (syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) != 0) {
        return false;
    }
    *device = st.st_dev;
    *inode = st.st_ino;
    return S_ISSOCK(st.st_mode);
}

void CloseQuietly(int fd) {
    if (fd >= 0) {
        syscall(SYS_close, fd);
    }
}

}  // namespace

int ReadySignal::Create(int flags) {
    // Made non-blocking as the program asks, with no call of its own for it: the flag is the
    // program's end's (and its duplicate's, the reader); the writer's never matters, since the
    // layer sends without waiting whatever it is.
    int pair[2];
    const int type = SOCK_STREAM | SOCK_CLOEXEC | ((flags & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0);
    if (socketpair(AF_UNIX, type, 0, pair) != 0) {
        return -1;
    }
    const int client = pair[0];
    writer_ = pair[1];
    reader_ = fcntl(client, F_DUPFD_CLOEXEC, 0);
    dev_t writerDevice = 0;
    if (reader_ < 0 || !Identity(client, &device_, &clientInode_) ||
        !Identity(writer_, &writerDevice, &writerInode_) ||
        ((flags & O_CLOEXEC) == 0 && fcntl(client, F_SETFD, 0) != 0)) {
        const int saved = errno;
        CloseQuietly(client);
        Close();
        errno = saved;
        return -1;
    }
    return client;
}

void ReadySignal::Close() {
    CloseQuietly(reader_);
    CloseQuietly(writer_);
    reader_ = writer_ = -1;
    raised_ = false;
}

bool ReadySignal::IsClientEnd(int fd) const {
    dev_t device = 0;
    ino_t inode = 0;
    return fd >= 0 && Identity(fd, &device, &inode) && device == device_ && inode == clientInode_;
}

bool ReadySignal::IsPrivate(int fd) const {
    if (fd < 0 || (fd != reader_ && fd != writer_)) {
        return false;
    }
    dev_t device = 0;
    ino_t inode = 0;
    return Identity(fd, &device, &inode) && device == device_ &&
           inode == (fd == reader_ ? clientInode_ : writerInode_);
}

bool ReadySignal::Intact() const {
    dev_t device = 0;
    ino_t inode = 0;
    return IsClientEnd(reader_) && Identity(writer_, &device, &inode) && device == device_ &&
           inode == writerInode_;
}

void ReadySignal::MoveOffNumber(int fd) {
    for (int* own : {&reader_, &writer_}) {
        if (*own == fd) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (moved >= 0) {
                CloseQuietly(fd);
            }
            *own = moved;
        }
    }
}

void ReadySignal::Raise() {
    if (raised_ || !Intact()) {
        return;
    }
    const char byte = 1;
    raised_ = send(writer_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

void ReadySignal::Lower() {
    if (!raised_ || !Intact()) {
        return;
    }
    char byte = 0;
    raised_ = recv(reader_, &byte, 1, MSG_DONTWAIT) != 1;
}

}  // namespace v4l2_compat

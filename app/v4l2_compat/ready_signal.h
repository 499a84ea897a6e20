// What a program's descriptor of the device is: one end of a socket pair, whose other end the
// layer keeps. A byte waits in it while a done buffer (or a queue error) does, so poll, select
// and epoll see the device ready with no help of ours; every duplicate of the descriptor shares
// it, and the layer never signals through a number the program may close and reuse.
#pragma once

#include <sys/types.h>

#include <array>

namespace v4l2_compat {

class ReadySignal {
  public:
    // Makes the pair; the program's end (with O_NONBLOCK and O_CLOEXEC as `flags` ask), or -1
    // with errno set.
    int Create(int flags);
    // Closes the layer's own descriptors (the program closes its own).
    void Close();

    // Whether `fd` is still the program's end of this pair (and not a file that took its number
    // after a close the layer did not see).
    bool IsClientEnd(int fd) const;
    // Whether `fd` is one of the descriptors the layer keeps for itself (still, and not a file
    // that took its number after a close the layer did not see).
    bool IsPrivate(int fd) const;
    // The layer's own descriptors (-1 where closed).
    std::array<int, 2> Descriptors() const { return {reader_, writer_}; }
    // The layer's descriptors move when a program means to dup2 onto one of their numbers.
    void MoveOffNumber(int fd);

    // Ready (a byte waiting) or not; each is idempotent.
    void Raise();
    void Lower();

  private:
    bool Intact() const;

    int reader_ = -1;  // a duplicate of the program's end, kept to take the byte back
    int writer_ = -1;  // the other end
    dev_t device_ = 0;
    ino_t clientInode_ = 0;
    ino_t writerInode_ = 0;
    bool raised_ = false;
};

}  // namespace v4l2_compat

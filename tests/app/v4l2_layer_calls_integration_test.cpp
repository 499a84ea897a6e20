// The V4L2 layer inside a program of ours: this test links the layer the way a preload puts it in
// front of libc, and makes the calls programs make on the device (open, dup, dup2, close behind
// the layer's back, fork, poll, read, mmap, exit while streaming), so that the sanitizer builds see
// the layer itself. Calls that need a fresh process (a camera of another kind, exit) run this same
// program again with PCCAM_LAYER_SCENARIO naming what it does.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

constexpr const char* kDevice = "/dev/video-pccam0";

int Xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool SetFormat(int fd, std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
               std::uint32_t* sizeImage = nullptr) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    if (Xioctl(fd, VIDIOC_S_FMT, &format) != 0) {
        return false;
    }
    if (sizeImage != nullptr) {
        *sizeImage = format.fmt.pix.sizeimage;
    }
    return format.fmt.pix.width == width && format.fmt.pix.height == height;
}

int RequestBuffers(int fd, std::uint32_t count) {
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    return Xioctl(fd, VIDIOC_REQBUFS, &request) == 0 ? static_cast<int>(request.count) : -1;
}

int Queue(int fd, std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return Xioctl(fd, VIDIOC_QBUF, &buffer);
}

int Dequeue(int fd, v4l2_buffer* buffer) {
    *buffer = {};
    buffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer->memory = V4L2_MEMORY_MMAP;
    return Xioctl(fd, VIDIOC_DQBUF, buffer);
}

int StreamOn(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return Xioctl(fd, VIDIOC_STREAMON, &type);
}

int StreamOff(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return Xioctl(fd, VIDIOC_STREAMOFF, &type);
}

// A small YUYV stream with `count` buffers, each queued, running.
bool StartSmallStream(int fd, int count = 3) {
    return SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120) && RequestBuffers(fd, count) == count && [&] {
        for (int i = 0; i < count; ++i) {
            if (Queue(fd, static_cast<std::uint32_t>(i)) != 0) {
                return false;
            }
        }
        return true;
    }() && StreamOn(fd) == 0;
}

bool PollIn(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLIN) != 0;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const char* path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// --- Scenarios run in a process of their own -----------------------------------------------
// Each exits 0 when all went as it should, or with the number of the check that failed (its
// reason on stderr).

[[noreturn]] void Fail(int code, const char* what) {
    std::fprintf(stderr, "scenario check %d failed: %s (errno %s)\n", code, what,
                 std::strerror(errno));
    std::fflush(stderr);
    _exit(code);
}

// Streams and exits with the stream running (mmap), or in the middle of read().
[[noreturn]] void ExitWhileStreaming(bool reading) {
    const int fd = open(kDevice, O_RDWR);
    if (fd < 0) {
        Fail(10, "open");
    }
    if (reading) {
        std::vector<char> part(1000);
        if (!SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120) ||
            read(fd, part.data(), part.size()) != 1000) {
            Fail(11, "read");
        }
    } else {
        v4l2_buffer buffer;
        if (!StartSmallStream(fd) || Dequeue(fd, &buffer) != 0 || Queue(fd, buffer.index) != 0) {
            Fail(12, "stream");
        }
    }
    std::exit(0);
}

// Streams `frames` frames (YUYV 160x120), the whole frames read or dequeued, and closes.
void StreamFrames(int frames) {
    const int fd = open(kDevice, O_RDWR);
    if (fd < 0) {
        Fail(20, "open");
    }
    if (std::getenv("PCCAM_V4L2_RECORD_USB") != nullptr) {
        Fail(21, "the recording is passed on to the programs this one starts");
    }
    v4l2_buffer buffer;
    if (!StartSmallStream(fd)) {
        Fail(22, "start");
    }
    for (int i = 0; i < frames; ++i) {
        if (Dequeue(fd, &buffer) != 0 || Queue(fd, buffer.index) != 0) {
            Fail(23, "dequeue");
        }
    }
    close(fd);
}

// A replay that runs out: the queue's error state, and nothing but it, until STREAMOFF.
[[noreturn]] void UntilTheCameraIsGone() {
    const int fd = open(kDevice, O_RDWR);
    if (fd < 0 || !StartSmallStream(fd)) {
        Fail(30, "start");
    }
    int frames = 0;
    v4l2_buffer buffer;
    while (true) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1) {
            Fail(31, "poll timed out");
        }
        if (Dequeue(fd, &buffer) != 0) {
            break;
        }
        if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
            Fail(32, "a buffer flagged as an error instead of the queue's error state");
        }
        if (++frames > 50 || Queue(fd, buffer.index) != 0) {
            Fail(33, "frames went on after the recording's end");
        }
    }
    if (errno != EIO) {
        Fail(34, "DQBUF after the end did not answer EIO");
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLERR) == 0) {
        Fail(35, "poll does not report POLLERR");
    }
    if (Dequeue(fd, &buffer) == 0 || errno != EIO || Queue(fd, 0) == 0 || errno != EIO) {
        Fail(36, "DQBUF or QBUF left the error state before STREAMOFF");
    }
    if (StreamOff(fd) != 0 || Dequeue(fd, &buffer) == 0 || errno != EINVAL) {
        Fail(37, "STREAMOFF did not end the error state");
    }
    std::fprintf(stderr, "frames before the end: %d\n", frames);
    close(fd);
    std::exit(0);
}

// A stream that cannot start (a replay of another format): reads fail alike each time, and
// buffers can still be asked for afterwards.
[[noreturn]] void ReadWithAFailedStart() {
    const int fd = open(kDevice, O_RDWR);
    std::vector<char> frame(320 * 240 * 2);
    if (fd < 0 || !SetFormat(fd, V4L2_PIX_FMT_YUYV, 320, 240)) {
        Fail(40, "open");
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (read(fd, frame.data(), frame.size()) >= 0 || errno != EIO) {
            Fail(41, "read of a stream that did not start");
        }
    }
    if (RequestBuffers(fd, 2) != 2) {
        Fail(42, "REQBUFS after a failed read");
    }
    close(fd);
    std::exit(0);
}

// One frame read whole, or in pieces of `piece` bytes (after a read of nothing), into
// PCCAM_LAYER_OUT.
[[noreturn]] void ReadOneFrame(size_t piece) {
    const int fd = open(kDevice, O_RDWR);
    std::uint32_t size = 0;
    if (fd < 0 || !SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120, &size)) {
        Fail(50, "open");
    }
    std::vector<char> frame(size);
    if (piece == 0) {
        if (read(fd, frame.data(), size) != static_cast<ssize_t>(size)) {
            Fail(51, "a whole frame");
        }
    } else {
        if (read(fd, frame.data(), 0) != 0) {
            Fail(52, "a read of nothing");
        }
        for (size_t at = 0; at < size;) {
            const ssize_t got = read(fd, frame.data() + at, std::min(piece, size - at));
            if (got <= 0 || static_cast<size_t>(got) != std::min(piece, size - at)) {
                Fail(53, "a piece");
            }
            at += static_cast<size_t>(got);
        }
    }
    WriteAll(std::getenv("PCCAM_LAYER_OUT"), frame);
    close(fd);
    std::exit(0);
}

// Runs the scenario the environment names, before the tests start; nothing otherwise.
const bool kScenarioRan = [] {
    const char* name = std::getenv("PCCAM_LAYER_SCENARIO");
    if (name == nullptr) {
        return false;
    }
    const std::string scenario = name;
    if (scenario == "exit-while-streaming") {
        ExitWhileStreaming(false);
    } else if (scenario == "exit-while-reading") {
        ExitWhileStreaming(true);
    } else if (scenario == "stream-frames") {
        StreamFrames(3);
        std::exit(0);
    } else if (scenario == "until-gone") {
        UntilTheCameraIsGone();
    } else if (scenario == "read-failed-start") {
        ReadWithAFailedStart();
    } else if (scenario == "read-whole") {
        ReadOneFrame(0);
    } else if (scenario == "read-pieces") {
        ReadOneFrame(4096);
    }
    Fail(99, "no such scenario");
}();

class V4l2Layer : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-layer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs this program again for `scenario` with `environment` added; its exit code (-signal
    // when a signal ended it), its stderr in err_.
    int Scenario(const std::string& scenario, std::vector<std::string> environment = {}) {
        environment.push_back("PCCAM_LAYER_SCENARIO=" + scenario);
        environment.push_back("PCCAM_REGISTRY=" + (dir_ / "registry.reg").string());
        std::vector<std::string> strings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "PCCAM_", 6) != 0) {
                strings.emplace_back(*entry);
            }
        }
        strings.insert(strings.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& entry : strings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string errPath = (dir_ / "scenario.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            return -1000;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        err_ = ReadAll(errPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::filesystem::path dir_;
    std::string err_;
};

TEST_F(V4l2Layer, ADuplicateKeepsSignallingAfterTheFirstNumberIsReused) {
    const int fd = open(kDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120));
    ASSERT_EQ(RequestBuffers(fd, 2), 2);
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(close(fd), 0);
    // A plain file takes the first number.
    const std::string path = (dir_ / "plain").string();
    const int plain = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(plain, fd);
    ASSERT_EQ(Queue(copy, 0), 0);
    ASSERT_EQ(Queue(copy, 1), 0);
    ASSERT_EQ(StreamOn(copy), 0);
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(PollIn(copy, 10000)) << frame;
        v4l2_buffer buffer;
        ASSERT_EQ(Dequeue(copy, &buffer), 0);
        ASSERT_EQ(Queue(copy, buffer.index), 0);
    }
    ASSERT_EQ(StreamOff(copy), 0);
    // Nothing of the device went into the file, and the file is the system's.
    struct stat st {};
    ASSERT_EQ(fstat(plain, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(ReadAll(path), "");
    close(plain);
    close(copy);
}

TEST_F(V4l2Layer, Dup2OntoItselfIsOneDescriptor) {
    const int fd = open(kDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120));
    ASSERT_EQ(RequestBuffers(fd, 2), 2);  // this open owns the queue
    v4l2_event_subscription subscription{};
    subscription.type = V4L2_EVENT_CTRL;
    subscription.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(Xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription), 0);
    ASSERT_EQ(dup2(fd, fd), fd);
    ASSERT_EQ(close(fd), 0);
    // The open is gone with its one descriptor: another open owns the queue, and a control it
    // sets tells no freed open.
    const int other = open(kDevice, O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(RequestBuffers(other, 2), 2);
    v4l2_control control{V4L2_CID_BRIGHTNESS, 64};
    EXPECT_EQ(Xioctl(other, VIDIOC_S_CTRL, &control), 0);
    EXPECT_EQ(RequestBuffers(other, 0), 0);
    close(other);
}

TEST_F(V4l2Layer, ADescriptorClosedBehindTheLayersBackIsNotTheCamera) {
    struct Way {
        const char* name;
        void (*close)(int fd);
    } ways[] = {
        {"raw system call", [](int fd) { syscall(SYS_close, fd); }},
        {"close_range",
         [](int fd) { close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0); }},
        {"fclose of fdopen", [](int fd) { fclose(fdopen(fd, "r")); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const int fd = open(kDevice, O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SetFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120));
        ASSERT_EQ(RequestBuffers(fd, 2), 2);
        way.close(fd);
        const std::string path = (dir_ / "plain").string();
        const int plain = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(plain, fd);
        v4l2_capability cap{};
        EXPECT_EQ(ioctl(plain, VIDIOC_QUERYCAP, &cap), -1);
        EXPECT_EQ(errno, ENOTTY);
        struct stat st {};
        ASSERT_EQ(fstat(plain, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        close(plain);
        // The stale open let the queue go.
        const int other = open(kDevice, O_RDWR);
        ASSERT_GE(other, 0);
        EXPECT_EQ(RequestBuffers(other, 2), 2);
        EXPECT_EQ(RequestBuffers(other, 0), 0);
        close(other);
    }
}

TEST_F(V4l2Layer, AForkedChildHasNoCameraAndLeavesTheParentsStreamAlone) {
    const int fd = open(kDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(StartSmallStream(fd));
    v4l2_buffer buffer;
    ASSERT_EQ(Dequeue(fd, &buffer), 0);
    ASSERT_EQ(Queue(fd, buffer.index), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The descriptor is the system's here: no V4L2 call answers, and closing it is only that.
        v4l2_capability cap{};
        const bool answered = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        close(fd);
        _exit(answered ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(PollIn(fd, 10000));
        ASSERT_EQ(Dequeue(fd, &buffer), 0);
        ASSERT_EQ(Queue(fd, buffer.index), 0);
    }
    EXPECT_EQ(StreamOff(fd), 0);
    close(fd);
}

TEST_F(V4l2Layer, AnOpensFlagsAreTheDescriptorsAndANonBlockingOneNeverWaits) {
    struct Case {
        int flags;
        bool nonBlocking;
        bool closeOnExec;
    };
    for (const Case& c : {Case{O_RDWR, false, false}, Case{O_RDWR | O_NONBLOCK, true, false},
                          Case{O_RDWR | O_CLOEXEC, false, true},
                          Case{O_RDWR | O_NONBLOCK | O_CLOEXEC, true, true}}) {
        SCOPED_TRACE(c.flags);
        const int fd = open(kDevice, c.flags);
        ASSERT_GE(fd, 0);
        // Asserted: a blocking descriptor would make the wait below hang.
        ASSERT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.closeOnExec);
        if (c.nonBlocking) {
            // No event waiting: the answer comes at once (a blocking open would wait here).
            v4l2_event event{};
            EXPECT_EQ(ioctl(fd, VIDIOC_DQEVENT, &event), -1);
            EXPECT_EQ(errno, ENOENT);
        }
        close(fd);
    }
}

TEST_F(V4l2Layer, CallsEveryDescriptorAnswersAndABlockingEventWait) {
    const int fd = open(kDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    int on = 1;
    ASSERT_EQ(ioctl(fd, FIONBIO, &on), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    on = 0;
    ASSERT_EQ(ioctl(fd, FIONBIO, &on), 0);
    ASSERT_EQ(ioctl(fd, FIOCLEX), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // A blocking DQEVENT waits for the event another open's set causes.
    v4l2_event_subscription subscription{};
    subscription.type = V4L2_EVENT_CTRL;
    subscription.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(Xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription), 0);
    v4l2_event event{};
    int result = -2;
    std::thread waiter([&] { result = Xioctl(fd, VIDIOC_DQEVENT, &event); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int other = open(kDevice, O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_control control{V4L2_CID_BRIGHTNESS, 48};
    ASSERT_EQ(Xioctl(other, VIDIOC_S_CTRL, &control), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(event.id, static_cast<std::uint32_t>(V4L2_CID_BRIGHTNESS));
    EXPECT_EQ(event.u.ctrl.value, 48);
    // Non-blocking, with nothing waiting: at once.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(ioctl(fd, VIDIOC_DQEVENT, &event), -1);
    EXPECT_EQ(errno, ENOENT);
    close(other);
    close(fd);
}

TEST_F(V4l2Layer, ListingsOfDevShowTheNodeOnce) {
    std::vector<std::string> listed;
    DIR* dir = opendir("/dev");
    ASSERT_NE(dir, nullptr);
    for (int pass = 0; pass < 2; ++pass) {  // and again after rewinddir
        while (const dirent* entry = readdir(dir)) {
            listed.emplace_back(entry->d_name);
        }
        rewinddir(dir);
    }
    closedir(dir);
    dirent** list = nullptr;
    const int count = scandir("/dev/", &list, nullptr, alphasort);
    ASSERT_GE(count, 0);
    std::vector<std::string> scanned;
    for (int i = 0; i < count; ++i) {
        scanned.emplace_back(list[i]->d_name);
        std::free(list[i]);
    }
    std::free(list);
    EXPECT_TRUE(std::is_sorted(scanned.begin(), scanned.end()));
    // The node is the one name the system does not have, and it opens as the camera.
    std::vector<std::string> ours;
    for (const std::string& name : scanned) {
        struct stat st {};
        if (name.rfind("video", 0) == 0 &&
            syscall(SYS_newfstatat, AT_FDCWD, ("/dev/" + name).c_str(), &st, 0) != 0) {
            ours.push_back(name);
        }
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ours[0]), 2);
    const int fd = open(("/dev/" + ours[0]).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    close(fd);

    // glob finds it among the system's video nodes (sorted with them), alone when the pattern
    // names it, and appended after what a first call found; other patterns are the system's.
    const std::string node = "/dev/" + ours[0];
    glob_t found{};
    ASSERT_EQ(glob("/dev/video*", 0, nullptr, &found), 0);
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), node), 1);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    ASSERT_EQ(glob(node.c_str(), GLOB_APPEND, nullptr, &found), 0);
    ASSERT_EQ(found.gl_pathc, paths.size() + 1);
    EXPECT_EQ(found.gl_pathv[paths.size()], node);
    EXPECT_EQ(found.gl_pathv[found.gl_pathc], nullptr);
    globfree(&found);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own glob wrapper reads the list from its start, leading null slots
    // included, and faults on any GLOB_DOOFFS result, ours or the system's: only here.
    glob_t offset{};
    offset.gl_offs = 2;
    ASSERT_EQ(glob(node.c_str(), GLOB_DOOFFS, nullptr, &offset), 0);
    ASSERT_EQ(offset.gl_pathc, 1u);
    EXPECT_EQ(offset.gl_pathv[0], nullptr);
    EXPECT_EQ(offset.gl_pathv[2], node);
    globfree(&offset);
#endif
    glob_t none{};
    EXPECT_EQ(glob("/dev/pccam-no-such-node*", 0, nullptr, &none), GLOB_NOMATCH);
    globfree(&none);
}

// Programs that look cameras up in sysfs find the node there, as a USB camera: the class folder
// lists it, its files read through every way in, and its device link leads to the camera's ids.
TEST_F(V4l2Layer, SysfsShowsTheNodeAsAUsbCamera) {
    std::vector<std::string> listed;
    DIR* dir = opendir("/sys/class/video4linux");
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            listed.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::vector<std::string> ours;
    for (const std::string& name : listed) {
        struct stat st {};
        if (syscall(SYS_newfstatat, AT_FDCWD, ("/sys/class/video4linux/" + name).c_str(), &st, 0) !=
            0) {
            ours.push_back(name);
        }
    }
    ASSERT_EQ(ours.size(), 1u);
    const std::string node = ours[0];
    const std::string n = node.substr(5);
    const std::string base = "/sys/class/video4linux/" + node;
    dirent** list = nullptr;
    const int count = scandir("/sys/class/video4linux", &list, nullptr, alphasort);
    ASSERT_GE(count, 1);
    int scanned = 0;
    for (int i = 0; i < count; ++i) {
        scanned += node == list[i]->d_name ? 1 : 0;
        std::free(list[i]);
    }
    std::free(list);
    EXPECT_EQ(scanned, 1);
    struct stat folder {};
    ASSERT_EQ(stat("/sys/class/video4linux", &folder), 0);  // the system's, or the view's
    EXPECT_TRUE(S_ISDIR(folder.st_mode));

    const struct {
        std::string path;
        std::string text;
    } files[] = {
        {base + "/name", "pccam ov7620 camera\n"},
        {base + "/dev", "81:" + n + "\n"},
        {base + "/index", "0\n"},
        {base + "/uevent", "MAJOR=81\nMINOR=" + n + "\nDEVNAME=" + node + "\n"},
        {base + "/device/../idVendor", "1209\n"},
        {base + "/device/../idProduct", "0001\n"},
        {"/sys/dev/char/81:" + n + "/device/../product", "pccam ov7620 camera\n"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char text[256] = {};
        EXPECT_EQ(read(fd, text, sizeof(text) - 1), static_cast<ssize_t>(file.text.size()));
        close(fd);
        EXPECT_EQ(text, file.text);
        FILE* stream = fopen(file.path.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        std::memset(text, 0, sizeof(text));
        EXPECT_EQ(fread(text, 1, sizeof(text) - 1, stream), file.text.size());
        fclose(stream);
        EXPECT_EQ(text, file.text);
        std::ifstream in(file.path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file.text);
        struct stat st {};
        ASSERT_EQ(stat(file.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(access(file.path.c_str(), R_OK), 0);
        EXPECT_EQ(access(file.path.c_str(), W_OK), -1);
        EXPECT_EQ(open(file.path.c_str(), O_WRONLY), -1);
        EXPECT_EQ(errno, EACCES);
    }

    // The links, as the kernel lays out a USB camera's.
    char target[256] = {};
    ASSERT_GT(readlink((base + "/device").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../../../1-1:1.0");
    struct stat st {};
    ASSERT_EQ(lstat((base + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((base + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char* camera = realpath((base + "/device/..").c_str(), nullptr);
    ASSERT_NE(camera, nullptr);
    EXPECT_STREQ(camera, "/sys/devices/pccam/usb1/1-1");
    std::free(camera);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(base.c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(resolved), "/sys/devices/pccam/usb1/1-1/1-1:1.0/video4linux/" + node);
    // Anything else there is the system's (which has none of it).
    EXPECT_EQ(open((base + "/nothing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readlink((base + "/name").c_str(), target, sizeof(target)), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Chromium passes the request as a signed int, so read requests come sign-extended; the kernel
// takes 32 bits of it, and so must the layer.
TEST_F(V4l2Layer, ARequestPassedAsASignedIntIsTheSameRequest) {
    const int fd = open(kDevice, O_RDWR);
    ASSERT_GE(fd, 0);
    const int request = static_cast<int>(VIDIOC_QUERYCAP);
    ASSERT_LT(request, 0);
    v4l2_capability cap{};
    ASSERT_EQ(ioctl(fd, static_cast<unsigned long>(static_cast<long>(request)), &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.card), "pccam ov7620 camera");
    close(fd);
}

TEST_F(V4l2Layer, AProgramExitingWhileItStreamsExitsCleanly) {
    for (const char* scenario : {"exit-while-streaming", "exit-while-reading"}) {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(Scenario(scenario), 0) << err_;
        EXPECT_EQ(err_.find("Sanitizer"), std::string::npos) << err_;
        EXPECT_EQ(err_.find("runtime error"), std::string::npos) << err_;
    }
}

TEST_F(V4l2Layer, ReadHandsOutAFrameAcrossReads) {
    const std::string whole = (dir_ / "whole").string();
    const std::string pieces = (dir_ / "pieces").string();
    ASSERT_EQ(Scenario("read-whole", {"PCCAM_LAYER_OUT=" + whole}), 0) << err_;
    ASSERT_EQ(Scenario("read-pieces", {"PCCAM_LAYER_OUT=" + pieces}), 0) << err_;
    const std::string frame = ReadAll(whole);
    EXPECT_EQ(frame.size(), 160u * 120 * 2);
    EXPECT_TRUE(ReadAll(pieces) == frame);
}

TEST_F(V4l2Layer, ACameraThatGoesAwayIsTheQueuesErrorState) {
    const std::string capture = (dir_ / "three.pcap").string();
    ASSERT_EQ(Scenario("stream-frames", {"PCCAM_V4L2_RECORD_USB=" + capture}), 0) << err_;
    ASSERT_TRUE(std::filesystem::exists(capture));
    EXPECT_EQ(Scenario("until-gone", {"PCCAM_V4L2_DEVICE=replay:" + capture}), 0) << err_;
    EXPECT_EQ(Scenario("read-failed-start", {"PCCAM_V4L2_DEVICE=replay:" + capture}), 0) << err_;
}

}  // namespace

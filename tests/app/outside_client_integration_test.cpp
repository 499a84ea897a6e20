// The files `pccam stream` writes, read by an outside client: ffprobe decodes every frame and
// reports the size, pixel format and frame count the stream was asked for.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OutsideClient : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pccam-outside-client-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a shell command in the test's folder with its own settings file; the exit code.
    int Run(const std::string& command) {
        const std::string line = "cd '" + dir_.string() + "' && PCCAM_REGISTRY='" +
                                 (dir_ / "registry.reg").string() + "' " + command +
                                 " >stdout.txt 2>stderr.txt";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Out() { return Read(dir_ / "stdout.txt"); }
    std::string Err() { return Read(dir_ / "stderr.txt"); }

    std::filesystem::path dir_;
};

TEST_F(OutsideClient, FfprobeReadsEveryFrameOfTheStreamFiles) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffprobe is not installed (scripts/setup.sh installs it)";
    }
    struct Case {
        const char* sensor;
        const char* format;
        const char* size;
        int frames;
        const char* file;
        const char* expected;  // ffprobe's width, height, pixel format and decoded frames
    } cases[] = {
        {"ov7620", "i420", "320x240", 5, "a.y4m", "width=320\nheight=240\npix_fmt=yuv420p\n"},
        {"hei", "yuy2", "352x288", 4, "b.y4m", "width=352\nheight=288\npix_fmt=yuv422p\n"},
        {"sanyo", "tjpg", "640x480", 3, "c.mjpeg", "width=640\nheight=480\npix_fmt=yuvj420p\n"},
        {"ov7620", "tjpg", "176x144", 6, "d.mjpeg", "width=176\nheight=144\npix_fmt=yuvj420p\n"},
        // The video decoder's 640x480 frames are the 640x240 fields it codes.
        {"saa7111", "tjpg", "640x480", 2, "e.mjpeg", "width=640\nheight=240\npix_fmt=yuvj420p\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sensor) + " " + c.format + " " + c.size);
        ASSERT_EQ(
            Run(std::string("'" PCCAM_PROGRAM "' stream --sensor ") + c.sensor + " -f " + c.format +
                " -s " + c.size + " -C " + std::to_string(c.frames) + " -o " + c.file),
            0)
            << Err();
        ASSERT_EQ(Run(std::string("ffprobe -v error -count_frames -select_streams v:0 "
                                  "-show_entries stream=width,height,pix_fmt,nb_read_frames "
                                  "-of default=noprint_wrappers=1 ") +
                      c.file),
                  0)
            << Err();
        EXPECT_EQ(Out(),
                  std::string(c.expected) + "nb_read_frames=" + std::to_string(c.frames) + "\n");
        EXPECT_EQ(Err(), "");  // every frame decoded without a complaint
    }
}

}  // namespace

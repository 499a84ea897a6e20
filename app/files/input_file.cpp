/*
 * Loads a file or standard input with a single fread of limit + 1 bytes, then trims the vector to
 * what may be kept.
 */
#include "app/files/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace input_file {

bool Read(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes,
          bool* longer, std::string* error) {
    const bool standardInput = path == "-";
    std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte past the limit tells a longer file without reading it all.
    bytes->resize(limit + 1);
    errno = 0;
    const std::size_t got = std::fread(bytes->data(), 1, bytes->size(), file);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose can change it; zero means fread failed without giving a reason, and EIO
    // stands in below.
    const int reason = errno;
    if (!standardInput) {
        std::fclose(file);
    }
    if (failed) {
        *error = "cannot read " + (standardInput ? std::string("standard input") : path) + ": " +
                 std::strerror(reason != 0 ? reason : EIO);
        return false;
    }
    *longer = got > limit;
    // With a limit of 10 and a 12-byte file, got is 11, so *longer is true and ten bytes stay.
    bytes->resize(got > limit ? limit : got);
    return true;
}

}  // namespace input_file

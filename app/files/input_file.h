// Reading an input file for any command, bounded and with the system's reason on failure
// ("cannot read x.frame: No such file or directory", "...: Is a directory"). "-" is standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace input_file {

// Reads at most `limit` bytes into *bytes; *longer tells whether the file holds more.
bool Read(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes,
          bool* longer, std::string* error);

}  // namespace input_file

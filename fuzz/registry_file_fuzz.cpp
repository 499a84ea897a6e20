// The settings file with arbitrary contents: loaded, two values stored (one in a key such files
// tend to have, one in a new key) and saved, then loaded again. A save that succeeds must bring
// both values back; a file that could not be read must be left byte for byte.
//
// Malformed lines are reported on stderr; run with -close_fd_mask=2 to keep the output quiet.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/kernel/registry.h"

namespace {

const std::string& FilePath() {
    static const std::string path = fuzz::ScratchFolder() + "/registry.reg";
    return path;
}

std::string ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Holds(const std::string& key, const std::string& name, ULONG type,
           const std::vector<UCHAR>& data) {
    ULONG storedType = 0;
    std::vector<UCHAR> stored;
    return registry::ReadValue(key, name, &storedType, &stored) && storedType == type &&
           stored == data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string& path = FilePath();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

    std::string error;
    const bool readable = registry::UseFile(path, &error);
    const std::string existing = "HKEY_LOCAL_MACHINE\\A";
    const std::string added = "HKEY_LOCAL_MACHINE\\SOFTWARE\\pccam fuzz \"new\"";
    const std::vector<UCHAR> dword = {1, 2, 3, 4};
    const std::vector<UCHAR> string = {'x', 0, '\\', 0, '"', 0, 0, 0};
    registry::WriteValue(existing, "A", REG_DWORD, dword);
    registry::WriteValue(added, "", REG_SZ, string);
    const bool saved = registry::Flush(&error);
    if (!readable && ReadBack(path) != text) {
        std::abort();  // a file that could not be read was replaced
    }
    if (saved) {
        if (!registry::UseFile(path, &error) || !Holds(existing, "a", REG_DWORD, dword) ||
            !Holds(added, "", REG_SZ, string)) {
            std::abort();  // a saved value did not come back
        }
    }
    registry::UseMemoryOnly();
    return 0;
}

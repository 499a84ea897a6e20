#include "app/v4l2_compat/sysfs_view.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/v4l2_compat/device_node.h"

namespace sysfs_view {
namespace {

// The ids a camera of this kind answers with when nothing says otherwise: those the emulated
// camera's descriptors carry.
constexpr unsigned kVendor = 0x1209;
constexpr unsigned kProduct = 0x0001;

// The camera's folder, where a USB camera's would be (a bus of its own, port 1).
constexpr char kCamera[] = "/sys/devices/pccam/usb1/1-1";
constexpr char kClass[] = "/sys/class/video4linux";

constexpr int kPath = 96;
constexpr int kText = 128;
struct Node {
    char path[kPath];
    Kind kind;
    char text[kText];
};
constexpr int kNodes = 20;

// Built once, then only read: static storage, so a look-up never allocates. Constant-initialized:
// another library's constructor may look a path up before this library's own initializers run,
// which must not then wipe the view.
struct View {
    bool active;
    int count;
    Node nodes[kNodes];
};
constinit View gView{};
std::once_flag gPrepared;

void Add(Kind kind, const char* text, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Add(Kind kind, const char* text, const char* format, ...) {
    if (gView.count == kNodes) {
        return;
    }
    Node& node = gView.nodes[gView.count++];
    va_list args;
    va_start(args, format);
    std::vsnprintf(node.path, sizeof(node.path), format, args);
    va_end(args);
    node.kind = kind;
    std::snprintf(node.text, sizeof(node.text), "%s", text != nullptr ? text : "");
}

const Node* Find(const char* path) {
    for (int i = 0; i < gView.count; ++i) {
        if (std::strcmp(gView.nodes[i].path, path) == 0) {
            return &gView.nodes[i];
        }
    }
    return nullptr;
}

// The camera's name and USB ids, from the device the environment names (as `pccam v4l2` sets it):
// a simulated camera's name is its image source's, as the driver reports it once the camera is
// up; a USB camera named by its ids answers with those.
void Describe(char* name, size_t size, unsigned* vendor, unsigned* product) {
    *vendor = kVendor;
    *product = kProduct;
    const char* device = std::getenv("PCCAM_V4L2_DEVICE");
    if (device == nullptr || *device == '\0') {
        device = "sim:ov7620";
    }
    if (std::strncmp(device, "sim:", 4) == 0 && device[4] != '\0') {
        char kind[32] = {};
        for (size_t i = 0; device[4 + i] != '\0' && i + 1 < sizeof(kind); ++i) {
            kind[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(device[4 + i])));
        }
        std::snprintf(name, size, "pccam %s camera", kind);
        return;
    }
    unsigned v = 0, p = 0;
    char end = 0;
    if (std::sscanf(device, "usb:%x:%x%c", &v, &p, &end) >= 2 && (end == '\0' || end == '#')) {
        *vendor = v & 0xFFFF;
        *product = p & 0xFFFF;
    }
    std::snprintf(name, size, "pccam camera");
}

// Appends the components of `rest` to `out` (an absolute path, "" for the root), following the
// view's links; false when the path does not fit or links nest too deep.
bool Walk(char* out, size_t size, const char* rest, bool followLast, int depth) {
    if (depth > 8) {
        return false;
    }
    const char* at = rest;
    while (*at != '\0') {
        while (*at == '/') {
            ++at;
        }
        const char* end = at;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const size_t length = static_cast<size_t>(end - at);
        const bool last = [end] {
            const char* next = end;
            while (*next == '/') {
                ++next;
            }
            return *next == '\0';
        }();
        if (length == 0 || (length == 1 && at[0] == '.')) {
            // nothing
        } else if (length == 2 && at[0] == '.' && at[1] == '.') {
            if (char* slash = std::strrchr(out, '/')) {
                *slash = '\0';
            }
        } else {
            const size_t used = std::strlen(out);
            if (used + 1 + length + 1 > size) {
                return false;
            }
            out[used] = '/';
            std::memcpy(out + used + 1, at, length);
            out[used + 1 + length] = '\0';
            if (!last || followLast) {
                if (const Node* node = Find(out); node != nullptr && node->kind == Kind::kLink) {
                    out[used] = '\0';  // the link's target is relative to its folder
                    if (!Walk(out, size, node->text, true, depth + 1)) {
                        return false;
                    }
                }
            }
        }
        at = end;
    }
    return true;
}

}  // namespace

void Prepare(int (*realStat)(const char*, struct stat*)) {
    std::call_once(gPrepared, [realStat] {
        const unsigned n = device_node::Minor();
        char own[64];
        std::snprintf(own, sizeof(own), "%s/video%u", kClass, n);
        // A system's own entry stays the system's (the number is chosen to have none).
        struct stat st {};
        if (realStat(own, &st) == 0) {
            return;
        }
        char name[64];
        unsigned vendor = 0, product = 0;
        Describe(name, sizeof(name), &vendor, &product);
        char text[kText];
        char node[kPath];
        std::snprintf(node, sizeof(node), "%s/1-1:1.0/video4linux/video%u", kCamera, n);
        char link[kText];
        std::snprintf(link, sizeof(link), "../..%s", node + 4);  // from /sys/class/video4linux

        // A system without video devices has no class folder: the view's then.
        if (realStat(kClass, &st) != 0) {
            Add(Kind::kDirectory, nullptr, "%s", kClass);
        }
        Add(Kind::kLink, link, "%s", own);
        Add(Kind::kLink, link, "/sys/dev/char/%u:%u", device_node::kMajor, n);
        Add(Kind::kDirectory, nullptr, "/sys/devices/pccam");
        Add(Kind::kDirectory, nullptr, "/sys/devices/pccam/usb1");
        Add(Kind::kDirectory, nullptr, "%s", kCamera);
        std::snprintf(text, sizeof(text), "%04x\n", vendor);
        Add(Kind::kFile, text, "%s/idVendor", kCamera);
        std::snprintf(text, sizeof(text), "%04x\n", product);
        Add(Kind::kFile, text, "%s/idProduct", kCamera);
        std::snprintf(text, sizeof(text), "%s\n", name);
        Add(Kind::kFile, text, "%s/product", kCamera);
        Add(Kind::kDirectory, nullptr, "%s/1-1:1.0", kCamera);
        Add(Kind::kDirectory, nullptr, "%s/1-1:1.0/video4linux", kCamera);
        Add(Kind::kDirectory, nullptr, "%s", node);
        Add(Kind::kFile, text, "%s/name", node);
        std::snprintf(text, sizeof(text), "%u:%u\n", device_node::kMajor, n);
        Add(Kind::kFile, text, "%s/dev", node);
        Add(Kind::kFile, "0\n", "%s/index", node);
        std::snprintf(text, sizeof(text), "MAJOR=%u\nMINOR=%u\nDEVNAME=video%u\n",
                      device_node::kMajor, n, n);
        Add(Kind::kFile, text, "%s/uevent", node);
        Add(Kind::kLink, "../../../1-1:1.0", "%s/device", node);
        gView.active = true;
    });
}

Entry Look(const char* path, bool followLast, char* resolved, size_t size) {
    if (path == nullptr || std::strncmp(path, "/sys/", 5) != 0 || !gView.active) {
        return {};
    }
    char out[512] = "";
    if (!Walk(out, sizeof(out), path, followLast, 0)) {
        return {};
    }
    const Node* node = Find(out);
    if (node == nullptr) {
        return {};
    }
    if (resolved != nullptr && size > 0) {
        std::snprintf(resolved, size, "%s", out);
    }
    return {node->kind, node->text};
}

bool IsClassDirectory(const char* path) {
    if (path == nullptr || !gView.active || std::strncmp(path, kClass, sizeof(kClass) - 1) != 0) {
        return false;
    }
    const char* rest = path + sizeof(kClass) - 1;
    return rest[0] == '\0' || (rest[0] == '/' && rest[1] == '\0');
}

void FillStat(const Entry& entry, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    switch (entry.kind) {
        case Kind::kFile:
            st->st_mode = S_IFREG | 0444;
            st->st_size = 4096;
            break;
        case Kind::kDirectory:
            st->st_mode = S_IFDIR | 0755;
            break;
        case Kind::kLink:
            st->st_mode = S_IFLNK | 0777;
            st->st_size = static_cast<off_t>(std::strlen(entry.text));
            break;
        case Kind::kNone:
            break;
    }
    st->st_dev = makedev(0, 21);
    st->st_ino = reinterpret_cast<std::uintptr_t>(entry.text) & 0xFFFFFF;
    st->st_nlink = 1;
    st->st_blksize = 4096;
}

}  // namespace sysfs_view

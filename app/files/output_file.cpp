/*
 * Chooses the kind of an output file, checks that it suits the frames and the path, and writes the
 * frames. KindFor picks the kind from an explicit name or the path's ending, while Fits and
 * CheckWritable can refuse before anything is created. A Writer then goes through Open, WriteFrame
 * per frame and Close, sharing the open file, the format, the size and the frame count between
 * them. System failures are worded by Reason, which needs errno as the failed call left it.
 */
#include "app/files/output_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

namespace output_file {
namespace {

using frame_files::Format;

// The one list of kind names: ParseKind, KindName and KindNames read it, and KindNames returns
// them in this order.
constexpr struct {
    Kind kind;
    const char* name;
} kKinds[] = {{Kind::kRaw, "raw"}, {Kind::kPng, "png"}, {Kind::kY4m, "y4m"}, {Kind::kJpg, "jpg"}};

// Endings must be in lower case here, because KindFor lowers the path before comparing.
constexpr struct {
    const char* ending;
    Kind kind;
} kEndings[] = {{".png", Kind::kPng},  {".y4m", Kind::kY4m},  {".jpg", Kind::kJpg},
                {".jpeg", Kind::kJpg}, {".mjpg", Kind::kJpg}, {".mjpeg", Kind::kJpg}};

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// plain char can give for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folder a path lives in, as the user would name it ("." when none is given).
std::filesystem::path Folder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The system's reason, told in the user's terms where the bare one would mislead: a missing
// folder reads "No such file or directory", which sounds like the file we are about to create.
std::string Reason(const std::string& path, int error) {
    // Passing an error_code picks the overload of exists that reports failures there instead of
    // throwing.
    std::error_code ignored;
    const std::filesystem::path folder = Folder(path);
    if (error == ENOENT && !std::filesystem::exists(folder, ignored)) {
        return "the folder " + folder.string() + " does not exist";
    }
    if (error == ENOTDIR) {
        return folder.string() + " is not a folder";
    }
    return std::strerror(error);
}

}  // namespace

// Case does not matter, so "PNG" is found as "png". *kind is left as it was when the name is
// unknown.
bool ParseKind(const std::string& text, Kind* kind) {
    for (const auto& entry : kKinds) {
        if (Lower(text) == entry.name) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

const char* KindName(Kind kind) {
    for (const auto& entry : kKinds) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "raw";
}

std::vector<std::string> KindNames() {
    std::vector<std::string> names;
    for (const auto& entry : kKinds) {
        names.push_back(entry.name);
    }
    return names;
}

// The ending decides for JPEG: "out.JPG" holds one picture, while "out.mjpg" may hold a run of
// them, and so may standard output.
bool HoldsOnePicture(Kind kind, const std::string& path) {
    const std::string lower = Lower(path);
    return kind == Kind::kPng ||
           (kind == Kind::kJpg && (EndsWith(lower, ".jpg") || EndsWith(lower, ".jpeg")));
}

// An explicit name wins over the ending; an empty or unknown one falls through to it. A path with
// no listed ending, "-" included, gives raw.
Kind KindFor(const std::string& explicitKind, const std::string& path) {
    Kind kind = Kind::kRaw;
    if (!explicitKind.empty() && ParseKind(explicitKind, &kind)) {
        return kind;
    }
    const std::string lower = Lower(path);
    for (const auto& entry : kEndings) {
        if (EndsWith(lower, entry.ending)) {
            return entry.kind;
        }
    }
    return Kind::kRaw;
}

// Raw and PNG take every format. *error is set only for a Y4M or JPEG refusal, with the
// alternatives the user has.
bool Fits(Kind kind, Format format, std::string* error) {
    switch (kind) {
        case Kind::kRaw:
        case Kind::kPng:
            return true;
        case Kind::kY4m:
            if (format == Format::kI420 || format == Format::kYuy2) {
                return true;
            }
            *error = std::string("a .y4m file holds I420 or YUY2 frames, not ") +
                     frame_files::FormatName(format) +
                     "; write .png for a picture or --output-format raw for the driver's bytes";
            return false;
        case Kind::kJpg:
            if (format == Format::kTjpg) {
                return true;
            }
            *error = std::string("a .jpg file holds TJPG frames, not ") +
                     frame_files::FormatName(format) +
                     "; write .png for a picture or --output-format raw for the driver's bytes";
            return false;
    }
    return false;
}

// Only looks and creates nothing, so it can run before any frame is there. The folder checks go
// from missing to not a folder, so that the user gets the closest reason.
bool CheckWritable(const std::string& path, std::string* error) {
    if (path == "-") {
        return true;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        *error = "cannot write " + path + ": it is a folder";
        return false;
    }
    const std::filesystem::path folder = Folder(path);
    if (!std::filesystem::exists(folder, ignored)) {
        *error = "cannot write " + path + ": " + Reason(path, ENOENT);
        return false;
    }
    if (!std::filesystem::is_directory(folder, ignored)) {
        *error = "cannot write " + path + ": " + Reason(path, ENOTDIR);
        return false;
    }
    // An existing file must itself be writable; a new one needs a writable folder to be created
    // in.
    if (::access(path.c_str(), F_OK) == 0 ? ::access(path.c_str(), W_OK) != 0
                                          : ::access(folder.c_str(), W_OK) != 0) {
        *error = "cannot write " + path + ": " + Reason(path, errno);
        return false;
    }
    return true;
}

// A failure here has nobody to go to, so a caller who wants to know whether the last bytes were
// written must call Close first.
Writer::~Writer() {
    std::string ignored;
    Close(&ignored);
}

// Reads errno and file_, so call it straight after the failed call and before file_ is cleared. It
// returns false so that callers can return its result directly.
bool Writer::SystemFailure(const char* what, std::string* error) {
    *error = std::string("cannot ") + what + " " + (file_ == stdout ? "standard output" : path_) +
             ": " + Reason(path_, errno);
    return false;
}

bool Writer::Open(const std::string& path, Kind kind, Format format, int width, int height, int fps,
                  std::string* error) {
    Close(error);
    path_ = path;
    kind_ = kind;
    format_ = format;
    width_ = width;
    height_ = height;
    frames_ = 0;
    // Format and size are checked before fopen, because "wb" empties an existing file and a
    // refused request should leave it alone.
    if (!Fits(kind, format, error)) {
        return false;
    }
    if (kind == Kind::kY4m && !frame_files::Y4mTakes(format, width, height)) {
        *error = "a .y4m file takes only even frame sizes, not " + std::to_string(width) + "x" +
                 std::to_string(height);
        return false;
    }
    if (path == "-") {
        file_ = stdout;
    } else {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            return SystemFailure("write", error);
        }
    }
    if (kind == Kind::kY4m && !frame_files::WriteY4mHeader(file_, format, width, height, fps)) {
        return SystemFailure("write", error);
    }
    return true;
}

bool Writer::WriteFrame(const std::uint8_t* frame, std::size_t size, std::string* error) {
    if (file_ == nullptr) {
        *error = "no output file is open";
        return false;
    }
    // Raw output keeps the driver's bytes, so only JPEG and PNG output of TJPG frames is turned.
    // The result lives in a member because frame points into it until the write is done.
    if (format_ == Format::kTjpg && kind_ != Kind::kRaw && !turn_.None()) {
        if (!jpeg_orientation::Apply(turn_, frame, size, &turned_, error)) {
            return false;
        }
        frame = turned_.data();
        size = turned_.size();
    }
    // Cleared so that the PNG branch can tell a system failure, with errno set, from one that only
    // libpng explains.
    errno = 0;
    switch (kind_) {
        case Kind::kRaw:
        case Kind::kJpg:
            // An empty frame writes nothing and still counts as written.
            if (size != 0 && std::fwrite(frame, 1, size, file_) != size) {
                return SystemFailure("write", error);
            }
            break;
        case Kind::kY4m:
            // Checked here so that a short frame gets its own message instead of a system reason;
            // extra bytes are let through.
            if (size < frame_files::FrameBytes(format_, width_, height_)) {
                *error = "a frame of " + std::to_string(size) + " bytes is short for " +
                         frame_files::FormatName(format_);
                return false;
            }
            if (!frame_files::WriteY4mFrame(file_, format_, width_, height_, frame, size)) {
                return SystemFailure("write", error);
            }
            break;
        case Kind::kPng: {
            // The count rises only after a successful write, so a first frame that does not decode
            // leaves room for another try.
            if (frames_ > 0) {
                *error = "a .png file holds one frame";
                return false;
            }
            const auto rgb = frame_files::FrameToScreenRgb(format_, width_, height_, frame, size);
            if (rgb.empty()) {
                *error = std::string("the frame does not make a ") + std::to_string(width_) + "x" +
                         std::to_string(height_) + " " + frame_files::FormatName(format_) +
                         " picture";
                return false;
            }
            std::string pngError;
            if (!frame_files::WritePngTo(file_, width_, height_, rgb, &pngError)) {
                // The comma expression stores libpng's reason and yields false, matching what
                // SystemFailure does on the other side.
                return errno != 0 ? SystemFailure("write", error)
                                  : (*error = "cannot write " + path_ + ": " + pngError, false);
            }
            break;
        }
    }
    ++frames_;
    return true;
}

// Closing twice does no harm, as a null file_ counts as success. Buffered bytes may reach the disk
// only here, so a full disk can show up now even though each WriteFrame succeeded.
bool Writer::Close(std::string* error) {
    if (file_ == nullptr) {
        return true;
    }
    errno = 0;
    // Standard output belongs to the process, so it is flushed and left open.
    const bool ok = file_ == stdout ? std::fflush(file_) == 0 : std::fclose(file_) == 0;
    if (!ok) {
        SystemFailure("write", error);
    }
    // Cleared even after a failure, since a FILE must not be used again once fclose has been
    // called, and only after SystemFailure has read it to name the output.
    file_ = nullptr;
    return ok;
}

}  // namespace output_file

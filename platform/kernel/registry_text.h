// REGEDIT4 text, as the Windows registry editor exports it: parsing into entries that remember
// where their lines are, rendering values, and patching changed values into existing text so
// that everything else (other programs' keys, comments, formatting) stays byte for byte.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/registry_tree.h"

namespace registry::detail {

enum class EntryKind {
    kOther,        // the header, blank lines, comments
    kKey,          // [PATH]
    kDeleteKey,    // [-PATH]
    kBadKey,       // a section header that names no valid key; its values are skipped
    kValue,        // "NAME"=DATA or @=DATA
    kDeleteValue,  // "NAME"=-
    kBad,          // anything else
};

// One logical line: a physical line with its continuation lines.
struct Entry {
    EntryKind kind;
    size_t begin;       // byte offset of its first character
    size_t end;         // byte offset past its last line terminator
    size_t terminator;  // bytes of that terminator (0 at the end of the text)
    size_t line;        // 1-based number of its first physical line
    std::string key;    // kKey, kDeleteKey
    std::string name;   // kValue, kDeleteValue
    ULONG type;
    std::vector<UCHAR> data;
    std::string reason;  // kBad, kBadKey
};

struct Document {
    std::vector<Entry> entries;
    std::string eol;  // the text's own line ending; "\n" for new text
};

// False, with the reason, when the text does not start with the REGEDIT4 line. Empty text (or
// only white space) is an empty document.
bool ParseRegText(const std::string& text, Document* doc, std::string* reason);

// A value to write, or with `value` null a key that must exist.
struct Change {
    std::string keyPath;
    const Value* value;
};

// The value's line(s) without a final line ending; long hex data wraps as the editor wraps it.
std::string RenderValue(const Value& value, const std::string& eol);

// The text with each changed value's line replaced where the key's section has it, added at the
// end of the section where it does not, and missing keys added as sections at the end.
std::string PatchRegText(const std::string& text, const Document& doc,
                         const std::vector<Change>& changes);

}  // namespace registry::detail

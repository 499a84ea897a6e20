/*
 * Holds registry keys below the roots in one flat map, from folded full path to Key, and converts
 * text between UTF-8, wide strings and REG_SZ bytes. Names match without regard to ASCII case but
 * are stored as first spelled. Subkeys have no links to their parents: Remove and Subtree find
 * them by path prefix, and CreatePath makes the missing parents. Find and CreatePath both fold
 * into scratch_, so even a lookup changes the tree's state and overwrites what the previous call
 * left there.
 */
#include "platform/kernel/registry_tree.h"

#include <string_view>

namespace registry::detail {

namespace {

// Applies to each part of a path, not to the whole, and is compared with its length in bytes.
constexpr size_t kMaxKeyNameChars = 255;

const char* const kRootKeys[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",   "HKEY_CLASSES_ROOT",
                                 "HKEY_USERS",         "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

// Each byte's folded form: ASCII capitals become small letters, every other byte stays. A table
// rather than a range test: every key and value lookup folds its names, a character at a time.
struct FoldTable {
    char folded[256];
    constexpr FoldTable() : folded() {
        for (int c = 0; c < 256; ++c) {
            folded[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise index before the
    // table.
    char operator()(char c) const { return folded[static_cast<unsigned char>(c)]; }
};
constexpr FoldTable kFold;

// Whether the two names are the same once folded (without making the folded copies).
bool SameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    size_t i = 0;
    while (i < a.size() && kFold(a[i]) == kFold(b[i])) {
        ++i;
    }
    return i == a.size();
}

// Reuses the target's buffer, and keeps the length, so an offset into the name is also valid in
// its folded form.
void FoldInto(std::string_view name, std::string* folded) {
    folded->assign(name);
    for (char& c : *folded) {
        c = kFold(c);
    }
}

bool IsRootKey(std::string_view name) {
    for (const char* root : kRootKeys) {
        if (SameFolded(name, root)) {
            return true;
        }
    }
    return false;
}

// Decodes one UTF-8 sequence at `i`; a byte that does not start a valid sequence is one Latin-1
// character, so no input is rejected or lost.
char32_t NextCodePoint(const std::string& text, size_t* i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(*i);
    // Counts the continuation bytes the lead byte calls for. Leads 0x80 to 0xC1 get 0: they are
    // stray continuation bytes or could only start an overlong form.
    const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
    if (lead < 0x80 || extra == 0 || lead > 0xF4 || *i + extra >= text.size()) {
        ++*i;
        return lead;
    }
    // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. C3 A9 gives
    // 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        // Just the lead byte is consumed here, so the bytes after it are decoded afresh.
        if ((byte(*i + k) & 0xC0) != 0x80) {
            ++*i;
            return lead;
        }
        cp = (cp << 6) | (byte(*i + k) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for zero, along with surrogates and values past the
    // Unicode range.
    const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return lead;
    }
    *i += extra + 1;
    return cp;
}

// Expects a code point of at most 0x10FFFF, which the callers ensure. 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(char32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUnit(char16_t unit, std::vector<UCHAR>* out) {
    out->push_back(static_cast<UCHAR>(unit & 0xFF));
    out->push_back(static_cast<UCHAR>(unit >> 8));
}

}  // namespace

// The pointer leads into `values`, so do not hold it across a SetValue or RemoveValue.
Value* Key::FindValue(const std::string& name) {
    for (Value& value : values) {
        if (SameFolded(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

void Key::SetValue(const std::string& name, ULONG type, const std::vector<UCHAR>& data) {
    if (Value* value = FindValue(name)) {
        // The value keeps the spelling of its name from when it was first added.
        value->type = type;
        value->data = data;
        return;
    }
    values.push_back(Value{name, type, data});
}

void Key::RemoveValue(const std::string& name) {
    std::erase_if(values, [&](const Value& value) { return SameFolded(value.name, name); });
}

std::string Fold(std::string_view name) {
    std::string folded;
    FoldInto(name, &folded);
    return folded;
}

// Counts the parts of a valid path and returns 0 for an invalid one: HKEY_USERS\A\B gives 3. A
// doubled, leading or trailing backslash makes an empty part and so 0.
size_t KeyPathDepth(std::string_view path) {
    size_t depth = 0;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars || (depth == 0 && !IsRootKey(part))) {
            return 0;
        }
        ++depth;
        if (end == std::string_view::npos) {
            return depth;
        }
        start = end + 1;
    }
}

// Does not check the path. CreatePath stores no roots, so looking one up gives nullptr; Exists
// therefore answers for roots by depth alone.
Key* Tree::Find(std::string_view path) {
    FoldInto(path, &scratch_);
    const auto found = keys_.find(scratch_);
    return found == keys_.end() ? nullptr : &found->second;
}

bool Tree::Exists(std::string_view path) {
    const size_t depth = KeyPathDepth(path);
    return depth == 1 || (depth > 1 && Find(path) != nullptr);
}

Key* Tree::CreatePath(std::string_view path, bool* created) {
    if (created != nullptr) {
        *created = false;
    }
    if (KeyPathDepth(path) < 2) {
        return nullptr;  // the roots themselves hold no values here
    }
    // Each key from the first below the root down to the path's own, found by its folded prefix;
    // a missing one is stored under that prefix as spelled.
    FoldInto(path, &scratch_);
    const std::string_view foldedView = scratch_;
    Key* key = nullptr;
    // A depth of 2 or more guarantees this backslash. For HKEY_USERS\A\B the loop then visits
    // HKEY_USERS\A and HKEY_USERS\A\B, and the last one visited is returned.
    size_t end = path.find('\\');  // the root's end
    do {
        end = path.find('\\', end + 1);
        const size_t length = end == std::string_view::npos ? path.size() : end;
        auto it = keys_.find(foldedView.substr(0, length));
        const bool inserted = it == keys_.end();
        if (inserted) {
            it = keys_
                     .emplace(foldedView.substr(0, length),
                              Key{std::string(path.substr(0, length)), {}})
                     .first;
        }
        key = &it->second;
        // Reports the path's own key only; parents made on the way do not count.
        if (inserted && end == std::string_view::npos && created != nullptr) {
            *created = true;
        }
    } while (end != std::string_view::npos);
    return key;
}

void Tree::Remove(const std::string& path) {
    const std::string folded = Fold(path);
    // Ending the prefix in a backslash spares siblings whose names merely start the same way.
    const std::string below = folded + "\\";
    std::erase_if(keys_, [&](const auto& entry) {
        return entry.first == folded || entry.first.compare(0, below.size(), below) == 0;
    });
}

// Includes the key itself. The pointers refer to the tree's own keys, so they must not be used
// after those keys are removed.
std::vector<const Key*> Tree::Subtree(const std::string& path) const {
    const std::string folded = Fold(path);
    const std::string below = folded + "\\";
    std::vector<const Key*> keys;
    for (const auto& [name, key] : keys_) {
        if (name == folded || name.compare(0, below.size(), below) == 0) {
            keys.push_back(&key);
        }
    }
    return keys;
}

std::string WideToUtf8(const wchar_t* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // Takes each wchar_t as a whole code point, so characters above 0xFFFF need a 32-bit
        // wchar_t. A value beyond Unicode becomes the replacement character.
        const auto cp = static_cast<char32_t>(text[i]);
        AppendUtf8(cp <= 0x10FFFF ? cp : U'\uFFFD', &out);
    }
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        out.push_back(static_cast<wchar_t>(NextCodePoint(text, &i)));
    }
    return out;
}

std::vector<UCHAR> Utf8ToRegSz(const std::string& text) {
    std::vector<UCHAR> out;
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = NextCodePoint(text, &i);
        // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            AppendUnit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), &out);
            AppendUnit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), &out);
        } else {
            AppendUnit(static_cast<char16_t>(cp), &out);
        }
    }
    // The terminating zero is part of the data, so empty text yields two zero bytes.
    AppendUnit(0, &out);
    return out;
}

// True only for data that Utf8ToRegSz would rebuild from the text; RenderValue relies on this to
// choose the quoted form. After false, *text may hold a partial result.
bool RegSzToUtf8(const std::vector<UCHAR>& data, std::string* text) {
    text->clear();
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    const size_t units = data.size() / 2;
    const auto unit = [&](size_t i) {
        return static_cast<char32_t>(data[2 * i] | data[2 * i + 1] << 8);
    };
    if (unit(units - 1) != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < units; ++i) {
        char32_t cp = unit(i);
        if (cp < 0x20 || cp == 0x7F) {
            return false;  // a line break or other control would not survive as quoted text
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // With i + 2 >= units the next unit is the terminator, so the high surrogate has no
            // partner.
            if (i + 2 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        AppendUtf8(cp, text);
    }
    return true;
}

}  // namespace registry::detail

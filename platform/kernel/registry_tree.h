// The registry's key tree and the name and text conversions its users share.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/types.h"

namespace registry::detail {

struct Value {
    std::string name;  // as first spelled; empty for the default value
    ULONG type;
    std::vector<UCHAR> data;
};

struct Key {
    std::string path;  // full path, as spelled when created
    std::vector<Value> values;

    Value* FindValue(const std::string& name);
    void SetValue(const std::string& name, ULONG type, const std::vector<UCHAR>& data);
    void RemoveValue(const std::string& name);
};

// Case folding for comparing names. ASCII only: the names this system uses are ASCII, and
// other characters then compare exactly.
std::string Fold(std::string_view name);

// The number of components in a full key path (1 for a root key alone); 0 when a component is
// empty or too long, or the first is not one of the predefined root keys.
size_t KeyPathDepth(std::string_view path);

// Keys by folded full path. The predefined roots always exist and are not stored.
class Tree {
  public:
    Key* Find(std::string_view path);
    bool Exists(std::string_view path);
    // Creates the key and any missing parents; null when the path is invalid.
    Key* CreatePath(std::string_view path, bool* created = nullptr);
    // Removes the key and everything below it.
    void Remove(const std::string& path);
    // The key and every key below it, in path order.
    std::vector<const Key*> Subtree(const std::string& path) const;
    void Clear() { keys_.clear(); }

  private:
    // Looked up by views of folded paths too (std::less<>), so a prefix needs no copy.
    std::map<std::string, Key, std::less<>> keys_;
    // The folded path of the lookup in progress, kept so that a lookup allocates nothing once it
    // has grown to the longest path (callers serialise their use of a tree).
    std::string scratch_;
};

// wchar_t units (one per character) to UTF-8 and back.
std::string WideToUtf8(const wchar_t* text, size_t count);
std::wstring Utf8ToWide(const std::string& text);
// A REG_SZ's data as stored: UTF-16LE with its terminating zero. Bytes that are not UTF-8 are
// taken as Latin-1.
std::vector<UCHAR> Utf8ToRegSz(const std::string& text);
// False when the data is not a plain string: odd length, no terminator, an inner zero, a broken
// surrogate pair or a control character.
bool RegSzToUtf8(const std::vector<UCHAR>& data, std::string* text);

}  // namespace registry::detail

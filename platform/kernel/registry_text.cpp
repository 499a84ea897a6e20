/*
 * Turns REGEDIT4 text into entries that carry byte offsets, renders values back to text, and edits
 * the text in place. ParseRegText joins continuation lines into one logical line, Classify sorts
 * it into a kind, and ParseValue decodes names and data. PatchRegText then works from those
 * offsets, so its Document must come from parsing the very text it is given. RenderValue writes
 * forms that ParseValue reads back, and a change to one needs a matching change to the other.
 */
#include "platform/kernel/registry_text.h"

#include "platform/kernel/registry.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace registry::detail {

namespace {

constexpr char kHeader[] = "REGEDIT4";
// The editor breaks hex data once a line passes this column.
constexpr size_t kWrapColumn = 76;

// A stray carriage return counts as white space.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// True at the end of the text too.
bool BlankLineAt(const std::string& text, size_t pos) {
    for (; pos < text.size() && text[pos] != '\n'; ++pos) {
        if (!IsBlank(text[pos])) {
            return false;
        }
    }
    return true;
}

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Returns -1 for a character that is not a hex digit; ParseHexNumber tests for the negative value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accepts 1 to maxDigits digits, with no sign, blanks or prefix. Callers pass at most 8, which
// keeps the shifts within 32 bits: "1f" gives 1, then 1 << 4 | 15 = 31. After a failure *value may
// hold a partial number.
bool ParseHexNumber(const std::string& text, size_t maxDigits, ULONG* value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    *value = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        *value = *value << 4 | static_cast<ULONG>(digit);
    }
    return true;
}

// Comma-separated bytes; continuation lines leave blanks between them and the editor's wrapping
// leaves a comma before each break, so blanks and one trailing comma are accepted.
bool ParseHexBytes(const std::string& text, std::vector<UCHAR>* data, std::string* reason) {
    data->clear();
    // No bytes at all is valid: "hex:" stands for a value with empty data.
    if (Trim(text).empty()) {
        return true;
    }
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string token = Trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // An empty token passes as the last one after at least one byte. "01,02," gives two bytes,
        // while "01,,02" and "," fail in ParseHexNumber on the empty token.
        if (token.empty() && comma == std::string::npos && !data->empty()) {
            return true;
        }
        ULONG byte = 0;
        if (!ParseHexNumber(token, 2, &byte)) {
            *reason = "bad hex byte \"" + token.substr(0, 16) + "\"";
            return false;
        }
        data->push_back(static_cast<UCHAR>(byte));
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Reads a quoted string starting at text[*at] == '"', undoing the \\ and \" escapes.
bool ParseQuoted(const std::string& text, size_t* at, std::string* out) {
    // On success *at is moved just past the closing quote, so the caller can check what follows.
    // On failure *at is unchanged and *out holds what was read so far.
    out->clear();
    for (size_t i = *at + 1; i < text.size(); ++i) {
        // The character after a backslash is taken literally, whatever it is, so an escaped quote
        // does not end the string. A backslash that ends the text has nothing to escape and is
        // kept, and the string then counts as unclosed.
        if (text[i] == '\\' && i + 1 < text.size()) {
            out->push_back(text[++i]);
        } else if (text[i] == '"') {
            *at = i + 1;
            return true;
        } else {
            out->push_back(text[i]);
        }
    }
    return false;
}

// Expects a trimmed, non-empty line starting with a quote or @. The kind starts as kBad and
// becomes kValue or kDeleteValue only once the data has parsed, so an early return need only leave
// a reason.
void ParseValue(const std::string& line, Entry* entry) {
    entry->kind = EntryKind::kBad;
    size_t at = 0;
    // The @ form leaves the name empty, which is how the key's default value is stored; QuoteName
    // turns it back into @.
    if (line[0] == '@') {
        at = 1;
    } else if (!ParseQuoted(line, &at, &entry->name)) {
        entry->reason = "value name without a closing quote";
        return;
    }
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    if (at >= line.size() || line[at] != '=') {
        entry->reason = "expected = after the value name";
        return;
    }
    const std::string data = Trim(line.substr(at + 1));
    // Used just to match the prefixes without regard to case. The data is cut from the unfolded
    // text, so strings keep their capitals; folding keeps the length, so the offsets agree.
    const std::string folded = Fold(data);
    if (data == "-") {
        entry->kind = EntryKind::kDeleteValue;
        return;
    }
    if (!data.empty() && data[0] == '"') {
        size_t end = 0;
        std::string text;
        // Checking `end` rejects text after the closing quote, such as "a"b, instead of dropping
        // it silently.
        if (!ParseQuoted(data, &end, &text) || end != data.size()) {
            entry->reason = "string value not closed by a quote at the end of the line";
            return;
        }
        entry->type = REG_SZ;
        entry->data = Utf8ToRegSz(text);
    } else if (folded.rfind("dword:", 0) == 0) {
        ULONG number = 0;
        if (!ParseHexNumber(data.substr(6), 8, &number)) {
            entry->reason = "dword value needs 1 to 8 hex digits";
            return;
        }
        entry->type = REG_DWORD;
        // Registry data holds a DWORD with its low byte first: dword:12345678 becomes 78 56 34 12.
        entry->data = {static_cast<UCHAR>(number), static_cast<UCHAR>(number >> 8),
                       static_cast<UCHAR>(number >> 16), static_cast<UCHAR>(number >> 24)};
    } else if (folded.rfind("hex:", 0) == 0) {
        entry->type = REG_BINARY;
        if (!ParseHexBytes(data.substr(4), &entry->data, &entry->reason)) {
            return;
        }
    } else if (folded.rfind("hex(", 0) == 0) {
        // For "hex(2):00" the closing mark is found at 5, so the type is the one character at 4
        // and the bytes start at 7. "hex():" leaves an empty type, which ParseHexNumber refuses.
        const size_t close = data.find("):");
        if (close == std::string::npos ||
            !ParseHexNumber(data.substr(4, close - 4), 8, &entry->type)) {
            entry->reason = "hex(N) value needs a hex type number and \"):\"";
            return;
        }
        if (!ParseHexBytes(data.substr(close + 2), &entry->data, &entry->reason)) {
            return;
        }
    } else {
        entry->reason = "value data is not a string, dword:, hex: or hex(N):";
        return;
    }
    entry->kind = EntryKind::kValue;
}

// Sets the kind and the decoded fields; the offsets and line number are filled in by ParseRegText.
void Classify(const std::string& raw, Entry* entry) {
    const std::string line = Trim(raw);
    entry->kind = EntryKind::kOther;
    if (line.empty() || line[0] == ';') {
        return;
    }
    if (line[0] == '[') {
        // Set before the checks, so a damaged header still ends the section before it. Otherwise
        // the values below it would be taken for the previous key's.
        entry->kind = EntryKind::kBadKey;
        if (line.back() != ']') {
            entry->reason = "key name without a closing ]";
            return;
        }
        // The length test keeps "[]" out of the remove form, where size - 3 would wrap round.
        // "[-]" does pass it, gives an empty path and is refused by KeyPathDepth.
        const bool remove = line.size() > 2 && line[1] == '-';
        entry->key = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
        if (KeyPathDepth(entry->key) == 0) {
            entry->reason = "not a valid key path under a root key";
            return;
        }
        entry->kind = remove ? EntryKind::kDeleteKey : EntryKind::kKey;
        return;
    }
    if (line[0] == '"' || line[0] == '@') {
        ParseValue(line, entry);
        return;
    }
    entry->kind = EntryKind::kBad;
    entry->reason = "not a key, a value or a comment";
}

// The inverse of ParseQuoted: C:\a is written as "C:\\a".
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

std::string QuoteName(const std::string& name) {
    return name.empty() ? "@" : Quote(name);
}

// Where a key's section stands in the document: its header and the entry after which new values
// go (its last value, else the header). Index past the entries when the key has no section.
struct Section {
    size_t header;
    size_t last;
};

}  // namespace

// Entries lie end to end, each starting where the one before it ended. Only a wrong first line
// makes the parse fail; a malformed later line becomes a kBad or kBadKey entry with its reason.
bool ParseRegText(const std::string& text, Document* doc, std::string* reason) {
    doc->entries.clear();
    doc->eol = "\n";
    if (std::all_of(text.begin(), text.end(), [](char c) { return IsBlank(c) || c == '\n'; })) {
        return true;
    }
    // A UTF-8 byte order mark is stepped over, not removed: the first entry begins at offset 3, so
    // patching leaves the mark in place.
    size_t pos = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    size_t lineNumber = 1;
    while (pos < text.size()) {
        Entry entry{};
        entry.begin = pos;
        entry.line = lineNumber;
        std::string logical;
        bool mayContinue = false;  // comments and key names never continue
        while (true) {
            const size_t newline = text.find('\n', pos);
            const size_t lineEnd = newline == std::string::npos ? text.size() : newline;
            const size_t next = newline == std::string::npos ? text.size() : newline + 1;
            size_t contentEnd = lineEnd;
            // A carriage return belongs to the terminator only right before a newline, which makes
            // the terminator 2, 1 or 0 bytes long. The test against `pos` keeps an empty line from
            // looking at the previous line's bytes.
            if (newline != std::string::npos && contentEnd > pos && text[contentEnd - 1] == '\r') {
                --contentEnd;
            }
            std::string piece = text.substr(pos, contentEnd - pos);
            // The first physical line alone decides whether the entry may continue.
            if (pos == entry.begin) {
                const std::string lead = Trim(piece);
                mayContinue = !lead.empty() && lead[0] != ';' && lead[0] != '[';
            } else {
                piece = Trim(piece);  // the indent of a continuation line
            }
            // Overwritten for each physical line, so in the end they describe the last line of the
            // continuation, while `begin` stays at the first.
            entry.end = next;
            entry.terminator = next - contentEnd;
            pos = next;
            if (newline != std::string::npos) {
                ++lineNumber;
            }
            size_t end = piece.size();
            while (end > 0 && IsBlank(piece[end - 1])) {
                --end;
            }
            // A blank line ends a continuation, so that a backslash left dangling at the end of a
            // damaged file cannot take in the lines a save appends after it.
            const bool continues =
                mayContinue && end > 0 && piece[end - 1] == '\\' && !BlankLineAt(text, pos);
            // Drops the backslash and any blanks after it, so "hex:01,\" followed by "  02" joins
            // to "hex:01,02".
            if (continues) {
                piece.resize(end - 1);
            }
            logical += piece;
            if (!continues) {
                break;
            }
        }
        // The first logical line must be the header; even a comment or a blank line ahead of it
        // makes the file unusable.
        if (doc->entries.empty()) {
            if (Trim(logical) != kHeader) {
                *reason = "not a REGEDIT4 file (its first line is not REGEDIT4)";
                doc->entries.clear();
                return false;
            }
            // The header's line ending is taken as that of the whole text, and lines added by a
            // patch use it.
            doc->eol = entry.terminator == 2 ? "\r\n" : "\n";
            entry.kind = EntryKind::kOther;
        } else {
            Classify(logical, &entry);
        }
        doc->entries.push_back(std::move(entry));
    }
    return true;
}

std::string RenderValue(const Value& value, const std::string& eol) {
    std::string line = QuoteName(value.name) + "=";
    std::string text;
    // A REG_DWORD whose data is not 4 bytes long falls through to the hex(4): form, which keeps
    // its bytes as they are.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "dword:%08x",
                      static_cast<unsigned>(value.data[0] | value.data[1] << 8 |
                                            value.data[2] << 16 | value.data[3] << 24));
        return line + digits;
    }
    // RegSzToUtf8 refuses strings that quoted text could not carry, such as one without a
    // terminating zero or with a line break. Those go out as hex(1): instead, so no byte is lost.
    if (value.type == REG_SZ && RegSzToUtf8(value.data, &text)) {
        return line + Quote(text);
    }
    if (value.type == REG_BINARY) {
        line += "hex:";
    } else {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
        line += prefix;
    }
    std::string out;
    for (size_t i = 0; i < value.data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", value.data[i]);
        line += byte;
        if (i + 1 < value.data.size()) {
            line += ",";
            // Tested after the comma is added, so a break follows a comma and the last byte never
            // leaves a dangling backslash. A continuation line holds 25 bytes: 2 blanks + 25 * 3 =
            // 77 columns, the first count to reach 76.
            if (line.size() >= kWrapColumn) {
                out += line + "\\" + eol;
                line = "  ";
            }
        }
    }
    return out + line;
}

std::string PatchRegText(const std::string& text, const Document& doc,
                         const std::vector<Change>& changes) {
    const std::vector<Entry>& entries = doc.entries;
    const std::string& eol = doc.eol;

    // The section that wins when the file loads: the last one for the key that no later [-KEY]
    // (of the key or a parent) removes.
    std::map<std::string, Section> sections;
    std::string current;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.kind == EntryKind::kKey) {
            current = Fold(entry.key);
            sections[current] = Section{i, i};
        } else if (entry.kind == EntryKind::kDeleteKey || entry.kind == EntryKind::kBadKey) {
            current.clear();
            if (entry.kind == EntryKind::kDeleteKey) {
                const std::string folded = Fold(entry.key);
                // The added backslash limits the match to real subkeys: removing HKEY_USERS\App
                // leaves HKEY_USERS\Application alone.
                std::erase_if(sections, [&](const auto& s) {
                    return s.first == folded || s.first.rfind(folded + "\\", 0) == 0;
                });
            }
        } else if ((entry.kind == EntryKind::kValue || entry.kind == EntryKind::kDeleteValue) &&
                   !current.empty()) {
            // Moves on for values only, so new lines go right after the last value and before
            // comments or blank lines that trail the section.
            sections[current].last = i;
        }
    }

    struct Edit {
        // A byte range in the original text; begin equal to end makes it a pure insertion.
        size_t begin;
        size_t end;
        std::string replacement;
    };
    std::vector<Edit> edits;
    std::map<size_t, std::vector<std::string>> insertions;  // after entry index
    std::vector<std::string> newSectionOrder;
    std::map<std::string, std::vector<std::string>> newSections;

    for (const Change& change : changes) {
        const std::string folded = Fold(change.keyPath);
        const auto found = sections.find(folded);
        if (found == sections.end()) {
            // Changes for one missing key share a section, found by folded path but written with
            // the first change's spelling. The empty list made here gives a key its header even if
            // no value follows.
            if (!newSections.count(folded)) {
                newSectionOrder.push_back(change.keyPath);
                newSections[folded];
            }
            if (change.value != nullptr) {
                newSections[folded].push_back(RenderValue(*change.value, eol));
            }
            continue;
        }
        if (change.value == nullptr) {
            continue;
        }
        const Section& section = found->second;
        const std::string name = Fold(change.value->name);
        size_t match = entries.size();
        // Runs on after a match, because the last line for a name is the one that takes effect on
        // loading. A "NAME"=- line counts too, and is overwritten by the new value.
        for (size_t i = section.header + 1; i <= section.last; ++i) {
            if ((entries[i].kind == EntryKind::kValue ||
                 entries[i].kind == EntryKind::kDeleteValue) &&
                Fold(entries[i].name) == name) {
                match = i;
            }
        }
        const std::string rendered = RenderValue(*change.value, eol);
        if (match < entries.size()) {
            const Entry& entry = entries[match];
            // Covers all the continuation lines of the old value but not its final line ending,
            // which stays as it was.
            edits.push_back(Edit{entry.begin, entry.end - entry.terminator, rendered});
        } else {
            insertions[section.last].push_back(rendered);
        }
    }
    for (const auto& [after, lines] : insertions) {
        const Entry& entry = entries[after];
        std::string added;
        for (const std::string& line : lines) {
            // A last line without a line ending gets one before the new lines instead.
            added += entry.terminator == 0 ? eol + line : line + eol;
        }
        edits.push_back(Edit{entry.end, entry.end, added});
    }
    // Replacements and insertions never overlap: an insertion sits after a whole entry.
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out = text;
    // Applied from the end of the text towards its start, so an edit that changes the length does
    // not shift the offsets of those still to come.
    for (const Edit& edit : edits) {
        out.replace(edit.begin, edit.end - edit.begin, edit.replacement);
    }

    if (newSectionOrder.empty()) {
        return out;
    }
    // Empty or blank text has no entries; whatever white space it held gives way to a fresh
    // header.
    if (entries.empty()) {
        out = std::string(kHeader) + eol;
    }
    if (!out.empty() && out.back() != '\n') {
        out += eol;
    }
    // Sections are separated by a blank line, as the editor writes them.
    const bool endsBlank = out.size() >= 2 * eol.size() &&
                           out.compare(out.size() - 2 * eol.size(), 2 * eol.size(), eol + eol) == 0;
    // New sections end with a blank line themselves, so patching such a file again adds no second
    // one.
    if (!endsBlank) {
        out += eol;
    }
    for (const std::string& path : newSectionOrder) {
        out += "[" + path + "]" + eol;
        for (const std::string& line : newSections[Fold(path)]) {
            out += line + eol;
        }
        out += eol;
    }
    return out;
}

}  // namespace registry::detail

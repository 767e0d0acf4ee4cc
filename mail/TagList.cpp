/*
 * Splits a tag=value list at each ";", trims each item, and takes the name before its first "=",
 * checking it against the tag-name grammar. The value is rebuilt with each inner run of white
 * space folded to one space. The first problem ends the parse, with Valid false and Problem set;
 * Tags then holds the tags parsed before it.
 */
#include "TagList.h"

#include <cctype>

namespace {

bool IsWsp(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsWsp(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsWsp(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// tag-name = ALPHA *ALNUMPUNC, ALNUMPUNC = ALPHA / DIGIT / "_".
bool IsTagName(std::string_view name) {
    if (name.empty() || std::isalpha(static_cast<unsigned char>(name.front())) == 0) {
        return false;
    }
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> TTagList::Find(std::string_view name) const {
    for (const TTag& t : Tags) {
        if (t.Name == name) {
            return t.Value;
        }
    }
    return std::nullopt;
}

TTagList ParseTagList(std::string_view text) {
    TTagList list;
    size_t at = 0;
    // The "<=" gives the text after the last ";" its own pass: "a=1;" yields "a=1" and then an
    // empty last item, after which at passes the end.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(';', at), text.size());
        const std::string_view item = Trimmed(text.substr(at, end - at));
        at = end + 1;
        if (item.empty()) {
            // Only the last item may be empty: a trailing ";" is allowed, ";;" is not.
            if (end < text.size() && !Trimmed(text.substr(end + 1)).empty()) {
                list.Problem = "an empty tag between two \";\"";
                return list;
            }
            continue;
        }
        // The split is at the first "=", so a value may itself hold "=".
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            list.Problem = "\"" + std::string(item) + "\" is no tag=value";
            return list;
        }
        const std::string_view name = Trimmed(item.substr(0, equals));
        if (!IsTagName(name)) {
            list.Problem = "\"" + std::string(name) + "\" is no tag name";
            return list;
        }
        std::string value;
        bool space = false;
        // "a b\r\n  c" becomes "a b c": each run of white space between characters becomes one
        // space, and leading or trailing runs are dropped.
        for (const char c : Trimmed(item.substr(equals + 1))) {
            const auto b = static_cast<unsigned char>(c);
            if (IsWsp(c)) {
                space = true;
                continue;
            }
            // VALCHAR: %x21-3A / %x3C-7E.
            if (b < 0x21 || b > 0x7E) {
                list.Problem = "tag \"" + std::string(name) + "\" holds a byte no value may hold";
                return list;
            }
            if (space && !value.empty()) {
                value += ' ';
            }
            space = false;
            value += c;
        }
        // Names compare case-sensitively here, so "p" and "P" are two tags.
        if (list.Find(name)) {
            list.Problem = "tag \"" + std::string(name) + "\" appears twice";
            return list;
        }
        list.Tags.push_back({std::string(name), std::move(value)});
    }
    list.Valid = true;
    return list;
}

/*
 * Shortens a record's presentation text for a line, and joins a TXT-like record's quoted strings.
 * Both walk the text with escapes in mind, so a backslash sequence is never split or unquoted.
 */
#include "RecordForms.h"

#include <cctype>
#include <vector>

namespace {

// Where each character of a presentation text starts: an escape is one character.
std::vector<size_t> CharacterStarts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        // A backslash that ends the text counts as a character by itself.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            ++i;
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // \DDD takes four bytes; any other escape takes two.
            i += 4;
        } else {
            i += 2;
        }
    }
    return starts;
}

} // namespace

std::string ShortRecord(const std::string& shown) {
    constexpr size_t Longest = 80;
    constexpr size_t Head = 40;
    constexpr size_t Tail = 12;
    // Lengths are counted in characters, not bytes. With 143 characters, the cut keeps starts 0 to
    // 39 and everything from starts[131] on.
    const std::vector<size_t> starts = CharacterStarts(shown);
    if (starts.size() <= Longest) {
        return shown;
    }
    // The code page's ellipsis, one character.
    return shown.substr(0, starts[Head]) + '\x85' + shown.substr(starts[starts.size() - Tail]) +
           " (" + std::to_string(starts.size()) + " characters)";
}

std::string UnquotedText(const std::string& shown) {
    std::string out;
    bool inside = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (c == '"') {
            inside = !inside;
        } else if (!inside) {
            continue; // the space between strings
        } else if (c == '\\' && i + 1 < shown.size()) {
            // Only an escaped quote loses its backslash; "\\065" stays as written.
            out += shown[i + 1] == '"' ? std::string(1, '"') : shown.substr(i, 2);
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

#pragma once

#include "ByteStrings.h"

#include <cstddef>
#include <string>
#include <string_view>

// The rules every list the program reads shares (-f servers, --domains): its bounds, how a
// line splits into its entry and its comment, and how the list is named in a message.

inline constexpr size_t MaxListLineBytes = 4096; // a line's end not counted
inline constexpr size_t MaxListEntries = 1000000;

inline std::string QuotedListText(std::string_view text) {
    return "'" + PresentUtf8Text(text) + "'";
}

inline std::string_view TrimmedListText(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A line's entry and its comment (after a # at the line's start or after white space), each
// trimmed; either is empty when the line has none.
struct TListLineParts {
    std::string_view Entry;
    std::string_view Comment;
};

inline TListLineParts SplitListLine(std::string_view line) {
    TListLineParts out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            out.Comment = TrimmedListText(line.substr(i + 1));
            line = line.substr(0, i);
            break;
        }
    }
    out.Entry = TrimmedListText(line);
    return out;
}

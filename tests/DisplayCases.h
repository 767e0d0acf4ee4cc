#pragma once

// How text from a server is shown, as one table for the window's pane and the terminal: every
// row is a mail host a hostile or odd server may send, and the line that must appear for it.

#include <string>
#include <vector>

struct TDisplayCase {
    const char* Why;
    std::string Host;  // the decoded name, dots between labels
    std::string Shown; // the pane's line, in the tool's code page
};

inline const std::vector<TDisplayCase>& HostDisplayCases() {
    using namespace std::string_literals;
    static const std::vector<TDisplayCase> cases = {
        {"an ordinary host", "mx1.example.org", "mx1.example.org"},
        {"the root", "", "."},
        {"a space", "mail host.example", "mail\\032host.example"},
        {"a leading DNS: line", "DNS: 127.0.0.3", "DNS:\\032127.0.0.3"},
        {"control bytes", "a\nb\r\0c\x7F"s, "a\\010b\\013\\000c\\127"},
        {"bytes the code page leaves unassigned", "\x81\x8D\x8F\x90\x9D",
         "\\129\\141\\143\\144\\157"},
        {"a backslash", "a\\b", "a\\\\b"},
        {"8-bit letters stay", "b\xE6r\xA0x\x80.example", "b\xE6r\xA0x\x80.example"},
    };
    return cases;
}

#include "DnsBytes.h"

// A reply holding every row's host as an MX record, the row's index as its preference, sent in
// reverse order so that the sort puts them back.
inline std::string DisplayCasesReply(const std::string& query) {
    using namespace TestDns;
    std::vector<std::string> answers;
    const auto& cases = HostDisplayCases();
    for (size_t i = cases.size(); i-- > 0;) {
        answers.push_back(Record(Pointer(12), 15, MxData(static_cast<uint16_t>(i), cases[i].Host)));
    }
    return Reply(query, answers);
}

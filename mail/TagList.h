#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tag=value lists of DKIM (RFC 6376 section 3.2), also the form of DMARC, MTA-STS and
// TLS-RPT records: "v=DMARC1; p=reject; rua=mailto:d@example.org".

struct TTag {
    std::string Name;  // as written; names compare case-sensitively, as RFC 6376 says
    std::string Value; // white space around it removed, inner folding kept as one space
};

struct TTagList {
    std::vector<TTag> Tags; // in the record's order
    bool Valid = false;
    std::string Problem; // why it is not, in words: "tag "p" appears twice"
    // The value of name, when present.
    std::optional<std::string> Find(std::string_view name) const;
};

TTagList ParseTagList(std::string_view text);

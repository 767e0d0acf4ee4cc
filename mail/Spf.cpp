/*
 * Parses an SPF record into its terms and turns a domain's TXT strings into findings about SPF.
 * ParseSpf checks the version and splits the rest on runs of spaces. Each word goes to modifier
 * handling when its "=" comes before any ":" or "/". Otherwise it goes to ParseDirective, which
 * takes the qualifier, finds the mechanism in a fixed table and checks its domain, address or CIDR
 * lengths. The first bad word stops parsing with Problem set. CheckSpfRecords needs exactly one
 * string that starts like SPF, parses it and judges its all and ptr terms.
 */
#include "Spf.h"

#include "ByteStrings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// "/N" with N from 0 to max, no leading zero.
bool ParseCidr(std::string_view text, int max, int& value) {
    // "0" passes, "024" fails on the leading zero, "33" fails against a max of 32, and "-1" or
    // "24x" fail on the range or on trailing bytes.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0 && value <= max;
}

// name = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." )
bool IsModifierName(std::string_view name) {
    // Casting to unsigned char keeps bytes above 0x7F out of the negative range that std::isalpha
    // must not get.
    if (name.empty() || std::isalpha(static_cast<unsigned char>(name.front())) == 0) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// A domain-target: a macro-string that is not empty and holds no white space; macros are taken
// as they stand.
bool IsTargetDomain(std::string_view target) {
    // Control bytes, space, DEL and every byte above 0x7F fail, so a name with non-ASCII bytes is
    // refused.
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7F;
    });
}

// Splits "a:example.org/24//64" into the domain-target and the dual CIDR lengths.
bool SplitCidr(std::string_view rest, TSpfTerm& term, bool v4, bool v6) {
    // Value gets everything before the first slash. For "example.org/24//64" the lengths are
    // "/24//64", four is "/24" and six is "64", giving 24 and 64. "//64" leaves four empty and
    // sets only Cidr6, while "/" or "/24//" fails on an empty number.
    const size_t slash = rest.find('/');
    std::string_view lengths = slash == std::string_view::npos ? "" : rest.substr(slash);
    term.Value = std::string(rest.substr(0, slash));
    if (lengths.empty()) {
        return true;
    }
    // "/N", "//M" or "/N//M".
    const size_t dual = lengths.find("//");
    std::string_view four = dual == std::string_view::npos ? lengths : lengths.substr(0, dual);
    std::string_view six = dual == std::string_view::npos ? "" : lengths.substr(dual + 2);
    if (!four.empty()) {
        if (!v4 || !ParseCidr(four.substr(1), 32, term.Cidr4)) {
            return false;
        }
    }
    if (dual != std::string_view::npos && (!v6 || !ParseCidr(six, 128, term.Cidr6))) {
        return false;
    }
    return true;
}

bool ParseDirective(std::string_view text, TSpfTerm& term, std::string& problem) {
    term.Text = std::string(text);
    // Text keeps the word with its qualifier; Qualifier is written only when one is given.
    if (!text.empty() && std::string_view("+-?~").find(text.front()) != std::string_view::npos) {
        term.Qualifier = text.front();
        text.remove_prefix(1);
    }
    // Only the first ":" or "/" splits. So "ip6:2001:db8::/32" keeps "2001:db8::/32" whole after
    // its colon, and "MX/24" gives the name "mx" and the rest "/24".
    const size_t colon = text.find_first_of(":/");
    const std::string name = AsciiLower(text.substr(0, colon));
    std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon);
    const bool hasDomain = !rest.empty() && rest.front() == ':';
    const std::string_view afterColon = hasDomain ? rest.substr(1) : rest;
    struct TKind {
        const char* Name;
        TSpfMechanism Mechanism;
    };
    static constexpr TKind kinds[] = {
        {"all", TSpfMechanism::All}, {"include", TSpfMechanism::Include},
        {"a", TSpfMechanism::A},     {"mx", TSpfMechanism::Mx},
        {"ptr", TSpfMechanism::Ptr}, {"ip4", TSpfMechanism::Ip4},
        {"ip6", TSpfMechanism::Ip6}, {"exists", TSpfMechanism::Exists},
    };
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                   [&](const TKind& k) { return name == k.Name; });
    if (kind == std::end(kinds)) {
        problem = "unknown mechanism \"" + term.Text + "\"";
        return false;
    }
    term.Mechanism = kind->Mechanism;
    const auto bad = [&](const char* why) {
        problem = std::string(why) + " in \"" + term.Text + "\"";
        return false;
    };
    switch (term.Mechanism) {
    case TSpfMechanism::All:
        // "all:x" and "all/24" are refused.
        return rest.empty() || bad("nothing may follow \"all\"");
    case TSpfMechanism::Include:
    case TSpfMechanism::Exists:
        if (!hasDomain || !IsTargetDomain(afterColon)) {
            return bad("a domain is needed");
        }
        term.Value = std::string(afterColon);
        return true;
    case TSpfMechanism::Ptr:
        // A domain is optional, but "ptr/24" fails since no lengths may follow ptr.
        if (!rest.empty() && (!hasDomain || !IsTargetDomain(afterColon))) {
            return bad("a bad domain");
        }
        term.Value = std::string(afterColon);
        return true;
    case TSpfMechanism::A:
    case TSpfMechanism::Mx:
        // "a:" is refused, while "a/24" leaves Value empty with Cidr4 24, which the last check
        // accepts.
        if (hasDomain && afterColon.empty()) {
            return bad("a domain is needed after \":\"");
        }
        if (!SplitCidr(hasDomain ? afterColon : rest, term, true, true)) {
            return bad("a bad CIDR length");
        }
        return term.Value.empty() || IsTargetDomain(term.Value) || bad("a bad domain");
    case TSpfMechanism::Ip4:
    case TSpfMechanism::Ip6: {
        const bool v4 = term.Mechanism == TSpfMechanism::Ip4;
        if (!hasDomain) {
            return bad("an address is needed");
        }
        const size_t slash = afterColon.find('/');
        term.Value = std::string(afterColon.substr(0, slash));
        unsigned char address[16];
        if (::inet_pton(v4 ? AF_INET : AF_INET6, term.Value.c_str(), address) != 1) {
            return bad(v4 ? "not an IPv4 address" : "not an IPv6 address");
        }
        if (slash != std::string_view::npos &&
            !ParseCidr(afterColon.substr(slash + 1), v4 ? 32 : 128, v4 ? term.Cidr4 : term.Cidr6)) {
            return bad("a bad CIDR length");
        }
        return true;
    }
    }
    return false;
}

} // namespace

int TSpfRecord::LookupTerms() const {
    int n = 0;
    for (const TSpfTerm& t : Terms) {
        if (t.Modifier) {
            n += t.Name == "redirect" ? 1 : 0;
        } else {
            n += t.Mechanism == TSpfMechanism::Include || t.Mechanism == TSpfMechanism::A ||
                         t.Mechanism == TSpfMechanism::Mx || t.Mechanism == TSpfMechanism::Ptr ||
                         t.Mechanism == TSpfMechanism::Exists
                     ? 1
                     : 0;
        }
    }
    return n;
}

// ParseSpf refuses a second redirect, so the first found is the only one in a valid record.
const TSpfTerm* TSpfRecord::Redirect() const {
    for (const TSpfTerm& t : Terms) {
        if (t.Modifier && t.Name == "redirect") {
            return &t;
        }
    }
    return nullptr;
}

// Only the first all is returned; more may follow it.
const TSpfTerm* TSpfRecord::All() const {
    for (const TSpfTerm& t : Terms) {
        if (!t.Modifier && t.Mechanism == TSpfMechanism::All) {
            return &t;
        }
    }
    return nullptr;
}

bool IsSpfRecord(std::string_view text) {
    // The version is matched without regard to ASCII case and must end the text or be followed by
    // a space: "V=SPF1 -all" is SPF, "v=spf10" is not.
    return text.size() >= 6 && AsciiSameText(text.substr(0, 6), "v=spf1") &&
           (text.size() == 6 || text[6] == ' ');
}

TSpfRecord ParseSpf(std::string_view text) {
    TSpfRecord record;
    if (!IsSpfRecord(text)) {
        record.Problem = "not an SPF record";
        return record;
    }
    std::string_view rest = text.substr(6);
    while (!rest.empty()) {
        if (rest.front() != ' ') {
            record.Problem = "terms are separated by spaces";
            return record;
        }
        // Runs of spaces count as one separator, and trailing spaces end the loop with no further
        // term.
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        if (rest.empty()) {
            break;
        }
        // min turns npos into the end of the text for the last word.
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        TSpfTerm term;
        // A modifier's "=" comes before any ":" or "/" of a mechanism.
        const size_t equals = word.find('=');
        const size_t mark = word.find_first_of(":/");
        // "exp=x" is a modifier, while in "a:x=y" the colon comes first, so it goes to
        // ParseDirective.
        if (equals != std::string_view::npos && (mark == std::string_view::npos || equals < mark)) {
            term.Modifier = true;
            term.Text = std::string(word);
            // The name is lower-cased for comparison; the value keeps its case.
            term.Name = AsciiLower(word.substr(0, equals));
            term.Value = std::string(word.substr(equals + 1));
            if (!IsModifierName(term.Name)) {
                record.Problem = "a bad modifier name in \"" + term.Text + "\"";
                return record;
            }
            // Only redirect and exp need a target domain and may not repeat; unknown modifiers may
            // appear any number of times.
            const bool known = term.Name == "redirect" || term.Name == "exp";
            if (known && !IsTargetDomain(term.Value)) {
                record.Problem = "a domain is needed in \"" + term.Text + "\"";
                return record;
            }
            if (known && std::any_of(record.Terms.begin(), record.Terms.end(),
                                     [&](const TSpfTerm& t) { return t.Name == term.Name; })) {
                record.Problem = "\"" + term.Name + "=\" appears twice";
                return record;
            }
            // Unknown modifiers are kept and ignored (RFC 7208 6).
            record.Terms.push_back(std::move(term));
            continue;
        }
        // ParseDirective writes its problem straight into record.Problem, and the record returns
        // before Valid is set.
        if (!ParseDirective(word, term, record.Problem)) {
            return record;
        }
        record.Terms.push_back(std::move(term));
    }
    // "v=spf1" with no terms is valid.
    record.Valid = true;
    return record;
}

std::vector<TMailFinding> CheckSpfRecords(const std::vector<std::string>& txt) {
    std::vector<TMailFinding> findings;
    std::vector<const std::string*> spf;
    for (const std::string& t : txt) {
        if (IsSpfRecord(t)) {
            spf.push_back(&t);
        }
    }
    // Checks stop at the first of none, several or a syntax error; otherwise both the all and the
    // ptr finding may be given.
    if (spf.empty()) {
        findings.push_back({TMailLevel::Problem, "spf-none", "no SPF record"});
        return findings;
    }
    if (spf.size() > 1) {
        // RFC 7208 4.5: more than one record is a permanent error for every receiver.
        findings.push_back({TMailLevel::Problem, "spf-multiple",
                            std::to_string(spf.size()) + " SPF records; receivers take none"});
        return findings;
    }
    const TSpfRecord record = ParseSpf(*spf.front());
    if (!record.Valid) {
        findings.push_back({TMailLevel::Problem, "spf-syntax", record.Problem});
        return findings;
    }
    // Only the first all is judged. "-all" and "~all" give no finding, and "v=spf1 ptr ?all" gives
    // both spf-neutral-all and spf-ptr.
    if (const TSpfTerm* all = record.All()) {
        if (all->Qualifier == '+') {
            findings.push_back({TMailLevel::Problem, "spf-plus-all",
                                "\"" + all->Text + "\" lets every host on the Internet send"});
        } else if (all->Qualifier == '?') {
            findings.push_back({TMailLevel::Warning, "spf-neutral-all",
                                "\"?all\" says nothing of hosts that are not listed"});
        }
    }
    // Only the first ptr is named in the warning.
    const auto ptr = std::find_if(record.Terms.begin(), record.Terms.end(), [](const TSpfTerm& t) {
        return !t.Modifier && t.Mechanism == TSpfMechanism::Ptr;
    });
    if (ptr != record.Terms.end()) {
        // RFC 7208 5.5: slow, unreliable, and a load on the sender's reverse zone's servers.
        findings.push_back({TMailLevel::Warning, "spf-ptr",
                            "\"" + ptr->Text +
                                "\": receivers may skip ptr, which is slow and "
                                "unreliable; list the addresses instead"});
    }
    return findings;
}

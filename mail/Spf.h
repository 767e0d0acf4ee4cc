#pragma once

#include "Findings.h"

#include <string>
#include <string_view>
#include <vector>

// SPF records (RFC 7208): which TXT records are SPF records, their terms by the grammar of
// section 12, and the checks one record allows without asking anyone.

enum class TSpfMechanism { All, Include, A, Mx, Ptr, Ip4, Ip6, Exists };

struct TSpfTerm {
    bool Modifier = false;
    char Qualifier = '+';                         // directives: + - ? ~
    TSpfMechanism Mechanism = TSpfMechanism::All; // directives
    std::string Name;                             // modifiers: the name, lower case
    std::string Value; // the domain-spec, network or modifier value, as written
    int Cidr4 = -1;    // a, mx, ip4: the prefix length given, else -1
    int Cidr6 = -1;    // a, mx, ip6
    std::string Text;  // the term as written
};

struct TSpfRecord {
    bool Valid = false;
    std::string Problem; // why not, naming the term
    std::vector<TSpfTerm> Terms;
    // include, a, mx, ptr, exists and redirect ask DNS (RFC 7208 4.6.4); exp does not.
    int LookupTerms() const;
    const TSpfTerm* Redirect() const;
    const TSpfTerm* All() const;
};

// "v=spf1" followed by a space or the end, in any case (RFC 7208 4.5).
bool IsSpfRecord(std::string_view text);

TSpfRecord ParseSpf(std::string_view text);

// Of a name's TXT records: none or several SPF records, a syntax error, "+all" or a bare "all"
// (problems), "?all" (a warning).
std::vector<TMailFinding> CheckSpfRecords(const std::vector<std::string>& txt);

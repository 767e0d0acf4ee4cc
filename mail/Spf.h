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
    std::string Value; // the target domain, network or modifier value, as written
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

// Why a walk target brought no answer, as the run saw it: an RCODE (its name), no reply within
// the time limit, or another failure (the channel's words, if any); and the server asked, as
// shown.
struct TSpfSilence {
    std::string Rcode;
    int TimeoutMs = 0; // positive: no reply within that long
    std::string Reason;
    std::string Server;
};

// The walk through the include: and redirect= targets of an SPF record (RFC 7208 4.6.4),
// without I/O: it says which names' TXT records to ask, takes the answers, and judges the
// whole chain. At most 10 names are asked in all, each once; targets written with macros are
// not asked. Each name's record is counted once, however often it is included, and counts stop
// past the limits, so a chain that includes the same names over and over costs no more.
class TSpfWalk {
public:
    TSpfWalk(std::string domain, TSpfRecord top);
    // The names to ask next, all at once; empty when the walk needs nothing more.
    std::vector<std::string> Next();
    // A name's TXT answer; exists false for NXDOMAIN or no usable answer.
    void Answer(const std::string& name, bool exists, const std::vector<std::string>& txt);
    // A name asked that brought no answer: its records are not known.
    void Unanswered(const std::string& name, TSpfSilence why);
    // Over 10 DNS-querying terms through the chain, over 2 void lookups, an include without
    // an SPF record or with several, an include loop, a target that brought no answer, and the
    // "all" a redirect chain ends on.
    std::vector<TMailFinding> Findings() const;
    // DNS-querying terms through the chain, at most 11: receivers fail past 10.
    int Lookups() const;

private:
    struct TTarget {
        bool Answered = false;
        bool Exists = false;
        int Records = 0; // SPF records among its TXT records
        bool HasRecord = false;
        TSpfRecord Record;
        bool Silent = false;
        TSpfSilence Why;
    };
    // What one record costs with everything it includes, each part saturated past its limit.
    struct TCost {
        int Lookups = 0;
        int Voids = 0;
        bool Unknown = false; // a target not known: the count is a lower bound
    };
    struct TCounting;
    TCost Count(const TSpfRecord& record, TCounting& c, bool top) const;
    TCost CountTarget(const TSpfTerm& term, TCounting& c) const;
    std::string FDomain;
    TSpfRecord FTop;
    std::vector<std::pair<std::string, TTarget>> FTargets; // by comparable name, asked order
    TTarget* Find(const std::string& name);
    const TTarget* Find(const std::string& name) const;
    int FAsked = 0;
};

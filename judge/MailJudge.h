#pragma once

#include "Dkim.h"
#include "Findings.h"
#include "Judge.h"
#include "Policies.h"
#include "Report.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// --mail's verdicts: the servers' agreement on each kind of record, then the checks of each
// kind's reference answer, with what the run asked and fetched for them. No I/O.

// What the servers agree on, kind by kind, MX aside.
struct TMailAgreement {
    struct TKind {
        TMailKind Kind = TMailKind::Spf;
        TFindings Findings;
        // The reference's records, their own bytes, and the same by label (DKIM's selector,
        // DANE's host).
        std::vector<std::string> Records;
        std::map<std::string, std::vector<std::string>> ByLabel;
        std::set<std::string> Validated; // DANE: hosts whose TLSA records a server validated
        std::vector<TMailFinding> Notes; // servers that gave more records than are compared
    };
    std::vector<TKind> Kinds;
    // The kind's reference records when the kind was asked and has a reference, else null.
    const std::vector<std::string>* Reference(TMailKind kind) const;
};

// Takes each server's mail answers as its block goes out, and keeps per kind only a tally and
// the records' own bytes of the distinct answers. Of one answer at most MaxComparedRecords
// records are compared, the first in byte order, so that no server's answer can crowd out
// another's and the same RRset in another order is the same answer.
inline constexpr size_t MaxComparedRecords = 64;
class TMailTally {
public:
    explicit TMailTally(const std::vector<TMailKind>& kinds);
    void Add(const TServerReport& report);
    TMailAgreement Agree(const TAuthorityFacts& authority) &&;

private:
    // A record as the checks read it: its label (DKIM's selector, DANE's host) and its bytes.
    struct TLabelled {
        std::string Label;
        std::string Raw;
    };
    struct TKind {
        TMailKind Kind;
        TTally Tally{false};
        // DANE: by host, each answer a server validated, its records' keys as one hash.
        std::map<std::string, std::set<size_t>> Validated;
        std::unordered_map<std::string, TLabelled> Records; // by the key they compare by
        std::vector<TMailFinding> Notes;
    };
    static void Add(TKind& kind, const TServerReport& report);
    std::vector<TKind> FKinds;
};

// Whether the domain has an MTA-STS record: then its policy is fetched.
bool HasMtaSts(const std::vector<std::string>& records);

// What the checks learn beyond the servers' answers: the findings of the SPF walk through the
// reference record's includes and redirects, and the policy fetched.
struct TMailFacts {
    std::vector<TMailFinding> SpfWalk;
    TPolicyFetch Policy;
};

// The verdict of every kind, MX first, then the kinds in the order asked. mx: the summary's own
// findings of the MX records. hosts and selectors: those asked.
std::vector<TMailVerdict> JudgeMail(const TFindings& mx, TMailAgreement&& agreement,
                                    const TMailFacts& facts, const std::vector<TMailTarget>& hosts,
                                    const std::vector<std::string>& selectors,
                                    const TDkimKeyReader& readKey);

#pragma once

#include "Authority.h"
#include "Batch.h"
#include "Judge.h"
#include "Report.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// --mail: the records of a domain's mail set-up beside its MX records, asked of every server,
// judged kind by kind as the MX answer is, and the reference answer of each kind checked.

// Every kind, MX first.
const std::vector<TMailKind>& EveryMailKind();
// "MX", "SPF", "DMARC", "DKIM", "MTA-STS", "TLS-RPT", "DANE".
const char* MailKindName(TMailKind kind);
// "mx", "spf", "dmarc", "dkim", "mta_sts", "tls_rpt", "dane".
const char* MailKindKey(TMailKind kind);

// A mail host of the reference MX answer: as shown, and its labels as a server sent them.
struct TMailTarget {
    std::string Host;
    std::string Wire;
};

// What the checks need beyond the answers: where to ask more (the first listed server that
// answered), the domain, the selectors and hosts asked, and the time limits.
struct TMailContext {
    std::string Domain; // A-labels
    bool HasResolver = false;
    TVia Resolver;
    int TimeoutMs = 5000;
    int Tries = 3;
    std::vector<std::string> Selectors;
    std::vector<TMailTarget> Hosts;
    bool NullMx = false;
    TAuthorityFacts Authority;
};

// Takes each server's mail answers as its block goes out, and keeps per kind only a tally and
// the records' own bytes of the distinct answers.
class TMailTally {
public:
    explicit TMailTally(const std::vector<TMailKind>& kinds);
    void Add(const TServerReport& report);
    // The verdict of every kind into findings.MailVerdicts (MX from findings itself), the
    // checks made, and the exit status raised for a disagreement, a problem or a kind without
    // an answer.
    void Judge(const TMailContext& context, TFindings& findings) &&;

private:
    struct TKind {
        TMailKind Kind;
        TTally Tally{false};
        // A record as shown, as its kind's answers hold it, and its label and own bytes.
        std::map<std::string, std::pair<std::string, std::string>> Raw;
        std::set<std::string> Validated; // DANE: hosts whose TLSA records a server validated
    };
    std::vector<TKind> FKinds;
};

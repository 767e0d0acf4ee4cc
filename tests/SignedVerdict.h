#pragma once

// The judge's verdict on a signed zone whose authoritative server and one listed server give
// the same MX answer with these RRSIGs, judged at now: how the signatures' dates are read.

#include "Judge.h"

#include <ctime>
#include <utility>
#include <vector>

inline TFindings JudgeSignedAnswer(std::vector<TSignature> signatures, std::time_t now) {
    TTally tally(true);
    TServerReport r;
    r.Authoritative = true;
    r.Usable = true;
    r.Mail = true;
    r.Signed = true;
    r.Signatures = std::move(signatures);
    tally.AddAuthoritative(r);
    TServerReport listed = r;
    listed.Authoritative = false;
    tally.AddListed(0, listed);
    TAuthorityFacts facts;
    facts.Asked = true;
    facts.Found = true;
    return Judge(std::move(tally), facts, nullptr, now);
}

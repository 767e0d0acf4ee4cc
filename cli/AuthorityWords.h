#pragma once

#include "Judge.h"

#include <string>
#include <vector>

// What the summary says of the zone's servers beyond its lines of old: the delegation, which
// authoritative answer is the reference, and who of them disagrees on a kind of mail record.

// The delegation's findings as a person reads them, each with its code: "delegation-mismatch"
// for names in one NS set only, "delegation-glue" for glue that is not the host's own address.
struct TDelegationLine {
    const char* Code;
    std::string Text; // UTF-8
};
std::vector<TDelegationLine> DelegationLines(const TFindings& findings);

// "reference: ns1.shop.test, serial 2026121602", or without the serial when it gave none.
std::string ReferenceNote(const TAuthReference& reference);
// Whether the summary names the reference: when the zone's servers are out of sync or disagree,
// which of their answers is the reference matters.
bool NamesReference(const TFindings& findings, const std::vector<TAuthDifference>& disagree);
// "ns2.shop.test (192.0.2.2): missing …" for each, joined by " / ".
std::string AuthDisagreeText(const std::vector<TAuthDifference>& disagree);

#pragma once

#include "Batch.h"
#include "Report.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// --hosts: every mail host of every usable MX answer asked for its addresses, all at once: a
// listed server of the hosts it gave; an authoritative server of its own hosts, and the first
// listed server that answered of them too, since they may lie in another zone. A host some
// server finds an address for is no problem at any other.
class THostLookups {
public:
    // The lookups of the reports' hosts, appended to questions; a question's target is its
    // report's place in reports.
    THostLookups(std::vector<TServerReport>& reports, std::vector<TBatchQuestion>& questions);
    // How many questions the lookups appended, from their first.
    size_t Count() const { return FAsks.size(); }
    // The outcome of the n-th of them.
    void Take(size_t n, const TExchangeOutcome& outcome);
    // Once every outcome is in: which hosts were answered, and which found elsewhere.
    void Settle();

private:
    struct TAsk {
        uint32_t Report;
        uint32_t Host;
        uint16_t Type;
        bool Answered;
    };
    std::vector<TServerReport>& FReports;
    std::vector<TAsk> FAsks;
};

#pragma once

#include "Options.h"
#include "Output.h"

#include <iosfwd>
#include <string>
#include <vector>

// After the last block: whether the servers agree (with each other, or with the authoritative
// servers), which differ and how, which gave no answer, and the problems of the mail hosts.
struct TSummaryInput {
    std::vector<TServerReport>* Reports = nullptr; // the listed servers, then the authoritative
    size_t Listed = 0;
    bool Mail = true;
    bool Auth = false;
    bool AuthorityFound = false;
    std::string AuthorityProblem;
    std::string Zone;
    int TimeoutMs = 0;
};

// Writes the blocks not yet written (when they were held back), then the summary; returns the
// exit status: 1 when a server gave no usable reply, else 3 when the servers disagree, differ
// from the authoritative answer or a checked host has a problem, else 0 (2 on a write error).
int FinishWithSummary(const TOptions& options, std::ostream& err, TReportWriter& writer,
                      const TSummaryInput& input, const std::string& domain);

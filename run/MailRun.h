#pragma once

#include "Batch.h"
#include "Judge.h"
#include "Kinds.h"
#include "MailProbe.h"
#include "Probe.h"
#include "Report.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What an answer says; an authoritative server's answer counts only with authority.
TMailAnswer MailAnswerOf(const TMailQuestion& question, TExchangeOutcome&& outcome,
                         bool authoritative);

// --mail's questions after MX, asked of every server whose MX lookup brought a reply, in the
// same batch as the host lookups of --hosts. The reference MX answer names the hosts whose
// TLSA records are asked.
class TMailLookups {
public:
    // listed: how many of reports are listed servers, the authoritative ones after them. A
    // question's target is its report's place in reports.
    TMailLookups(const TProbeSettings& settings, const TAuthorityFacts& facts, size_t listed,
                 std::vector<TServerReport>& reports, TMailContext& context,
                 std::vector<TBatchQuestion>& questions);
    size_t Count() const { return FAsked.size(); }
    // The outcome of the n-th of the questions appended.
    void Take(size_t n, TExchangeOutcome&& outcome);
    // Each report's MailAnswers answer these.
    const std::vector<TMailQuestion>& Questions() const { return FQuestions; }
    // Once every outcome is in: where the SPF walk and the policy's host are asked, of targets
    // as reports.
    void ChooseResolver(const std::vector<TTarget>& targets, TMailContext& context) const;

private:
    std::vector<TServerReport>& FReports;
    size_t FListed;
    size_t FRecursive; // the first listed report whose answers came with RA set; FListed if none
    std::vector<TMailQuestion> FQuestions;
    std::vector<std::pair<uint32_t, uint32_t>> FAsked; // report, question
};

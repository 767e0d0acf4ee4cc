#include "DnssecRun.h"

#include "Batch.h"
#include "ChainWalk.h"
#include "SecureLoader.h"

#include <ctime>
#include <deque>
#include <memory>

namespace {

// A listed server whose reply can be validated: an answer, a denial, or what a server whose
// own validation failed handed out with CD.
bool Answered(const TServerReport& r) {
    return r.Usable || r.NxDomain || r.Status == TServerStatus::Bogus;
}

} // namespace

void ValidateAnswers(const TProbeSettings& settings, const std::vector<TTarget>& targets,
                     std::vector<TReply>& replies, std::vector<TServerReport>& reports) {
    if (!settings.Dnssec || !settings.DomainWire) {
        return;
    }
    std::string reason;
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return;
    }
    std::vector<std::unique_ptr<TChainWalk>> walks(replies.size());
    std::deque<size_t> ready;
    for (size_t i = 0; i < replies.size(); ++i) {
        if (Answered(reports[i])) {
            const bool ad = reports[i].Validated || reports[i].AdUnsigned;
            walks[i] = std::make_unique<TChainWalk>(*settings.DomainWire, settings.Type,
                                                    std::move(replies[i]), ad, settings.Anchors);
            ready.push_back(i);
        }
    }
    std::vector<std::pair<size_t, size_t>> asked; // per question: the server, the walk's slot
    const TBatchFeed next = [&]() -> std::optional<std::pair<TTarget, TQuestion>> {
        while (!ready.empty()) {
            const size_t i = ready.front();
            if (auto q = walks[i]->Next()) {
                asked.emplace_back(i, q->first);
                return std::make_pair(targets[i], std::move(q->second));
            }
            ready.pop_front();
        }
        return std::nullopt;
    };
    TBatchLimits limits;
    limits.TimeoutMs = settings.TimeoutMs;
    limits.Tries = settings.Tries;
    limits.Jobs = settings.Jobs;
    AskFed(next, limits, [&](size_t n, TExchangeOutcome&& outcome) {
        const auto [i, slot] = asked[n];
        walks[i]->Take(slot, std::move(outcome));
        ready.push_back(i);
    });
    const long long now = static_cast<long long>(std::time(nullptr));
    for (size_t i = 0; i < walks.size(); ++i) {
        if (walks[i]) {
            reports[i].Dnssec.Chain = walks[i]->Check(*api, now);
            reports[i].Dnssec.Verdict = JudgeChain(reports[i].Dnssec.Chain);
            walks[i].reset();
        }
    }
}

/*
 * Each listed server's reply is walked up its chain of trust through that same server, all walks
 * sharing one fed batch. The chains are then checked and judged onto each report. Under --auth it
 * also adds two things: the authoritative servers' own DNSKEY sets, and the DS set as the parent's
 * servers give it. Reports from listed on, that is from replies.size() on, are the authoritative
 * servers. A report's place in reports is also its target's place in targets.
 */
#include "DnssecRun.h"

#include "Batch.h"
#include "ChainRecords.h"
#include "ChainWalk.h"
#include "SecureLoader.h"

#include <ctime>
#include <deque>
#include <memory>

namespace {

// A listed server whose reply can be validated: an answer, a denial, or what a server whose
// own validation failed handed out with CD.
bool Answered(const TServerReport& r) {
    // A Bogus report still counts, since its CD reply can be walked and checked like a usable one.
    return r.Usable || r.NxDomain || r.Status == TServerStatus::Bogus;
}

// --auth: each authoritative server's DNSKEY set of its zone, with the tags of the keys that
// sign the set and the answer: the zone's current keys, which the listed servers are held to.
void AskZoneKeys(const TProbeSettings& settings, const std::vector<TTarget>& targets, size_t listed,
                 std::vector<TServerReport>& reports) {
    std::vector<TBatchQuestion> questions;
    std::vector<size_t> of;
    // Only reports after the listed ones are asked, so a listed server's chain is never replaced
    // here.
    for (size_t i = listed; i < reports.size(); ++i) {
        TQuestion q;
        if (!reports[i].Usable || !TextToWireName(reports[i].Zone, q.NameWire)) {
            continue;
        }
        q.Type = ChainRecords::TypeDnskey;
        q.Dnssec = true;
        q.RecursionDesired = false;
        // The question's target is the report's own index. The of vector maps the question's
        // number n back to that report, because unusable reports are skipped.
        questions.push_back({i, std::move(q)});
        of.push_back(i);
    }
    TBatchLimits limits;
    limits.TimeoutMs = settings.TimeoutMs;
    limits.Tries = settings.Tries;
    AskAll(targets, questions, limits, [&](size_t n, TExchangeOutcome&& outcome) {
        TServerReport& r = reports[of[n]];
        const TReply& reply = outcome.Result.Reply;
        // A time-out, an error or a reply without the AA bit leaves the report's chain as it was.
        if (outcome.Result.Status != TExchangeStatus::Ok || !reply.Authoritative()) {
            return;
        }
        TChainZone z;
        z.Zone = r.Zone;
        const std::string& wire = questions[n].Ask.NameWire;
        ChainRecords::RecordsOf(reply, wire, ChainRecords::TypeDnskey, &z.Dnskey, &z.DnskeyTtl);
        z.KeysSignedBy =
            ChainRecords::SignatureTags(reply, reply.Answer, wire, ChainRecords::TypeDnskey);
        z.KeysAnswered = true;
        // Replaces the whole chain with this one zone, so AddParentDs can take Zones.back() as the
        // zone itself.
        r.Dnssec.Chain.Zones = {std::move(z)};
        for (const TSignature& s : r.Signatures) {
            r.Dnssec.Chain.AnswerSignedBy.push_back(s.KeyTag);
        }
    });
}

// Under --auth: the parent's own DS set beside the zone's own keys. The parent is the zone above
// the answer's zone in a listed server's chain, its servers found through that server.
void AddParentDs(const TProbeSettings& settings, const std::vector<TTarget>& targets, size_t listed,
                 std::vector<TServerReport>& reports) {
    // Only the first authoritative report with a chain zone is used; the others get no parent DS.
    TServerReport* own = nullptr;
    for (size_t i = listed; i < reports.size() && own == nullptr; ++i) {
        own = reports[i].Dnssec.Chain.Zones.empty() ? nullptr : &reports[i];
    }
    std::string zoneWire;
    if (own == nullptr || !TextToWireName(own->Zone, zoneWire)) {
        return;
    }
    for (size_t i = 0; i < listed; ++i) {
        const std::vector<TChainZone>& zones = reports[i].Dnssec.Chain.Zones;
        // Zones run from the top, so zones[k - 1] is the zone just above zones[k]. The search
        // starts at k = 1 because the top zone has no parent in the chain.
        for (size_t k = 1; k < zones.size(); ++k) {
            std::string wire;
            std::string parentWire;
            if (!TextToWireName(zones[k].Zone, wire) || !SameWireName(wire, zoneWire) ||
                !TextToWireName(zones[k - 1].Zone, parentWire)) {
                continue;
            }
            TChainZone& zone = own->Dnssec.Chain.Zones.back();
            // The parent's servers are found through targets[i], the listed server whose chain
            // named this parent.
            zone.DsAnswered =
                AskParentDs(settings, targets[i], zoneWire, parentWire, zone.Ds, zone.DsTtl);
            TChainZone parent;
            parent.Zone = zones[k - 1].Zone;
            parent.Probe = true; // a name only
            // The parent goes in front as a name-only probe zone, keeping the top-down order. The
            // function returns after the first match, so this is done at most once.
            own->Dnssec.Chain.Zones.insert(own->Dnssec.Chain.Zones.begin(), std::move(parent));
            return;
        }
    }
}

} // namespace

void ValidateAnswers(const TProbeSettings& settings, const std::vector<TTarget>& targets,
                     std::vector<TReply>& replies, std::vector<TServerReport>& reports) {
    if (!settings.Dnssec || !settings.DomainWire) {
        return;
    }
    std::string reason;
    const TarneloSecureApi* api = SecureModule(reason);
    // Without the secure module nothing is validated, and reason is dropped.
    if (api == nullptr) {
        return;
    }
    std::vector<std::unique_ptr<TChainWalk>> walks(replies.size());
    std::deque<size_t> ready;
    for (size_t i = 0; i < replies.size(); ++i) {
        if (Answered(reports[i])) {
            const bool ad = reports[i].Validated || reports[i].AdUnsigned;
            // The reply is moved into the walk, so replies[i] is left moved-from. The walk keeps a
            // reference to settings.Anchors, which must outlive it.
            walks[i] = std::make_unique<TChainWalk>(*settings.DomainWire, settings.Type,
                                                    std::move(replies[i]), ad, settings.Anchors);
            ready.push_back(i);
        }
    }
    std::vector<std::pair<size_t, size_t>> asked; // per question: the server, the walk's slot
    // The front walk is drained while Next gives questions. When it gives none now, it leaves the
    // queue, and it is queued again each time an outcome reaches it. Duplicate entries in the
    // queue are popped harmlessly.
    const TBatchFeed next = [&]() -> std::optional<std::pair<TTarget, TQuestion>> {
        while (!ready.empty()) {
            const size_t i = ready.front();
            if (auto q = walks[i]->Next()) {
                // The question's number n in AskFed is its place in asked, which pairs the server
                // with the walk's slot.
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
    if (settings.Auth) {
        AskZoneKeys(settings, targets, replies.size(), reports);
    }
    // One clock reading is taken for all checks, so every chain is judged at the same moment.
    TChainChecks checks(*api, static_cast<long long>(std::time(nullptr)));
    for (size_t i = 0; i < walks.size(); ++i) {
        if (walks[i]) {
            reports[i].Dnssec.Chain = walks[i]->Check(checks);
            reports[i].Dnssec.Verdict = JudgeChain(reports[i].Dnssec.Chain);
            walks[i].reset();
        }
    }
    // This runs after the checks, because it reads the listed servers' chain zones that Check
    // fills in.
    if (settings.Auth) {
        AddParentDs(settings, targets, replies.size(), reports);
    }
}

#include "DnssecRun.h"

#include "Answers.h"
#include "Batch.h"
#include "ChainRecords.h"
#include "DnsProtocol.h"

#include <optional>

// Under --auth: the DS set of the zone as its parent's own authoritative servers give it. Their
// names and addresses are asked of a listed server (recursion, CD set); the DS then of them,
// without recursion, until one answers with authority.

using namespace DnsProtocol;

namespace {

// One round of questions, every one to the same target; each outcome to take.
void Round(const TProbeSettings& settings, const std::vector<TTarget>& targets,
           std::vector<TBatchQuestion> questions,
           const std::function<void(size_t, const TExchangeResult&)>& take) {
    TBatchLimits limits;
    limits.TimeoutMs = settings.TimeoutMs;
    limits.Tries = settings.Tries;
    AskAll(targets, questions, limits,
           [&](size_t n, TExchangeOutcome&& outcome) { take(n, outcome.Result); });
}

TQuestion Recursive(const std::string& wire, uint16_t type) {
    TQuestion q;
    q.NameWire = wire;
    q.Type = type;
    q.Dnssec = true;
    q.CheckingDisabled = true;
    return q;
}

// The parent's servers' names (NS of parent), then their IPv4 addresses, through via.
std::vector<TTarget> ParentServers(const TProbeSettings& settings, const TTarget& via,
                                   const std::string& parentWire) {
    std::vector<std::string> names;
    Round(settings, {via}, {{0, Recursive(parentWire, TypeNS)}},
          [&](size_t, const TExchangeResult& r) {
              for (const TRecordView& ns : r.Reply.Answer) {
                  size_t at = ns.RdataOffset;
                  std::string name;
                  if (ns.Type == TypeNS && ReadWireName(TWireReader(r.Reply.Message), at, name)) {
                      names.push_back(name);
                  }
              }
          });
    std::vector<TBatchQuestion> lookups;
    for (const std::string& name : names) {
        lookups.push_back({0, Recursive(name, TypeA)});
    }
    std::vector<TTarget> servers;
    Round(settings, {via}, std::move(lookups), [&](size_t, const TExchangeResult& r) {
        for (const std::string& a : AddressesOf(r.Reply, TypeA)) {
            if (TEndpoint e; ResolveServerText(a, e)) {
                servers.push_back({e, true, nullptr});
            }
        }
    });
    return servers;
}

} // namespace

bool AskParentDs(const TProbeSettings& settings, const TTarget& via, const std::string& zoneWire,
                 const std::string& parentWire, std::vector<TChainKey>& ds, uint32_t& ttl) {
    const std::vector<TTarget> servers = ParentServers(settings, via, parentWire);
    std::vector<TBatchQuestion> questions;
    for (size_t i = 0; i < servers.size(); ++i) {
        TQuestion q;
        q.NameWire = zoneWire;
        q.Type = ChainRecords::TypeDs;
        q.Dnssec = true;
        q.RecursionDesired = false;
        questions.push_back({i, std::move(q)});
    }
    bool found = false;
    Round(settings, servers, std::move(questions), [&](size_t, const TExchangeResult& r) {
        if (!found && r.Status == TExchangeStatus::Ok && r.Reply.Authoritative()) {
            ds.clear();
            ChainRecords::RecordsOf(r.Reply, zoneWire, ChainRecords::TypeDs, &ds, &ttl);
            found = true;
        }
    });
    return found;
}

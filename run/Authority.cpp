#include "Authority.h"
#include "WalkBounds.h"

#include "ByteStrings.h"

#include "Answers.h"
#include "DnsProtocol.h"
#include "RecordTypes.h"
#include "Reply.h"
#include "Report.h"
#include "Servers.h"
#include "Verdict.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

using namespace DnsProtocol;

namespace {

// True when ancestor is name or one of the zones above it.
bool IsAtOrAbove(std::string_view ancestor, std::string_view name) {
    const std::string a = AsciiLower(ancestor);
    std::string n = AsciiLower(name);
    for (size_t i = 0;;) {
        if (n.compare(i, std::string::npos, a) == 0) {
            return true;
        }
        if (i >= n.size() || n[i] == '\0') {
            return false;
        }
        i += 1 + static_cast<unsigned char>(n[i]);
    }
}

// The via's channel goes with every query to its address: a resolver asked over TLS is asked
// over TLS throughout the walk.
TTarget TargetOf(const TEndpoint& server, const TTarget& via) {
    return {server, true, server == via.Server ? via.Channel : nullptr};
}

TBatchQuestion Question(size_t target, const std::string& wire, uint16_t type, bool recursion) {
    TBatchQuestion q;
    q.Target = target;
    q.Ask.NameWire = wire;
    q.Ask.Type = type;
    q.Ask.RecursionDesired = recursion;
    return q;
}

// The names of NS records in a section owned by owner (any owner when empty), in wire form.
std::vector<std::string> NsNames(const TReply& reply, const std::vector<TRecordView>& section,
                                 std::string_view owner) {
    std::vector<std::string> names;
    const TWireReader reader(reply.Message);
    for (const TRecordView& r : section) {
        if (r.Type != TypeNS || (!owner.empty() && !SameWireName(r.Owner, owner))) {
            continue;
        }
        size_t at = r.RdataOffset;
        std::string wire;
        if (ReadWireName(reader, at, wire) && at == r.RdataOffset + r.RdLength) {
            names.push_back(std::move(wire));
        }
    }
    return names;
}

// A referral: NS records in the authority section for a zone at or above the name asked.
bool ReferralOf(const TReply& reply, std::string_view qname, std::string& zone,
                std::vector<std::string>& names) {
    for (const TRecordView& r : reply.Authority) {
        if (r.Type == TypeNS && IsAtOrAbove(r.Owner, qname)) {
            zone = r.Owner;
            names = NsNames(reply, reply.Authority, zone);
            return !names.empty();
        }
    }
    return false;
}

// The owner of an SOA record in the authority section (a NODATA or NXDOMAIN answer names its
// zone so), empty when there is none.
std::string SoaOwner(const TReply& reply) {
    for (const TRecordView& r : reply.Authority) {
        if (r.Type == TypeSOA) {
            return r.Owner;
        }
    }
    return {};
}

// Addresses in the additional section, by folded owner name.
void CollectGlue(const TReply& reply, std::map<std::string, std::vector<TEndpoint>>& glue) {
    for (const TRecordView& r : reply.Additional) {
        const bool v4 = r.Type == TypeA && r.RdLength == 4;
        const bool v6 = r.Type == TypeAAAA && r.RdLength == 16;
        if (!v4 && !v6) {
            continue;
        }
        TEndpoint e;
        if (v4) {
            uint32_t address = 0;
            std::memcpy(&address, reply.Rdata(r).data(), 4);
            e = TEndpoint::IPv4(address, htons(DefaultPort));
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.Address);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(DefaultPort);
            std::memcpy(&sin6->sin6_addr, reply.Rdata(r).data(), 16);
            e.Length = sizeof(sockaddr_in6);
        }
        auto& list = glue[AsciiLower(r.Owner)];
        if (std::find(list.begin(), list.end(), e) == list.end()) {
            list.push_back(e);
        }
    }
}

std::string Shown(std::string_view wire) {
    return WireNamePresented(wire);
}

bool EndpointOf(const std::string& text, TEndpoint& e) {
    return ResolveServerText(text.find(':') != std::string::npos ? "[" + text + "]" : text, e);
}

} // namespace

bool IsInZone(std::string_view zoneWire, std::string_view nameWire) {
    return !zoneWire.empty() && IsAtOrAbove(zoneWire, nameWire);
}

bool IsNeverAsked(const TEndpoint& e) {
    if (e.Family() == AF_INET) {
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&e.Address)->sin_addr.s_addr);
        return a == 0 || (a >> 28) == 0xE || a == 0xFFFFFFFFu;
    }
    if (e.Family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(&e.Address)->sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a);
    }
    return true;
}

bool IsLame(const TExchangeResult& result, bool refusalIsLame) {
    if (result.Answered() && !result.Reply.Authoritative()) {
        return true;
    }
    return refusalIsLame && result.Status == TExchangeStatus::ErrorRcode &&
           (result.Rcode == RcodeRefused || result.Rcode == RcodeNotAuth);
}

TNsWalk::TNsWalk(std::string domainWire, TTarget start)
    : FDomain(std::move(domainWire)), FStart(std::move(start)), FQname(FDomain),
      FServers({{FStart.Server}}) {}

TBatch TNsWalk::Next() {
    if (FWaiting) {
        FWaiting = false;
        if (FStage != TStage::Parent) {
            Take();
        }
    }
    while (FStage != TStage::Over) {
        if (FStage == TStage::Parent) {
            TBatch batch = FParentWalk->Next();
            if (!batch.Questions.empty()) {
                FWaiting = true;
                return batch;
            }
            TakeParentWalk();
            continue;
        }
        TBatch batch = Questions();
        if (!batch.Questions.empty()) {
            FOutcomes.assign(batch.Questions.size(), TExchangeOutcome{});
            FWaiting = true;
            return batch;
        }
    }
    return {};
}

void TNsWalk::Answer(size_t n, TExchangeOutcome&& outcome) {
    if (FStage == TStage::Parent) {
        FParentWalk->Answer(n, std::move(outcome));
    } else {
        FOutcomes[n] = std::move(outcome);
    }
}

void TNsWalk::Fail(TAuthorityProblem problem) {
    if (FOnDetour) {
        LeaveDetour();
        return;
    }
    FAuthority.Problem = std::move(problem);
    FStage = TStage::Over;
}

// The next question of the stage; none when the stage is over without asking.
TBatch TNsWalk::Questions() {
    if (FStage == TStage::Ns) {
        if (FStep == MaxSteps) {
            Fail(
                TAuthorityProblem(TAuthorityProblem::TKind::TooDeep, Shown(FDomain), {}, MaxSteps));
            return {};
        }
        // The addresses of one name at once: a silent one costs no more than one time limit.
        TBatch batch;
        for (const TEndpoint& e : FServers[FTry]) {
            batch.Questions.push_back(Question(batch.Targets.size(), FQname, TypeNS, FRecursion));
            batch.Targets.push_back(TargetOf(e, FStart));
        }
        return batch;
    }
    // The first address of each name: glue where there is some, else asked of the resolver, or
    // once down the delegation of the server that gave the NS set.
    const TEndpoint& resolver =
        FStage == TStage::Servers && !FRecursion ? FAnswered : FStart.Server;
    TBatch batch{{TargetOf(resolver, FStart)}, {}};
    FFound.assign(FNames.size(), {});
    FOwner.clear();
    FCompare.clear();
    for (size_t k = 0; k < FNames.size(); ++k) {
        const std::string folded = AsciiLower(FNames[k]);
        const auto it = FGlue.find(folded);
        // The parent's glue is held against the host's own records.
        const bool compare = it != FGlue.end() && FStage == TStage::Servers &&
                             FAuthority.Delegation.Known && FParentGlue.count(folded) > 0;
        if (it != FGlue.end()) {
            FFound[k] = it->second;
        }
        if (it != FGlue.end() && !compare) {
            continue;
        }
        for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
            batch.Questions.push_back(Question(0, FNames[k], type, true));
            FOwner.push_back(k);
            FCompare.push_back(compare);
        }
    }
    if (batch.Questions.empty()) {
        FOutcomes.clear();
        Take();
    }
    return batch;
}

void TNsWalk::Take() {
    switch (FStage) {
    case TStage::Ns:
        for (size_t k = 0; k < FOutcomes.size(); ++k) {
            if (FOutcomes[k].Result.Answered()) {
                FAnswered = FServers[FTry][k];
                TakeReply(FOutcomes[k].Result.Reply);
                return;
            }
        }
        if (++FTry == FServers.size()) {
            Fail(TAuthorityProblem(TAuthorityProblem::TKind::NsLookupFailed, Shown(FQname),
                                   FStart.Server.Text()));
        }
        return;
    case TStage::Referral:
        TakeReferral();
        return;
    case TStage::Servers:
        TakeServers();
        return;
    case TStage::Parent: // the parent's walk takes its own answers
    case TStage::Over:
        return;
    }
}

// The addresses the questions of the stage found, name by name: A before AAAA, as asked.
void TNsWalk::CollectAddresses() {
    for (size_t i = 0; i < FOutcomes.size(); ++i) {
        if (FCompare[i]) {
            continue;
        }
        const uint16_t type = i % 2 == 0 ? TypeA : TypeAAAA;
        for (const std::string& text : AddressesOf(FOutcomes[i].Result.Reply, type)) {
            TEndpoint e;
            if (EndpointOf(text, e)) {
                FFound[FOwner[i]].push_back(e);
            }
        }
    }
}

// The NS set of the zone FQname is found: every name once, at most 20 (4 on the way to a
// parent), in name order.
void TNsWalk::FoundNs() {
    FAuthority.ZoneWire = FQname;
    NoteDelegation();
    std::sort(FNames.begin(), FNames.end(), [](const std::string& a, const std::string& b) {
        return ComparableName(Shown(a)) < ComparableName(Shown(b));
    });
    FNames.erase(
        std::unique(FNames.begin(), FNames.end(),
                    [](const std::string& a, const std::string& b) { return SameWireName(a, b); }),
        FNames.end());
    const size_t most = FParentRoute ? MaxParentServers : MaxNameServers;
    if (FNames.size() > most) {
        FNames.resize(most);
    }
    FStage = TStage::Servers;
}

// The next step: the same name of other servers, a name above, or the NS set's addresses.
void TNsWalk::TakeReply(const TReply& reply) {
    CollectGlue(reply, FGlue);
    FNames = NsNames(reply, reply.Answer, FQname);
    if (!FNames.empty()) {
        // A resolver's NS set has no parent's view: the parent's servers are asked for theirs.
        if (FRecursion && !FParentRoute && !FDetoured && FQname.size() > 1) {
            FDetoured = true;
            FOnDetour = true;
            FDetourZone = FQname;
            FResolverNames = FNames;
            FParentWalk = std::make_unique<TNsWalk>(ParentOf(FQname), FStart);
            FParentWalk->FParentRoute = true;
            FStage = TStage::Parent;
            return;
        }
        FoundNs();
        return;
    }
    ++FStep;
    FTry = 0;
    std::vector<std::string> referred;
    std::string zone;
    if (ReferralOf(reply, FQname, zone, referred) && LabelCount(zone) > FCut) {
        // Down the delegation: the zone's own servers, asked without recursion. The server that
        // referred serves the zone above, which is the parent of the one it referred to.
        FParentZone = FReferral.empty() ? ParentOf(zone) : FReferral;
        FReferral = std::move(zone);
        FParentNames = referred;
        FParentGlue.clear();
        CollectGlue(reply, FParentGlue);
        FCut = LabelCount(FReferral);
        if (referred.size() > MaxNameServers) {
            referred.resize(MaxNameServers);
        }
        FNames = std::move(referred);
        FStage = TStage::Referral;
        return;
    }
    const std::string soa = SoaOwner(reply);
    if (!soa.empty() && !SameWireName(soa, FQname) && IsAtOrAbove(soa, FQname)) {
        FQname = soa;
    } else if (FQname.size() <= 1) {
        Fail(TAuthorityProblem(TAuthorityProblem::TKind::NoZoneWithNs, Shown(FDomain)));
    } else {
        FQname = ParentOf(FQname);
    }
}

void TNsWalk::TakeReferral() {
    CollectAddresses();
    FServers.clear();
    std::set<std::string> seen;
    for (size_t k = 0; k < FFound.size(); ++k) {
        std::vector<TEndpoint> group;
        size_t given = 0;
        for (const TEndpoint& e : FFound[k]) {
            if (IsNeverAsked(e) || seen.count(e.Text()) > 0) {
                continue;
            }
            ++given;
            if (group.size() < MaxAddressesPerName) {
                seen.insert(e.Text());
                group.push_back(e);
            }
        }
        if (given > group.size()) {
            FAuthority.Capped.push_back({Shown(FNames[k]), given, group.size()});
        }
        if (!group.empty()) {
            FServers.push_back(std::move(group));
        }
    }
    if (FServers.empty()) {
        Fail(TAuthorityProblem(TAuthorityProblem::TKind::NoReferralAddress, Shown(FReferral)));
        return;
    }
    FRecursion = false;
    FStage = TStage::Ns;
}

void TNsWalk::TakeServers() {
    CollectAddresses();
    CompareGlue();
    std::set<std::string> seen;
    for (size_t k = 0; k < FNames.size(); ++k) {
        TAuthServer server;
        server.NameWire = FNames[k];
        server.Name = Shown(FNames[k]);
        std::vector<TEndpoint> list = FFound[k];
        // IPv4 first, then by address text.
        std::stable_sort(list.begin(), list.end(), [](const TEndpoint& a, const TEndpoint& b) {
            return a.Family() == AF_INET && b.Family() != AF_INET;
        });
        for (const TEndpoint& e : list) {
            if (IsNeverAsked(e)) {
                FAuthority.Skipped.push_back({server.Name, e});
                continue;
            }
            if (!seen.insert(e.Text()).second) {
                continue;
            }
            if (!server.HasAddress) {
                server.HasAddress = true;
                server.Address = e;
            }
        }
        if (server.HasAddress || list.empty()) {
            FAuthority.Servers.push_back(std::move(server));
        }
    }
    FAuthority.Zone = Shown(FAuthority.ZoneWire);
    FOk = true;
    FStage = TStage::Over;
}

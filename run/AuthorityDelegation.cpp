#include "Authority.h"

#include "Answers.h"
#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "Reply.h"
#include "WalkBounds.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

// The walk's part in the delegation check: what the parent and the zone say of the zone's
// servers, gathered while the walk goes; the judge compares them.

using namespace DnsProtocol;

namespace {

std::string Shown(std::string_view wire) {
    return WireNamePresented(wire);
}

std::string AddressText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

std::string AddressText(const TEndpoint& e) {
    if (e.Family() == AF_INET) {
        return AddressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(&e.Address)->sin_addr);
    }
    return AddressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&e.Address)->sin6_addr);
}

// An address's text in the one form both sides are compared in.
std::string Normalized(const std::string& text, uint16_t type) {
    unsigned char bytes[16] = {};
    const int family = type == TypeA ? AF_INET : AF_INET6;
    return inet_pton(family, text.c_str(), bytes) == 1 ? AddressText(family, bytes) : text;
}

} // namespace

// Each type of address the parent gives glue of, beside what the host's own lookup found.
void TNsWalk::CompareGlue() {
    for (size_t i = 0; i < FOutcomes.size(); ++i) {
        if (!FCompare[i]) {
            continue;
        }
        const uint16_t type = i % 2 == 0 ? TypeA : TypeAAAA;
        const std::string& name = FNames[FOwner[i]];
        TDelegationFacts::TGlue g;
        g.Name = Shown(name);
        g.Type = type;
        for (const TEndpoint& e : FParentGlue[AsciiLower(name)]) {
            if ((e.Family() == AF_INET) == (type == TypeA)) {
                g.Glue.push_back(AddressText(e));
            }
        }
        if (g.Glue.empty()) {
            continue;
        }
        const TExchangeResult& result = FOutcomes[i].Result;
        g.OwnAnswered = result.Status == TExchangeStatus::Ok;
        for (const std::string& text : AddressesOf(result.Reply, type)) {
            g.Own.push_back(Normalized(text, type));
        }
        FAuthority.Delegation.Glue.push_back(std::move(g));
    }
}

// Once the NS set is found at the zone a referral led to: the parent's set and the zone's, and
// every server of either to be asked.
void TNsWalk::NoteDelegation() {
    TDelegationFacts& d = FAuthority.Delegation;
    d.Known = !FReferral.empty() && SameWireName(FReferral, FQname);
    if (!d.Known) {
        return;
    }
    d.Parent = Shown(FParentZone);
    for (const std::string& n : FParentNames) {
        d.ParentNs.push_back(Shown(n));
    }
    for (const std::string& n : FNames) {
        d.ChildNs.push_back(Shown(n));
    }
    for (const std::string& n : FParentNames) {
        if (std::none_of(FNames.begin(), FNames.end(),
                         [&](const std::string& c) { return SameWireName(c, n); })) {
            FNames.push_back(n);
        }
    }
}

// The parent zone's servers found: they are asked for the NS set without recursion, all at
// once (where they cannot be reached the detour costs one time limit), and their referral is
// followed as from the root.
void TNsWalk::TakeParentWalk() {
    std::vector<TEndpoint> parents;
    if (FParentWalk->Found()) {
        for (const TAuthServer& s : FParentWalk->Authority().Servers) {
            if (s.HasAddress && !IsNeverAsked(s.Address)) {
                parents.push_back(s.Address);
            }
        }
    }
    FServers.assign(1, std::move(parents));
    if (FServers.front().empty()) {
        LeaveDetour();
        return;
    }
    FReferral = FParentWalk->Authority().ZoneWire;
    FCut = LabelCount(FReferral);
    FParentWalk.reset();
    FQname = FDetourZone;
    FRecursion = false;
    FTry = 0;
    FStage = TStage::Ns;
}

void TNsWalk::LeaveDetour() {
    if (!FOnDetour) {
        return;
    }
    FOnDetour = false;
    FWaiting = false;
    FParentWalk.reset();
    FAuthority.Delegation = {};
    FQname = FDetourZone;
    FNames = FResolverNames;
    FRecursion = true;
    FoundNs();
}

/*
 * Finds a zone's name servers through one resolver, in two steps. First it sends NS queries for
 * the domain and then for each parent, one at a time, until one answers with a non-empty NS set.
 * Then it asks for the A and AAAA records of all the server names in one batch and keeps each
 * server's first usable address.
 */
#include "Authority.h"

#include "Answers.h"
#include "DnsProtocol.h"
#include "RecordTypes.h"
#include "Servers.h"

using namespace DnsProtocol;

namespace {

TExchangeRequest Request(const TEndpoint& server, const std::string& name, uint16_t type) {
    TExchangeRequest r;
    r.Server = server;
    r.Spec.Name = name;
    r.Spec.Type = type;
    // A server's name is a name even when it looks like an address.
    r.Spec.NameAsIs = type != TypeNS;
    return r;
}

// One request, run alone.
TExchangeOutcome Ask(const TEndpoint& server, const std::string& name, uint16_t type,
                     int timeoutMs) {
    const std::vector<TExchangeRequest> requests = {Request(server, name, type)};
    TLoopSettings settings;
    settings.TimeoutMs = timeoutMs;
    TExchangeOutcome result;
    RunExchanges(requests, settings, [&](size_t, TExchangeOutcome&& o) { result = std::move(o); });
    return result;
}

// "mail.example.org" gives "example.org"; a single label gives the empty name, which stands for
// the root.
std::string Parent(const std::string& name) {
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The NS names of the answer RRset in wire form.
std::vector<std::string> NameServers(const TReply& reply) {
    std::vector<std::string> names;
    const TWireReader reader(reply.Message);
    for (const TRecordView* r : AnswerRRset(reply, TypeNS)) {
        size_t at = r->RdataOffset;
        std::string wire;
        // A name is kept only when it fills the RDATA exactly.
        if (ReadWireName(reader, at, wire) && at == r->RdataOffset + r->RdLength) {
            names.push_back(std::move(wire));
        }
    }
    return names;
}

} // namespace

TAuthority FindAuthority(const std::string& domain, const TEndpoint& via, int timeoutMs) {
    TAuthority authority;
    std::string zone = domain;
    // Without the trailing dot, Parent of a top-level name is empty and the walk ends at the root.
    if (!zone.empty() && zone.back() == '.') {
        zone.pop_back();
    }
    std::vector<std::string> names;
    for (;;) {
        const TExchangeOutcome ns = Ask(via, zone, TypeNS, timeoutMs);
        const TExchangeStatus status = ns.Result.Status;
        if (status == TExchangeStatus::Ok) {
            names = NameServers(ns.Result.Reply);
            if (!names.empty()) {
                break;
            }
        }
        // An empty NS answer or an error RCODE moves the search up a level; any other status, such
        // as no reply, ends it.
        if (status != TExchangeStatus::Ok && status != TExchangeStatus::ErrorRcode) {
            authority.Problem = "the NS lookup of " + (zone.empty() ? "." : zone) + " through " +
                                via.Text() + " got no usable reply";
            return authority;
        }
        // The root was the last name asked; nothing is above it.
        if (zone.empty()) {
            authority.Problem = "no zone above " + domain + " has an NS set";
            return authority;
        }
        zone = Parent(zone);
    }
    authority.Zone = zone.empty() ? "." : zone;

    // Every server's A and AAAA records at once.
    std::vector<TExchangeRequest> requests;
    for (const std::string& name : names) {
        // Request 2k is server k's A query and 2k + 1 its AAAA query, the layout the loop below
        // reads back.
        for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
            requests.push_back(Request(via, WireNameDotted(name), type));
        }
    }
    std::vector<TExchangeOutcome> outcomes(requests.size());
    TLoopSettings settings;
    settings.TimeoutMs = timeoutMs;
    RunExchanges(requests, settings,
                 [&](size_t i, TExchangeOutcome&& o) { outcomes[i] = std::move(o); });
    for (size_t k = 0; k < names.size(); ++k) {
        TAuthServer server;
        server.Name = WireNamePresented(names[k]);
        for (const size_t i : {2 * k, 2 * k + 1}) {
            const auto found = AddressesOf(outcomes[i].Result.Reply, requests[i].Spec.Type);
            // A comes first, so an AAAA address is used only when no A address resolved; a server
            // with neither is still listed, without an address.
            if (!server.HasAddress && !found.empty()) {
                server.HasAddress = ResolveServerText(found.front(), server.Address);
            }
        }
        authority.Servers.push_back(server);
    }
    return authority;
}

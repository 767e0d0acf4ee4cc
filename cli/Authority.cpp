/*
 * Walks up from a domain to the nearest zone whose NS lookup returns names. It then asks for every
 * name server's A and AAAA records in one batch and keeps each server's first usable address.
 * ReplyAddresses and ReplyAlias read raw replies through ForEachAnswer. ForEachAnswer skips the
 * question section and passes each answer record owned by the asked name to a visitor, as an
 * offset and a length. Ask wraps RunExchanges for a single request and stores the one outcome its
 * callback receives.
 */
#include "Authority.h"

#include "DnsProtocol.h"
#include "Message.h"
#include "RecordText.h"
#include "Servers.h"
#include "WireReader.h"

#include <arpa/inet.h>

using namespace DnsProtocol;

namespace {

// One request, run alone.
TExchangeOutcome Ask(const TEndpoint& server, const std::string& name, uint16_t type, int timeoutMs,
                     bool keepReply = false) {
    // The result is assigned only inside the callback, so if RunExchanges never calls it, Ask
    // returns a default-constructed outcome.
    std::vector<TExchangeRequest> requests(1);
    requests[0].Server = server;
    requests[0].Name = name;
    requests[0].Type = type;
    requests[0].KeepReply = keepReply;
    TLoopSettings settings;
    settings.TimeoutMs = timeoutMs;
    TExchangeOutcome result;
    RunExchanges(requests, settings, [&](size_t, TExchangeOutcome&& o) { result = std::move(o); });
    return result;
}

// Drops the first label: "mx.shop.test" gives "shop.test", and a single label such as "test" gives
// the empty string, which FindAuthority treats as the root.
std::string Parent(const std::string& name) {
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Calls visit(type, rdata offset, rdlength) for every answer record owned by name.
template <class F> void ForEachAnswer(const std::string& reply, const std::string& name, F visit) {
    const TWireReader reader(reply);
    // A reply too short to hold a header visits nothing; the reader is built first but is read
    // only after this check.
    if (reply.size() < MinReplySize) {
        return;
    }
    size_t position = HeaderSize;
    // The questions are skipped so that position lands on the first answer record.
    for (unsigned i = 0, n = reader.Word(OffsetQdCount); i < n; ++i) {
        SkipQuestion(reader, position);
    }
    std::string owner;
    // The loop also stops when position runs past the reply, so an answer count larger than the
    // records present ends it early.
    for (unsigned i = 0, n = reader.Word(OffsetAnCount); i < n && position < reply.size(); ++i) {
        DecodeNameInto(reader, position, owner);
        const uint16_t type = reader.Word(position);
        // rdlength sits after the type, class and TTL, TypeClassTtl bytes past the owner name, and
        // rdata starts two bytes after rdlength.
        const size_t rdlength = reader.Word(position + TypeClassTtl);
        const size_t rdata = position + TypeClassTtl + 2;
        // Position moves past every record, including ones that are not visited, so records of
        // other owners are stepped over.
        position = rdata + rdlength;
        // A record whose rdata would run past the end of the reply is not visited.
        if (OwnerMatches(owner, name) && rdata + rdlength <= reply.size()) {
            visit(type, rdata, rdlength);
        }
    }
}

} // namespace

std::vector<std::string> ReplyAddresses(const std::string& reply, const std::string& name,
                                        uint16_t type) {
    std::vector<std::string> out;
    ForEachAnswer(reply, name, [&](uint16_t t, size_t rdata, size_t length) {
        char text[INET6_ADDRSTRLEN] = {};
        // Only records of the asked type with the exact length for it are converted, 4 bytes for A
        // and 16 for AAAA, so a CNAME in the same answer is passed over.
        if (t == TypeA && type == TypeA && length == 4) {
            inet_ntop(AF_INET, reply.data() + rdata, text, sizeof text);
            out.emplace_back(text);
        } else if (t == TypeAAAA && type == TypeAAAA && length == 16) {
            inet_ntop(AF_INET6, reply.data() + rdata, text, sizeof text);
            out.emplace_back(text);
        }
    });
    return out;
}

std::string ReplyAlias(const std::string& reply, const std::string& name) {
    std::string target;
    ForEachAnswer(reply, name, [&](uint16_t t, size_t rdata, size_t) {
        // Only the first CNAME owned by name counts. A target that decodes to empty is the root
        // and is returned as ".", so an empty result still means there is no alias.
        if (t == TypeCNAME && target.empty()) {
            size_t at = rdata;
            DecodeNameInto(TWireReader(reply), at, target);
            if (target.empty()) {
                target = ".";
            }
        }
    });
    return target;
}

TAuthority FindAuthority(const std::string& domain, const TEndpoint& via, int timeoutMs) {
    TAuthority authority;
    std::string zone = domain;
    // The trailing dot is dropped so that "shop.test." and "shop.test" walk the same zones.
    if (!zone.empty() && zone.back() == '.') {
        zone.pop_back();
    }
    std::vector<std::string> names;
    for (;;) {
        const TExchangeOutcome ns = Ask(via, zone, TypeNS, timeoutMs);
        if (ns.Status == TExchangeStatus::Ok && !ns.Lines.empty()) {
            names = ns.Lines;
            break;
        }
        // An error rcode moves the walk up to the parent, while any other failure, such as a
        // timeout, stops it with a problem.
        if (ns.Status != TExchangeStatus::Ok && ns.Status != TExchangeStatus::ErrorRcode) {
            authority.Problem = "the NS lookup of " + (zone.empty() ? "." : zone) + " through " +
                                via.Text() + " got no usable reply";
            return authority;
        }
        // The empty zone is the root; if it too gives no NS set, no zone above the domain has one.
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
        // Each name gets two requests, A then AAAA, so name k's replies sit at indexes 2k and 2k+1
        // below.
        for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
            TExchangeRequest r;
            r.Server = via;
            r.Name = name;
            r.Type = type;
            r.KeepReply = true;
            requests.push_back(r);
        }
    }
    std::vector<TExchangeOutcome> outcomes(requests.size());
    TLoopSettings settings;
    settings.TimeoutMs = timeoutMs;
    // Outcomes are stored by request index, so the order in which exchanges finish does not
    // matter.
    RunExchanges(requests, settings,
                 [&](size_t i, TExchangeOutcome&& o) { outcomes[i] = std::move(o); });
    for (size_t k = 0; k < names.size(); ++k) {
        TAuthServer server;
        server.Name = names[k];
        for (const size_t i : {2 * k, 2 * k + 1}) {
            const auto found = ReplyAddresses(outcomes[i].Reply, names[k], requests[i].Type);
            // The first reply that yields an address ResolveServerText accepts wins, so when both
            // exist the A address is kept.
            if (!server.HasAddress && !found.empty()) {
                server.HasAddress = ResolveServerText(found.front(), server.Address);
            }
        }
        authority.Servers.push_back(server);
    }
    return authority;
}

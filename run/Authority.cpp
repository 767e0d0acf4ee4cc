#include "Authority.h"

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

// Bounds on what one reply can make the walk do.
constexpr size_t MaxNameServers = 20;
constexpr int MaxSteps = 16;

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

size_t LabelCount(std::string_view wire) {
    size_t count = 0;
    for (size_t i = 0; i < wire.size() && wire[i] != '\0';
         i += 1 + static_cast<unsigned char>(wire[i])) {
        ++count;
    }
    return count;
}

std::string ParentOf(std::string_view wire) {
    if (wire.empty() || wire[0] == '\0') {
        return std::string(1, '\0');
    }
    return std::string(wire.substr(1 + static_cast<unsigned char>(wire[0])));
}

// The via's channel goes with every query to its address: a resolver asked over TLS is asked
// over TLS throughout the walk.
TVia TargetOf(const TEndpoint& server, const TVia& via) {
    return {server, server == via.Endpoint ? via.Channel : nullptr};
}

TBatchQuestion Question(size_t target, const std::string& wire, uint16_t type, bool recursion) {
    TBatchQuestion q;
    q.Target = target;
    q.Ask.NameWire = wire;
    q.Ask.Type = type;
    q.Ask.RecursionDesired = recursion;
    return q;
}

// Each step's time limit and the datagrams each of its queries may send.
struct TLimits {
    int TimeoutMs;
    int Tries;
};

TBatchLimits Settings(const TLimits& limits) {
    TBatchLimits s;
    s.TimeoutMs = limits.TimeoutMs;
    s.Tries = limits.Tries;
    return s;
}

// The first of servers, in turn, that gives a usable reply (an answer, or NXDOMAIN).
bool AskFirst(const std::vector<TEndpoint>& servers, const std::string& wire, bool recursion,
              const TLimits& limits, const TVia& via, TReply& reply) {
    for (const TEndpoint& server : servers) {
        TExchangeOutcome outcome;
        AskAll({TargetOf(server, via)}, {Question(0, wire, TypeNS, recursion)}, Settings(limits),
               [&](size_t, TExchangeOutcome&& o) { outcome = std::move(o); });
        if (outcome.Result.Answered()) {
            reply = std::move(outcome.Result.Reply);
            return true;
        }
    }
    return false;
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

// The first address of each name: glue where there is some, else asked of resolver.
std::vector<std::vector<TEndpoint>>
AddressesOf(const std::vector<std::string>& names,
            const std::map<std::string, std::vector<TEndpoint>>& glue, const TEndpoint& resolver,
            const TLimits& limits, const TVia& via) {
    std::vector<std::vector<TEndpoint>> found(names.size());
    std::vector<TBatchQuestion> questions;
    std::vector<size_t> owner;
    for (size_t k = 0; k < names.size(); ++k) {
        const auto it = glue.find(AsciiLower(names[k]));
        if (it != glue.end()) {
            found[k] = it->second;
            continue;
        }
        for (const uint16_t type : {uint16_t{TypeA}, uint16_t{TypeAAAA}}) {
            questions.push_back(Question(0, names[k], type, true));
            owner.push_back(k);
        }
    }
    std::vector<TExchangeOutcome> outcomes(questions.size());
    AskAll({TargetOf(resolver, via)}, questions, Settings(limits),
           [&](size_t i, TExchangeOutcome&& o) { outcomes[i] = std::move(o); });
    // A before AAAA, as the questions were made.
    for (size_t i = 0; i < questions.size(); ++i) {
        for (const std::string& text :
             AddressesOf(outcomes[i].Result.Reply, questions[i].Ask.Type)) {
            TEndpoint e;
            if (ResolveServerText(text.find(':') != std::string::npos ? "[" + text + "]" : text,
                                  e)) {
                found[owner[i]].push_back(e);
            }
        }
    }
    return found;
}

std::string Shown(std::string_view wire) {
    return WireNamePresented(wire);
}

} // namespace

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

namespace {

// One walk from one server. False with problem set when it leads nowhere.
bool Walk(const std::string& domainWire, const TVia& start, const TLimits& limits,
          TAuthority& authority) {
    const TEndpoint& via = start.Endpoint;
    std::string qname = domainWire;
    std::vector<TEndpoint> servers = {via};
    bool recursion = true;
    size_t cut = 0; // labels of the deepest zone a referral led to
    std::map<std::string, std::vector<TEndpoint>> glue;
    std::vector<std::string> names;
    for (int step = 0;; ++step) {
        TReply reply;
        if (step == MaxSteps) {
            authority.Problem = "the delegation of " + Shown(domainWire) + " is deeper than " +
                                std::to_string(MaxSteps) + " steps";
            return false;
        }
        if (!AskFirst(servers, qname, recursion, limits, start, reply)) {
            authority.Problem = "the NS lookup of " + Shown(qname) + " through " + via.Text() +
                                " got no usable reply";
            return false;
        }
        CollectGlue(reply, glue);
        names = NsNames(reply, reply.Answer, qname);
        if (!names.empty()) {
            authority.ZoneWire = qname;
            break;
        }
        std::string zone;
        std::vector<std::string> referred;
        if (ReferralOf(reply, qname, zone, referred) && LabelCount(zone) > cut) {
            // Down the delegation: the zone's own servers, asked without recursion.
            cut = LabelCount(zone);
            if (referred.size() > MaxNameServers) {
                referred.resize(MaxNameServers);
            }
            servers.clear();
            for (const auto& list : AddressesOf(referred, glue, via, limits, start)) {
                for (const TEndpoint& e : list) {
                    if (!IsNeverAsked(e) &&
                        std::find(servers.begin(), servers.end(), e) == servers.end()) {
                        servers.push_back(e);
                    }
                }
            }
            if (servers.empty()) {
                authority.Problem =
                    "no server of the referral to " + Shown(zone) + " has an address";
                return false;
            }
            recursion = false;
            continue;
        }
        const std::string soa = SoaOwner(reply);
        if (!soa.empty() && !SameWireName(soa, qname) && IsAtOrAbove(soa, qname)) {
            qname = soa;
            continue;
        }
        if (qname.size() <= 1) {
            authority.Problem = "no zone above " + Shown(domainWire) + " has an NS set";
            return false;
        }
        qname = ParentOf(qname);
    }

    // One entry per name, at most 20, in name order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ComparableName(Shown(a)) < ComparableName(Shown(b));
    });
    names.erase(
        std::unique(names.begin(), names.end(),
                    [](const std::string& a, const std::string& b) { return SameWireName(a, b); }),
        names.end());
    if (names.size() > MaxNameServers) {
        names.resize(MaxNameServers);
    }
    const auto addresses =
        AddressesOf(names, glue, recursion ? via : servers.front(), limits, start);
    std::set<std::string> seen;
    for (size_t k = 0; k < names.size(); ++k) {
        TAuthServer server;
        server.NameWire = names[k];
        server.Name = Shown(names[k]);
        std::vector<TEndpoint> list = addresses[k];
        // IPv4 first, then by address text.
        std::stable_sort(list.begin(), list.end(), [](const TEndpoint& a, const TEndpoint& b) {
            return a.Family() == AF_INET && b.Family() != AF_INET;
        });
        for (const TEndpoint& e : list) {
            if (IsNeverAsked(e)) {
                authority.Skipped.push_back({server.Name, AddressHost(e.Text())});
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
            authority.Servers.push_back(std::move(server));
        }
    }
    authority.Zone = Shown(authority.ZoneWire);
    return true;
}

} // namespace

TAuthority FindAuthority(const std::string& domain, const std::vector<TVia>& vias, int timeoutMs,
                         int tries) {
    const TLimits limits{timeoutMs, tries};
    std::string wire;
    if (!TextToWireName(domain.empty() ? "." : domain, wire)) {
        TAuthority none;
        none.Problem = "the domain is no name";
        return none;
    }
    TAuthority authority;
    for (const TVia& via : vias) {
        authority = TAuthority{};
        if (Walk(wire, via, limits, authority)) {
            return authority;
        }
    }
    if (vias.empty()) {
        authority.Problem = "no server to find them through has an address";
    }
    return authority;
}

#include "Targets.h"

#include "Authority.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <set>

namespace {

// How many listed servers are tried in turn to find the authoritative ones.
constexpr size_t MaxVias = 10;

// A key per address and port: exact for IPv4, a hash for IPv6, whose matches are checked.
uint64_t EndpointKey(const TEndpoint& e) {
    if (e.Family() == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&e.Address);
        return (uint64_t{ntohl(sin->sin_addr.s_addr)} << 16) | ntohs(sin->sin_port);
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&e.Address);
    uint64_t h = 1469598103934665603ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
    for (size_t i = 0; i < 16; ++i) {
        h = (h ^ bytes[i]) * 1099511628211ULL;
    }
    h = (h ^ ntohs(sin6->sin6_port)) * 1099511628211ULL;
    return h | (uint64_t{1} << 63);
}

} // namespace

std::vector<uint32_t> FirstOfEach(size_t n, const TServerResolver& resolver,
                                  const std::function<bool(size_t)>& ask,
                                  std::vector<TFindings::TDuplicate>& duplicates) {
    constexpr uint64_t NoKey = ~uint64_t{0};
    std::vector<uint64_t> keys(n, NoKey);
    for (size_t i = 0; i < n; ++i) {
        if (const TTarget t = resolver.Target(i); t.Resolved) {
            keys[i] = EndpointKey(t.Server);
        }
    }
    std::vector<uint64_t> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    std::set<uint64_t> repeated;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && sorted[i] != NoKey) {
            repeated.insert(sorted[i]);
        }
    }
    sorted = {};
    std::vector<uint32_t> order;
    order.reserve(n);
    // The distinct servers behind each key that repeats, and their targets.
    std::map<uint64_t, std::vector<std::pair<uint32_t, TTarget>>> firsts;
    for (size_t i = 0; i < n; ++i) {
        if (keys[i] == NoKey || repeated.count(keys[i]) == 0) {
            if (!ask || ask(i)) {
                order.push_back(static_cast<uint32_t>(i));
            }
            continue;
        }
        TTarget t = resolver.Target(i);
        auto& known = firsts[keys[i]];
        // The same address under another name to verify, or another URL, is another server
        // for TLS and HTTPS.
        const auto same = std::find_if(known.begin(), known.end(), [&](const auto& first) {
            const TTarget& f = first.second;
            return f.Server == t.Server &&
                   (f.Channel ? f.Channel->Key : "") == (t.Channel ? t.Channel->Key : "");
        });
        if (same != known.end()) {
            duplicates.push_back({static_cast<uint32_t>(i), same->first});
            continue;
        }
        known.emplace_back(static_cast<uint32_t>(i), std::move(t));
        if (!ask || ask(i)) {
            order.push_back(static_cast<uint32_t>(i));
        }
    }
    order.shrink_to_fit();
    return order;
}

std::vector<TTarget> AuthorityVias(const TProbeSettings& settings, const TCompactStrings& servers,
                                   const TServerResolver& resolver) {
    std::vector<TTarget> vias;
    if (settings.AuthVia) {
        TTarget t = TargetOf(*settings.AuthVia);
        if (t.Resolved && !IsNeverAsked(t.Server)) {
            vias.push_back(std::move(t));
        }
        return vias;
    }
    // Every listed server may lead there, also one not asked this time.
    for (size_t i = 0; i < servers.Size() && vias.size() < MaxVias; ++i) {
        TTarget t = resolver.Target(i);
        if (t.Resolved && !IsNeverAsked(t.Server) &&
            std::none_of(vias.begin(), vias.end(),
                         [&](const TTarget& v) { return v.Server == t.Server; })) {
            vias.push_back(std::move(t));
        }
    }
    return vias;
}

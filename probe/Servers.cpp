/*
 * Splits server text of the form host, host:port or [host]:port into entries, resolves entries to
 * socket addresses, and works out how many descriptors the probe may open. ParseServer only splits
 * and checks the text. ResolveServer turns a valid entry into an endpoint. TServerResolver
 * resolves every valid non-numeric name once, at construction, on a few threads and keeps the
 * results in FNamed; Endpoint then reads those stored answers and handles the other entries on
 * each call.
 */
#include "Servers.h"

#include "DnsProtocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// Descriptors kept back for the standard streams, the event loop, files and the resolver.
constexpr size_t ReservedDescriptors = 32;

} // namespace

size_t DescriptorBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // An unlimited soft limit is counted as 1048576.
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
    // Keeps ReservedDescriptors back: a soft limit of 1024 gives 992, and a limit of 64 or less
    // gives 1.
    return soft > ReservedDescriptors * 2 ? static_cast<size_t>(soft - ReservedDescriptors) : 1;
}

TServerEntry ParseServer(std::string_view textView) {
    const std::string text(textView);
    TServerEntry entry;
    std::string portText;
    // Brackets let an IPv6 host carry a port: "[::1]:53" gives host "::1" and port text "53". A
    // missing ']' makes the entry invalid, as does anything after it that does not start with ':'.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            entry.Valid = false;
            return entry;
        }
        entry.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                entry.Valid = false;
                return entry;
            }
            portText = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        entry.Host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        entry.Host = text;
    }
    // Empty port text, trailing junk, 0 or a value above 65535 clears Valid. Text like "[]:"
    // enters here with no port text and is rejected.
    if (!portText.empty() || (text.find(':') != std::string::npos && entry.Host.empty())) {
        unsigned port = 0;
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
            port == 0 || port > 65535) {
            entry.Valid = false;
        }
        entry.Port = static_cast<uint16_t>(port);
    }
    // A host with a NUL byte would be cut short by the C calls below, so it is rejected.
    if (entry.Host.empty() || entry.Host.find('\0') != std::string::npos) {
        entry.Valid = false;
    }
    in6_addr scratch{};
    entry.Numeric = ::inet_pton(AF_INET, entry.Host.c_str(), &scratch) == 1 ||
                    ::inet_pton(AF_INET6, entry.Host.c_str(), &scratch) == 1;
    return entry;
}

namespace {

// The first usable address of the server, IPv4 first; numeric forms need no lookup.
bool ResolveServer(const TServerEntry& entry, TEndpoint& endpoint) {
    if (!entry.Valid) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    // AI_NUMERICHOST first avoids a name lookup for literals; EAI_NONAME then means the text is a
    // name, and the second call resolves it.
    int rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        return false;
    }
    const addrinfo* chosen = nullptr;
    // Scanning every result for AF_INET before AF_INET6 lets an IPv4 address win whatever order
    // getaddrinfo returns. Addresses larger than endpoint.Address are skipped.
    for (const int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = result; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
            if (ai->ai_family == family && ai->ai_addrlen <= sizeof endpoint.Address) {
                chosen = ai;
            }
        }
    }
    if (chosen != nullptr) {
        std::memcpy(&endpoint.Address, chosen->ai_addr, chosen->ai_addrlen);
        endpoint.Length = chosen->ai_addrlen;
        // getaddrinfo was given no service, so the port is written here in network byte order.
        const uint16_t port = htons(entry.Port);
        if (chosen->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&endpoint.Address)->sin_port = port;
        } else {
            reinterpret_cast<sockaddr_in6*>(&endpoint.Address)->sin6_port = port;
        }
    }
    ::freeaddrinfo(result);
    return chosen != nullptr;
}

} // namespace

bool ResolveServerText(std::string_view text, TEndpoint& endpoint) {
    return ResolveServer(ParseServer(text), endpoint);
}

TServerResolver::TServerResolver(const TCompactStrings& servers) : FServers(servers) {
    // Each valid non-numeric entry gets its FNamed slot before any thread starts, so threads only
    // write into existing slots and never insert.
    std::vector<size_t> names;
    for (size_t i = 0; i < servers.Size(); ++i) {
        const TServerEntry entry = ParseServer(servers[i]);
        if (entry.Valid && !entry.Numeric) {
            names.push_back(i);
            FNamed[i] = {false, TEndpoint{}};
        }
    }
    std::atomic<size_t> next{0};
    // Each helper writes only the entries it took; the map's shape is fixed before they start.
    auto work = [&] {
        // The atomic counter hands each index to exactly one thread.
        for (size_t k = next++; k < names.size(); k = next++) {
            auto& slot = FNamed.at(names[k]);
            slot.first = ResolveServer(ParseServer(servers[names[k]]), slot.second);
        }
    };
    std::vector<std::thread> pool;
    try {
        // At most min(8, n − 1) helpers start besides this thread: 1 name gets none, 3 names get
        // 2, 20 get 8.
        for (size_t w = 0; w < std::min<size_t>(8, names.size()) && w + 1 < names.size(); ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer helpers: this thread does the rest.
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
}

// A named index returns the endpoint and result stored at construction, even a failed one. Other
// indices are parsed and resolved on each call; an invalid entry returns false. i must be below
// the size of the server list.
bool TServerResolver::Endpoint(size_t i, TEndpoint& endpoint) const {
    const auto it = FNamed.find(i);
    if (it != FNamed.end()) {
        endpoint = it->second.second;
        return it->second.first;
    }
    return ResolveServer(ParseServer(FServers[i]), endpoint);
}

#include "Servers.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// Descriptors kept back for the standard streams, the event loop, files and the resolver.
constexpr size_t ReservedDescriptors = 32;

} // namespace

// Gives 256 when the limit cannot be read. Otherwise the soft limit is raised to the hard one if
// allowed, and unlimited counts as 1048576. The reserve is then taken off, so 1024 gives 992; a
// limit of 64 or less gives 1.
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
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
    return soft > ReservedDescriptors * 2 ? static_cast<size_t>(soft - ReservedDescriptors) : 1;
}

namespace {

bool StartsWithScheme(std::string_view text, std::string_view scheme) {
    return text.size() > scheme.size() && AsciiSameText(text.substr(0, scheme.size()), scheme);
}

// A name to verify a certificate against: letters, digits, "-", "." and "_" only.
bool IsVerifiableName(std::string_view name) {
    // Unlike IsHostName, an underscore is allowed and labels are not checked, so "a..b" passes
    // here.
    if (name.empty() || name.size() > 253) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
    });
}

// A host name as a server entry names one: labels of letters, digits and hyphens, each of 1-63
// characters, at most 253 in all, one final dot aside.
bool IsHostName(std::string_view name) {
    // Example: "ns1.example." loses its dot and gives labels of 3 and 7, while "a..b", ".a" and
    // "a.." fail on an empty label.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
            ++label;
        } else {
            return false;
        }
        if (label > 63) {
            return false;
        }
    }
    return label > 0;
}

// Declared here because ParsePinnedHttps uses it; it is defined after ParseServer.
TServerEntry ParseHostPort(std::string_view text, uint16_t defaultPort);

// "https://NAME@ADDRESS[:PORT]/PATH": the address asked, the certificate checked for NAME, and
// NAME in the request as its host.
TServerEntry ParsePinnedHttps(std::string_view authority, std::string_view path) {
    const size_t at = authority.find('@');
    const std::string name(authority.substr(0, at));
    TServerEntry entry = ParseHostPort(authority.substr(at + 1), 443);
    entry.Valid = entry.Valid && entry.Numeric && IsVerifiableName(name);
    entry.VerifyName = name;
    entry.Url = "https://" + name + (entry.Port != 443 ? ":" + std::to_string(entry.Port) : "") +
                std::string(path);
    return entry;
}

} // namespace

// Valid says whether the text held. The other fields can be partly filled either way.
TServerEntry ParseServer(std::string_view text) {
    if (StartsWithScheme(text, "tls://")) {
        std::string_view rest = text.substr(6);
        std::string name;
        const size_t at = rest.find('@');
        if (at != std::string_view::npos) {
            name = std::string(rest.substr(0, at));
            rest = rest.substr(at + 1);
        }
        TServerEntry entry = ParseHostPort(rest, 853);
        entry.Kind = TChannelKind::Stream;
        // With "name@", the host must be an address and the name is what the certificate must
        // carry. Without it, a host name is its own name to verify, and a bare address leaves
        // VerifyName empty.
        if (at != std::string_view::npos) {
            entry.Valid = entry.Valid && entry.Numeric && IsVerifiableName(name);
            entry.VerifyName = name;
        } else if (!entry.Numeric) {
            entry.Valid = entry.Valid && IsVerifiableName(entry.Host);
            entry.VerifyName = entry.Host;
        }
        return entry;
    }
    if (StartsWithScheme(text, "https://")) {
        const std::string_view rest = text.substr(8);
        const size_t slash = rest.find('/');
        const std::string_view authority = rest.substr(0, slash);
        // The path goes into a request line: no space, no control byte, no fragment.
        const std::string_view path =
            slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const bool cleanPath = !path.empty() && std::none_of(path.begin(), path.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b >= 0x7F || c == '#';
        });
        TServerEntry entry;
        if (authority.find('@') != std::string_view::npos) {
            entry = ParsePinnedHttps(authority, path);
        } else {
            // A host name is both looked up and verified, while an address leaves VerifyName
            // empty. The URL keeps the text after the scheme as written.
            entry = ParseHostPort(authority, 443);
            entry.Valid = entry.Valid && (entry.Numeric || IsVerifiableName(entry.Host));
            entry.VerifyName = entry.Numeric ? "" : entry.Host;
            entry.Url = "https://" + std::string(rest);
        }
        entry.Kind = TChannelKind::Https;
        entry.Valid = entry.Valid && cleanPath;
        return entry;
    }
    // "@192.0.2.53", as the server is written for dig.
    if (!text.empty() && text.front() == '@') {
        text.remove_prefix(1);
    }
    return ParseHostPort(text, 53);
}

namespace {

// Brackets hold the host and may be followed only by ":port". Exactly one colon splits host from
// port. With two or more colons the whole text is the host, a bare IPv6 address taking the default
// port. Example: "[2001:db8::1]:5353" gives 5353, and "host:" fails on its empty port.
TServerEntry ParseHostPort(std::string_view text, uint16_t defaultPort) {
    TServerEntry entry;
    entry.Port = defaultPort;
    // Starts invalid, so every early return below reports failure.
    entry.Valid = false;
    std::string_view host = text;
    std::string_view port;
    bool hasPort = false;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return entry;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return entry;
            }
            hasPort = true;
            port = rest.substr(1);
        }
        bracketed = true;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        hasPort = true;
    }
    // The host is later passed on as a C string, so an embedded NUL would cut it short.
    if (host.empty() || host.find('\0') != std::string_view::npos) {
        return entry;
    }
    if (hasPort) {
        // Digits only: no sign, no space, nothing after.
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so the end test rejects "53x". Zero and
        // anything past 65535 are out of range.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return entry;
        }
        entry.Port = static_cast<uint16_t>(value);
    }
    entry.Host = std::string(host);
    // Large enough for either family. The parsed bytes are thrown away: only whether the text
    // parses counts.
    in6_addr scratch{};
    const bool v4 = ::inet_pton(AF_INET, entry.Host.c_str(), &scratch) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, entry.Host.c_str(), &scratch) == 1;
    entry.Numeric = v4 || v6;
    // Brackets hold an IPv6 address, and a text of several colons is one.
    const bool colons = host.find(':') != std::string_view::npos;
    if ((bracketed && !v6) || (colons && !v6) || (!entry.Numeric && !IsHostName(host))) {
        return entry;
    }
    entry.Valid = true;
    return entry;
}

// A numeric entry's address as it stands: what a lookup of it would give, without the lookup's
// cost, which a list of a million addresses pays a million times.
bool NumericEndpoint(const TServerEntry& entry, TEndpoint& endpoint) {
    // Cleared first, so bytes the chosen family does not use stay zero. Length is that family's
    // own size. IPv4 is tried first, and text that is neither family gives false.
    endpoint = TEndpoint{};
    auto& sin = reinterpret_cast<sockaddr_in&>(endpoint.Address);
    if (::inet_pton(AF_INET, entry.Host.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(entry.Port);
        endpoint.Length = sizeof sin;
        return true;
    }
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(endpoint.Address);
    if (::inet_pton(AF_INET6, entry.Host.c_str(), &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(entry.Port);
        endpoint.Length = sizeof sin6;
        return true;
    }
    return false;
}

// The first usable address of the server, IPv4 first; numeric forms need no lookup.
bool ResolveServer(const TServerEntry& entry, TEndpoint& endpoint) {
    // An invalid entry never resolves, so its target ends unresolved.
    if (!entry.Valid) {
        return false;
    }
    if (entry.Numeric) {
        return NumericEndpoint(entry, endpoint);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, so each address comes back once rather than once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // A numeric-only lookup first; the full name lookup, which may block, runs only when that
    // gives EAI_NONAME.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        return false;
    }
    const addrinfo* chosen = nullptr;
    // The outer loop sets the order. The inner one stops once an address is chosen, so the IPv6
    // pass picks only when no IPv4 address fit. Addresses larger than Address are passed over.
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
        // The lookup was given no service, so the port is written in afterwards, in network order.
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

// A channel is made only for a resolved entry; otherwise Resolved is false and Channel null.
TTarget TargetOf(const TServerEntry& entry) {
    TTarget target;
    target.Resolved = ResolveServer(entry, target.Server);
    if (target.Resolved) {
        target.Channel = ChannelOf(entry, target.Server);
    }
    return target;
}

TTarget TargetOf(std::string_view text) {
    return TargetOf(ParseServer(text));
}

bool ResolveServerText(std::string_view text, TEndpoint& endpoint) {
    return ResolveServer(ParseServer(text), endpoint);
}

// Null for plain DNS. Key joins transport, endpoint text, name and URL, so entries equal in all
// four get equal keys.
std::shared_ptr<const TChannel> ChannelOf(const TServerEntry& entry, const TEndpoint& endpoint) {
    if (entry.Kind == TChannelKind::Datagram) {
        return nullptr;
    }
    auto channel = std::make_shared<TChannel>();
    channel->Kind = entry.Kind;
    channel->VerifyName = entry.VerifyName;
    channel->Url = entry.Url;
    if (entry.Kind == TChannelKind::Https && !entry.VerifyName.empty()) {
        // curl is to ask the address we resolved or were given, and check the certificate for
        // the name.
        const std::string address = endpoint.Text();
        channel->Resolve = entry.VerifyName + ":" + std::to_string(entry.Port) + ":" +
                           address.substr(0, address.rfind(':'));
    }
    channel->Key = std::string(TransportName(entry.Kind)) + " " + endpoint.Text() + " " +
                   entry.VerifyName + " " + entry.Url;
    return channel;
}

// FServers is held by reference, so the list must outlive the resolver. Each valid host-name entry
// gets an unresolved placeholder before any thread starts. Invalid entries are left out and fail
// later in Target.
TServerResolver::TServerResolver(const TCompactStrings& servers) : FServers(servers) {
    std::vector<std::pair<size_t, TServerEntry>> names;
    for (size_t i = 0; i < servers.Size(); ++i) {
        TServerEntry entry = ParseServer(servers[i]);
        if (entry.Valid && !entry.Numeric) {
            names.emplace_back(i, std::move(entry));
            FNamed[i] = TTarget{TEndpoint{}, false, nullptr};
        }
    }
    std::atomic<size_t> next{0};
    // Each helper writes only the entries it took; the map's shape is fixed before they start.
    auto work = [&] {
        // next hands out each index once, so exactly one thread resolves each entry.
        for (size_t k = next++; k < names.size(); k = next++) {
            FNamed.at(names[k].first) = TargetOf(names[k].second);
        }
    };
    std::vector<std::thread> pool;
    try {
        // The helper count is the smaller of 8 and one less than the names, with this thread
        // working too. 1 name uses no helper, 5 use 4 and 20 use 8, so at most 9 lookups run at
        // once.
        for (size_t w = 0; w < std::min<size_t>(8, names.size()) && w + 1 < names.size(); ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer helpers: this thread does the rest.
    }
    work();
    // Joined before the constructor returns, so Target never reads FNamed while it is being
    // written.
    for (std::thread& t : pool) {
        t.join();
    }
}

namespace {

// An entry of digits and dots that reads as an IPv4 address: the commonest entry of a long list,
// read without building an entry of strings first. Anything else goes the whole way.
std::optional<TTarget> DottedQuadTarget(std::string_view text) {
    char address[INET_ADDRSTRLEN];
    // Only digits and dots, short enough for the buffer, and accepted by inet_pton. "1.2.3" passes
    // this test but not inet_pton, and goes the whole way.
    if (text.empty() || text.size() >= sizeof address ||
        text.find_first_not_of("0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    // Copied so it ends with a NUL for inet_pton; the length test leaves room for it.
    text.copy(address, text.size());
    address[text.size()] = '\0';
    in_addr parsed{};
    if (::inet_pton(AF_INET, address, &parsed) != 1) {
        return std::nullopt;
    }
    TTarget target;
    // Port 53, with the other TTarget defaults: resolved, and no channel.
    target.Server = TEndpoint::IPv4(parsed.s_addr, htons(53));
    return target;
}

} // namespace

TTarget TServerResolver::Target(size_t i) const {
    // Host names come from the map filled at construction, and an IPv4 entry from the fast path.
    // Anything else, such as an IPv6 entry, a TLS or HTTPS entry with an address, or an invalid
    // text, is parsed and resolved now without a name lookup.
    const auto it = FNamed.find(i);
    if (it != FNamed.end()) {
        return it->second;
    }
    const std::string_view text = FServers[i];
    if (auto quad = DottedQuadTarget(text)) {
        return std::move(*quad);
    }
    return TargetOf(text);
}

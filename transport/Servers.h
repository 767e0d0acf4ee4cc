#pragma once

#include "Channel.h"
#include "CompactStrings.h"
#include "Exchange.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

// Where the servers are.

// Raises the soft descriptor limit towards the hard one and says how many exchanges may be in
// flight, one descriptor each.
size_t DescriptorBudget();

// A server entry: "host", "host:port", "v6::addr", "[v6::addr]", "[v6::addr]:port", a host being
// an address or a name of letters, digits, hyphens and dots, and a plain entry taking one "@"
// before it as dig does; DNS over TLS as "tls://host[:port]" (853) or
// "tls://name@address[:port]", the name being the one the certificate must carry; DNS over HTTPS
// as "https://host[:port]/path" (443) or "https://name@address[:port]/path" likewise.
struct TServerEntry {
    std::string Host;
    uint16_t Port = 53;
    bool Valid = true;
    bool Numeric = false; // an address, needing no lookup
    TChannelKind Kind = TChannelKind::Datagram;
    std::string VerifyName; // TLS: the name to verify; empty for an address
    std::string Url;        // HTTPS: the URL as given
};

TServerEntry ParseServer(std::string_view text);

// Where exchanges with one server go: its address and how it is reached, made once from its
// entry and passed around as it stands; an exchange request is a target with a question.
struct TTarget {
    TEndpoint Server;
    bool Resolved = true; // false: the entry has no address, and its exchanges end Unresolved
    std::shared_ptr<const TChannel> Channel; // TLS or HTTPS; null for plain DNS
};

// An entry's target: its first usable address (IPv4 first) and its channel there.
TTarget TargetOf(const TServerEntry& entry);
TTarget TargetOf(std::string_view text);

// One server text to its first usable address (IPv4 first), port 53 unless it names one.
bool ResolveServerText(std::string_view text, TEndpoint& endpoint);

// How a TLS or HTTPS entry is reached at the address it resolved to; null for plain DNS.
std::shared_ptr<const TChannel> ChannelOf(const TServerEntry& entry, const TEndpoint& endpoint);

// The addresses of a list's servers. Host names are looked up before any exchange starts, on a
// few threads, since each lookup blocks and must not eat into a time limit; numeric entries
// are read when asked for, so a long list of addresses costs nothing here.
class TServerResolver {
public:
    explicit TServerResolver(const TCompactStrings& servers);
    // Entry i's target, made when asked for (a host name's when the list was read), so a long
    // list costs memory only for the targets in use.
    TTarget Target(size_t i) const;

private:
    const TCompactStrings& FServers;
    std::unordered_map<size_t, TTarget> FNamed;
};

#pragma once

#include "Batch.h"
#include "Exchange.h"

#include <memory>
#include <string>
#include <vector>

// Finding a zone's authoritative servers: the NS set of the domain or of the nearest enclosing
// zone, following referrals down the delegation when the server asked is a parent or the root.

struct TAuthServer {
    std::string Name;     // as shown (the tool's code page)
    std::string NameWire; // as the server sent it
    bool HasAddress = false;
    TEndpoint Address;
};

// An address that was found for a server but is never asked.
struct TSkippedAddress {
    std::string Name; // as shown
    std::string Address;
};

struct TAuthority {
    std::string Zone;     // as shown; "." for the root
    std::string ZoneWire; // the zone's name in wire form
    // At most 20 names, in name order, then address order; each address once.
    std::vector<TAuthServer> Servers;
    std::vector<TSkippedAddress> Skipped;
    std::string Problem; // why none were found
};

// An unspecified, multicast or broadcast address: no query ever goes there.
bool IsNeverAsked(const TEndpoint& endpoint);

// Tries each of vias (the servers the walk starts at) in turn until one leads to the NS set of
// domain (A-labels; "" for the root); every step within timeoutMs, each datagram sent up to tries
// times.
TAuthority FindAuthority(const std::string& domain, const std::vector<TVia>& vias, int timeoutMs,
                         int tries = 1);

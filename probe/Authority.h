#pragma once

#include "EventLoop.h"
#include "Exchange.h"

#include <string>
#include <vector>

// Finding a zone's authoritative servers.

struct TAuthServer {
    std::string Name; // as shown
    bool HasAddress = false;
    TEndpoint Address;
};

struct TAuthority {
    std::string Zone;
    std::vector<TAuthServer> Servers;
    std::string Problem; // why none were found
};

// The NS set of domain, or of the nearest enclosing zone, with each server's first address
// (IPv4 first), all asked of via within timeoutMs per step.
TAuthority FindAuthority(const std::string& domain, const TEndpoint& via, int timeoutMs);

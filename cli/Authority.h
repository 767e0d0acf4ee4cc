#pragma once

#include "EventLoop.h"
#include "Exchange.h"

#include <string>
#include <vector>

// Finding a zone's authoritative servers, and reading addresses and aliases out of replies.

struct TAuthServer {
    std::string Name;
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

// The addresses (A or AAAA, by type) in a reply's answer section owned by name, in reply order,
// and the target of a CNAME owned by name (empty when there is none).
std::vector<std::string> ReplyAddresses(const std::string& reply, const std::string& name,
                                        uint16_t type);
std::string ReplyAlias(const std::string& reply, const std::string& name);

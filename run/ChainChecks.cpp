/*
 * Memoizes the module's DNSSEC calls. Verify, Deny and DsMatches each build a byte key from their
 * inputs and return the stored result when that key was seen before. Otherwise they call the
 * module once, with the fixed time FNow, and store what it gave.
 */
#include "ChainChecks.h"

#include "DnssecChecks.h"

namespace {

// What a check depends on: the reply without its identifier (the one thing two servers'
// copies of the same answer differ in), then the rest, each part after its length.
std::string KeyOf(const std::string& reply, std::initializer_list<std::string> rest) {
    // Length prefixes keep the parts from running together: "ab","c" gives 2:ab1:c while "a","bc"
    // gives 1:a2:bc. A reply of two bytes or fewer is kept whole.
    std::string key = reply.size() > 2 ? reply.substr(2) : reply;
    for (const std::string& part : rest) {
        key += std::to_string(part.size()) + ":" + part;
    }
    return key;
}

} // namespace

TarneloDnssecCheck TChainChecks::Verify(const std::string& reply, int section,
                                        const std::string& ownerWire, uint16_t type,
                                        const std::string& keys) {
    const std::string key =
        KeyOf(reply, {std::to_string(section), ownerWire, std::to_string(type), keys});
    const auto found = FVerified.find(key);
    if (found != FVerified.end()) {
        return found->second;
    }
    const TarneloDnssecCheck check = VerifyRrset(FApi, reply, section, ownerWire, type, keys, FNow);
    FVerified.emplace(key, check);
    return check;
}

TarneloDnssecDenial TChainChecks::Deny(const std::string& reply, const std::string& nameWire,
                                       uint16_t type, bool nxdomain, const std::string& keys) {
    const std::string key =
        KeyOf(reply, {nameWire, std::to_string(type), nxdomain ? "1" : "0", keys});
    const auto found = FDenied.find(key);
    if (found != FDenied.end()) {
        return found->second;
    }
    const TarneloDnssecDenial denial =
        ProveDenial(FApi, reply, nameWire, type, nxdomain, keys, FNow);
    FDenied.emplace(key, denial);
    return denial;
}

int TChainChecks::DsMatches(const std::string& ds, const std::string& key) {
    // The DS's length marks where it ends, so the same bytes split differently between DS and key
    // give a different key.
    const std::string both = std::to_string(ds.size()) + ":" + ds + key;
    const auto found = FMatched.find(both);
    if (found != FMatched.end()) {
        return found->second;
    }
    const int match = ::DsMatches(FApi, ds, key);
    FMatched.emplace(both, match);
    return match;
}

#pragma once

#include "SecureApi.h"

#include <cstdint>
#include <string>
#include <unordered_map>

// The module's DNSSEC checks for every chain of a run, each made once: a thousand servers in
// front of one resolver hand out the same records, and a check of the same bytes against the
// same keys at the same moment comes out the same.
class TChainChecks {
public:
    TChainChecks(const TarneloSecureApi& api, long long now) : FApi(api), FNow(now) {}

    TarneloDnssecCheck Verify(const std::string& reply, int section, const std::string& ownerWire,
                              uint16_t type, const std::string& keys);
    TarneloDnssecDenial Deny(const std::string& reply, const std::string& nameWire, uint16_t type,
                             bool nxdomain, const std::string& keys);
    int DsMatches(const std::string& ds, const std::string& key);

private:
    const TarneloSecureApi& FApi;
    long long FNow;
    std::unordered_map<std::string, TarneloDnssecCheck> FVerified;
    std::unordered_map<std::string, TarneloDnssecDenial> FDenied;
    std::unordered_map<std::string, int> FMatched;
};

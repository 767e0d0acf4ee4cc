#pragma once

#include "DnssecChain.h"
#include "DnssecRollover.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// --dnssec over the listed servers: who is secure, insecure, bogus or indeterminate, who claims
// a validation that fails, and the verdicts worth a reason.
struct TDnssecValidation {
    bool Asked = false;
    std::string AnchorFile; // empty: the root's trust anchor; set by the front end
    std::vector<uint32_t> Secure, Insecure, Bogus, Indeterminate, FalseAd; // listed indexes
    // The verdicts that are not secure, by listed index, in list order once judged.
    std::vector<std::pair<uint32_t, TDnssecVerdict>> Verdicts;
    std::vector<TZoneKeys> ZoneKeys; // what each server gave for the answer's zone
    bool HasZoneReference = false;   // --auth: the authoritative servers' keys
    TZoneKeys ZoneReference;
    TRollover Rollover; // judged from ZoneKeys once all are in
};

void AddValidation(TDnssecValidation& v, uint32_t index, const TDnssecResult& result);
// Under --auth: the zone's own DNSKEY set as an authoritative server gave it; the first one
// that gave it is the zone's current keys.
void AddZoneReference(TDnssecValidation& v, const TDnssecResult& result);
// Puts every list in list order and judges the rollover.
void FinishValidation(TDnssecValidation& v);

#pragma once

#include "DnssecChain.h"

#include <cstdint>
#include <string>
#include <vector>

// Key rollovers as the listed servers see them: the DS and DNSKEY sets each gave for the
// answer's zone, against the zone's current keys (the authoritative servers' DNSKEY set under
// --auth, else the majority's), each with the TTL
// it has left in that server's cache.

// What one server gave for the answer's zone.
struct TZoneKeys {
    uint32_t Index = 0; // listed
    std::string Zone;   // presentation form
    std::string Parent;
    std::vector<TChainKey> Ds;
    uint32_t DsTtl = 0;
    std::vector<TChainKey> Dnskey;
    uint32_t DnskeyTtl = 0;
    std::vector<uint16_t> KeysSignedBy;
    std::vector<uint16_t> AnswerSignedBy;
};

struct TRolloverFinding {
    enum class TKind {
        DsStale,     // the server's DS set names no key that signs the current DNSKEY set
        DnskeyStale, // its DNSKEY set lacks the key that signs the zone's answers now
        // --auth: the parent's own DS set names no key of the zone's DNSKEY set (Index unused).
        DsMismatch,
    };
    TKind Kind = TKind::DsStale;
    uint32_t Index = 0;
    std::string Zone;
    std::string Parent; // DsMismatch: where the DS is
    TChainKey Key;      // the DS it holds, or the key its set lacks
    uint32_t TtlS = 0;  // how long its cache may keep the set
};

struct TRollover {
    std::string Zone; // empty: no zone to speak of
    std::vector<TRolloverFinding> Findings;
    // The zone's current keys, each with the servers that trust it: whose DS set names it and
    // whose DNSKEY set holds it.
    struct TKeyTrust {
        uint16_t KeyTag = 0;
        std::vector<uint32_t> TrustedBy;
    };
    std::vector<TKeyTrust> Keys;
    size_t Servers = 0; // those that gave the zone's sets
    // Keys of the current set some server's DS still names, trusted by fewer servers than the
    // key most servers trust: the longest DS TTL left for each.
    struct TCached {
        uint16_t KeyTag = 0;
        uint32_t TtlS = 0;
    };
    std::vector<TCached> Cached;
};

// The answer's zone of a chain, when it has one below the anchor.
bool ZoneKeysOf(uint32_t index, const TDnssecChain& chain, TZoneKeys& keys);

// reference: the zone's own keys (--auth's authoritative servers), else the majority's.
TRollover JudgeRollover(const std::vector<TZoneKeys>& servers,
                        const TZoneKeys* reference = nullptr);

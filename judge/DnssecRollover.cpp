/*
 * Checks whether the listed servers' DS and DNSKEY sets for the answer's zone keep up with a
 * reference set: the one the caller gives, or else the one most servers share. ZoneKeysOf lifts
 * the deepest keyed zone out of one server's chain. JudgeRollover then compares each collected
 * server's sets with the reference and records which servers trust each reference key. It lists
 * the keys trusted by fewer servers than the best-trusted one. Keys are compared by tag alone
 * throughout.
 */
#include "DnssecRollover.h"

#include <algorithm>
#include <map>

namespace {

// Two keys with one tag count as the same key here, whatever their algorithms.
bool Has(const std::vector<TChainKey>& keys, uint16_t tag) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const TChainKey& k) { return k.KeyTag == tag; });
}

// Sorted so that servers listing the same tags in another order fall into one group in Reference;
// duplicate tags stay.
std::vector<uint16_t> Tags(const std::vector<TChainKey>& keys) {
    std::vector<uint16_t> tags;
    for (const TChainKey& k : keys) {
        tags.push_back(k.KeyTag);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

// The DNSKEY set most servers gave; the first of the largest groups on a tie.
const TZoneKeys* Reference(const std::vector<TZoneKeys>& servers) {
    // A group replaces best only by passing the count reached so far, so the set that first
    // reaches the top count wins: for sets A, B, B, A it is B, for A, B, A, B it is A. No servers
    // gives nullptr.
    std::map<std::vector<uint16_t>, size_t> count;
    const TZoneKeys* best = nullptr;
    size_t most = 0;
    for (const TZoneKeys& s : servers) {
        const size_t n = ++count[Tags(s.Dnskey)];
        if (n > most) {
            most = n;
            best = &s;
        }
    }
    return best;
}

} // namespace

bool ZoneKeysOf(uint32_t index, const TDnssecChain& chain, TZoneKeys& keys) {
    std::string parent;
    const TChainZone* zone = nullptr;
    // Keeps the last zone that is neither probe nor anchor and got a DNSKEY answer; its parent is
    // whatever entry precedes it, probe or anchor included, or empty when it comes first.
    for (const TChainZone& z : chain.Zones) {
        if (!z.Probe && !z.Anchor && z.KeysAnswered) {
            zone = &z;
            keys.Parent = parent;
        }
        parent = z.Zone;
    }
    // On false, keys.Parent may already be written.
    if (zone == nullptr || zone->Ds.empty()) {
        return false;
    }
    keys.Index = index;
    keys.Zone = zone->Zone;
    keys.Ds = zone->Ds;
    keys.DsTtl = zone->DsTtl;
    keys.Dnskey = zone->Dnskey;
    keys.DnskeyTtl = zone->DnskeyTtl;
    keys.KeysSignedBy = zone->KeysSignedBy;
    // The answer's signers belong to the zone only when it is the chain's last entry.
    keys.AnswerSignedBy =
        chain.Zones.back().Zone == zone->Zone ? chain.AnswerSignedBy : std::vector<uint16_t>{};
    return true;
}

TRollover JudgeRollover(const std::vector<TZoneKeys>& servers, const TZoneKeys* zone) {
    TRollover r;
    const TZoneKeys* reference = zone != nullptr ? zone : Reference(servers);
    if (reference == nullptr) {
        return r;
    }
    r.Zone = reference->Zone;
    const std::vector<uint16_t>& signing = reference->KeysSignedBy;
    const bool parentNamesAKey =
        std::any_of(reference->Ds.begin(), reference->Ds.end(),
                    [&](const TChainKey& d) { return Has(reference->Dnskey, d.KeyTag); });
    // Only a given reference is checked against its own parent; Index stays 0 and the first DS
    // stands for the set.
    if (zone != nullptr && !reference->Ds.empty() && !parentNamesAKey) {
        TRolloverFinding f{TRolloverFinding::TKind::DsMismatch,
                           0,
                           r.Zone,
                           reference->Parent,
                           reference->Ds.front(),
                           reference->DsTtl};
        r.Findings.push_back(std::move(f));
    }
    for (const TZoneKeys& s : servers) {
        // Servers that found another zone are skipped here and in the trust count below.
        if (s.Zone != r.Zone) {
            continue;
        }
        ++r.Servers;
        // ZoneKeysOf refuses an empty DS set, so front() has an element for entries it built; an
        // empty signing list makes every server DsStale.
        const bool dsNamesSigner = std::any_of(s.Ds.begin(), s.Ds.end(), [&](const TChainKey& d) {
            return std::find(signing.begin(), signing.end(), d.KeyTag) != signing.end();
        });
        if (!dsNamesSigner) {
            r.Findings.push_back(
                {TRolloverFinding::TKind::DsStale, s.Index, s.Zone, {}, s.Ds.front(), s.DsTtl});
        }
        // At most one DnskeyStale per server: the first answer signer its set lacks.
        for (const uint16_t tag : reference->AnswerSignedBy) {
            if (!Has(s.Dnskey, tag)) {
                TChainKey lacked;
                lacked.KeyTag = tag;
                r.Findings.push_back({TRolloverFinding::TKind::DnskeyStale,
                                      s.Index,
                                      s.Zone,
                                      {},
                                      lacked,
                                      s.DnskeyTtl});
                break;
            }
        }
    }
    // A key some server's DS still names, trusted by fewer servers than the key most trust:
    // the one a rollover moves away from.
    std::vector<uint32_t> longest;
    size_t most = 0;
    for (const TChainKey& k : reference->Dnskey) {
        TRollover::TKeyTrust trust{k.KeyTag, {}};
        uint32_t ttl = 0;
        // The TTL is the longest DS TTL among servers whose DS names the key, whether or not their
        // DNSKEY set holds it.
        for (const TZoneKeys& s : servers) {
            if (s.Zone == r.Zone && Has(s.Ds, k.KeyTag)) {
                ttl = std::max(ttl, s.DsTtl);
                if (Has(s.Dnskey, k.KeyTag)) {
                    trust.TrustedBy.push_back(s.Index);
                }
            }
        }
        most = std::max(most, trust.TrustedBy.size());
        longest.push_back(ttl);
        r.Keys.push_back(std::move(trust));
    }
    for (size_t i = 0; i < r.Keys.size(); ++i) {
        const size_t trusted = r.Keys[i].TrustedBy.size();
        // Keys trusted by nobody are left out. Example: trust counts 3, 1, 0 give most 3, so only
        // the second key goes to Cached, with its longest TTL.
        if (trusted > 0 && trusted < most) {
            r.Cached.push_back({r.Keys[i].KeyTag, longest[i]});
        }
    }
    return r;
}

/*
 * Turns the facts gathered along a DNSSEC chain into one verdict. JudgeChain walks the zones in
 * their given order, and each zone's parent is the zone before it. Below the anchor, each zone's
 * DS side is judged first, then the DNSKEY set of any zone that is not a probe. The first check
 * with something to say ends the walk. Past the last zone, a negative answer's denial proof is
 * judged, then the answer's signature, with the last zone named as the zone.
 */
#include "DnssecChain.h"

#include "DnsProtocol.h"

namespace {

bool Valid(const TSignatureFact& s) {
    return s.State == TSignatureState::Valid;
}

TDnssecVerdict Verdict(TDnssecStatus status, TDnssecWhy why, std::string zone = {},
                       std::string parent = {}) {
    TDnssecVerdict v;
    v.Status = status;
    v.Why = why;
    v.Zone = std::move(zone);
    v.Parent = std::move(parent);
    return v;
}

// A signature that fails: the cap when it was what stopped the check.
TDnssecVerdict Failed(TDnssecWhy why, const TSignatureFact& s, const std::string& zone,
                      const std::string& parent, uint16_t type) {
    TDnssecVerdict v =
        Verdict(TDnssecStatus::Bogus,
                s.State == TSignatureState::TooMany ? TDnssecWhy::TooMany : why, zone, parent);
    v.Signature = s;
    v.Type = type;
    return v;
}

// The DS side of a zone below the anchor: bogus, insecure, or nothing to say (go on).
bool JudgeDs(const TChainZone& z, const std::string& parent, TDnssecVerdict& v) {
    constexpr uint16_t TypeDs = DnsProtocol::TypeDS;
    // With no DS, the denial of DS decides. Too many NSEC3 iterations gives insecure, no proof or
    // a failing proof signature gives bogus, and a valid proof gives insecure unless the name is a
    // probe that is no delegation.
    if (z.Ds.empty()) {
        if (z.DsProof == TDenialProof::Nsec3Iterations) {
            v = Verdict(TDnssecStatus::Insecure, TDnssecWhy::Nsec3Iterations, z.Zone, parent);
        } else if (z.DsProof == TDenialProof::None) {
            v = Verdict(TDnssecStatus::Bogus, TDnssecWhy::NoDsProof, z.Zone, parent);
        } else if (!Valid(z.DsProofSigned)) {
            v = Failed(TDnssecWhy::DsSignature, z.DsProofSigned, z.Zone, parent, TypeDs);
        } else if (z.Probe && !z.Delegation) {
            // The name lies inside the signed zone above: its answer should have been signed.
            v = Verdict(TDnssecStatus::Bogus, TDnssecWhy::UnsignedInSigned, parent);
        } else {
            v = Verdict(TDnssecStatus::Insecure, TDnssecWhy::NoDs, z.Zone, parent);
            v.Proof = z.DsProof;
        }
        return true;
    }
    if (!Valid(z.DsSigned)) {
        v = Failed(TDnssecWhy::DsSignature, z.DsSigned, z.Zone, parent, TypeDs);
        return true;
    }
    // A probe whose DS set is validly signed is reported unsigned-in-signed as well, this time
    // under its own name.
    if (z.Probe) {
        v = Verdict(TDnssecStatus::Bogus, TDnssecWhy::UnsignedInSigned, z.Zone);
        return true;
    }
    // DsUnsupported makes the zone insecure, and it is looked at only after the DS signature has
    // passed.
    if (z.DsUnsupported) {
        v = Verdict(TDnssecStatus::Insecure, TDnssecWhy::UnsupportedDs, z.Zone, parent);
        return true;
    }
    // False means the DS side has nothing to report, and the walk goes on to the keys.
    return false;
}

// The zone's DNSKEY set, named by a DS or the anchor and signed by such a key.
bool JudgeKeys(const TChainZone& z, const std::string& parent, TDnssecVerdict& v) {
    constexpr uint16_t TypeDnskey = DnsProtocol::TypeDNSKEY;
    // A key set that neither a DS nor the anchor names is bogus, and the unmatched DS is carried
    // along.
    if (!z.KeysNamed) {
        v = Verdict(TDnssecStatus::Bogus, TDnssecWhy::NoMatchingKey, z.Zone, parent);
        v.Key = z.UnmatchedDs;
        return true;
    }
    if (Valid(z.KeysSigned)) {
        return false;
    }
    const TSignatureState s = z.KeysSigned.State;
    // Unsigned or NoKey means no named key signed the set, which is told apart from a signature
    // that was there but failed.
    const bool unsignedByNamed = s == TSignatureState::Unsigned || s == TSignatureState::NoKey;
    v = Failed(unsignedByNamed ? TDnssecWhy::KeysNotSigned : TDnssecWhy::KeysSignature,
               z.KeysSigned, z.Zone, parent, TypeDnskey);
    return true;
}

TDnssecVerdict Walk(const TDnssecChain& c) {
    // An unanswered query leaves nothing to judge, so it comes before every other fact.
    if (!c.Unanswered.empty()) {
        TDnssecVerdict v =
            Verdict(TDnssecStatus::Indeterminate, TDnssecWhy::Unanswered, c.Unanswered);
        v.Type = c.UnansweredType;
        return v;
    }
    if (c.TooDeep) {
        return Verdict(TDnssecStatus::Bogus, TDnssecWhy::TooDeep);
    }
    // Without an anchor or any zone the chain can only be insecure; the first zone is named when
    // there is one.
    if (c.NoAnchor || c.Zones.empty()) {
        return Verdict(TDnssecStatus::Insecure, TDnssecWhy::NoAnchor,
                       c.Zones.empty() ? std::string() : c.Zones.front().Zone);
    }
    TDnssecVerdict v;
    std::string parent;
    for (const TChainZone& z : c.Zones) {
        // An anchor zone skips the DS side and a probe skips the keys; parent moves to this zone
        // only after both pass.
        if ((!z.Anchor && JudgeDs(z, parent, v)) || (!z.Probe && JudgeKeys(z, parent, v))) {
            return v;
        }
        parent = z.Zone;
    }
    // This is reached only when every zone passed, and parent now holds the last zone's name.
    if (c.Negative && c.Proof == TDenialProof::Nsec3Iterations) {
        return Verdict(TDnssecStatus::Insecure, TDnssecWhy::Nsec3Iterations, parent);
    }
    if (c.Negative && c.Proof == TDenialProof::None) {
        v = Verdict(TDnssecStatus::Bogus, TDnssecWhy::NoDenialProof, parent);
        v.NxDomain = c.NxDomain;
        v.Proof = c.DenialRecords;
        v.Type = c.AnswerType;
        return v;
    }
    // The answer's signature is judged last, for positive answers and proven negative ones alike.
    if (!Valid(c.Answer)) {
        return Failed(TDnssecWhy::AnswerSignature, c.Answer, parent, {}, c.AnswerType);
    }
    return Verdict(TDnssecStatus::Secure, TDnssecWhy::None, parent);
}

} // namespace

TDnssecVerdict JudgeChain(const TDnssecChain& chain) {
    // An unwalked chain gives a default-built verdict.
    if (!chain.Walked) {
        return {};
    }
    TDnssecVerdict v = Walk(chain);
    // FalseAd marks a reply that set AD although the chain judged bogus.
    v.FalseAd = chain.Ad && v.Status == TDnssecStatus::Bogus;
    return v;
}

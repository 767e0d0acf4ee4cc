#include "ChainChecks.h"
#include "ChainRecords.h"
#include "ChainWalk.h"
#include "DnssecChecks.h"
#include "WireReader.h"

#include <algorithm>
#include <sstream>

// The checks over what a server gave for its chain, from the top: each zone's DS set by its
// parent's keys (or the parent's proof that there is none), its DNSKEY set by a key a DS or the
// anchor names, then the answer by the zone's keys. Every check is made whatever an earlier one
// found; the judge reads the first failure.

using namespace ChainRecords;

namespace {

constexpr int AnswerSection = 1;

TSignatureFact FactOf(const TarneloDnssecCheck& c) {
    static constexpr TSignatureState States[] = {
        TSignatureState::Valid,
        TSignatureState::Unsigned,
        TSignatureState::Expired,
        TSignatureState::NotYetValid,
        TSignatureState::Bad,
        TSignatureState::NoKey,
        TSignatureState::Unsupported,
        TSignatureState::TooMany,
        TSignatureState::Malformed,
        TSignatureState::NoRecords,
        TSignatureState::NoWildcardProof,
    };
    TSignatureFact f;
    const bool known = c.Result >= 0 && c.Result < static_cast<int>(std::size(States));
    f.State = known ? States[c.Result] : TSignatureState::Malformed;
    f.KeyTag = static_cast<uint16_t>(c.KeyTag);
    f.Algorithm = static_cast<uint8_t>(c.Algorithm);
    f.Inception = c.Inception;
    f.Expiration = c.Expiration;
    return f;
}

TDenialProof ProofOf(int proof) {
    switch (proof) {
    case TarneloProofNsec:
        return TDenialProof::Nsec;
    case TarneloProofNsec3:
        return TDenialProof::Nsec3;
    case TarneloProofNsec3Iterations:
        return TDenialProof::Nsec3Iterations;
    default:
        return TDenialProof::None;
    }
}

// RSA/SHA-1 (with and without NSEC3), RSA/SHA-256 and SHA-512, ECDSA, Ed25519 and Ed448.
bool CheckableAlgorithm(uint8_t algorithm) {
    static constexpr uint8_t Known[] = {5, 7, 8, 10, 13, 14, 15, 16};
    return std::find(std::begin(Known), std::end(Known), algorithm) != std::end(Known);
}

std::string Joined(const std::vector<std::string>& records) {
    std::string all;
    for (const std::string& r : records) {
        all += r;
    }
    return all;
}

// The DS records a validator uses: SHA-256 and SHA-384 ones, SHA-1 only when there are none of
// those; of algorithms it can check.
std::vector<size_t> UsableDs(const std::vector<TChainKey>& ds) {
    std::vector<size_t> strong;
    std::vector<size_t> sha1;
    for (size_t i = 0; i < ds.size(); ++i) {
        if (!CheckableAlgorithm(ds[i].Algorithm)) {
            continue;
        }
        if (ds[i].DigestType == 2 || ds[i].DigestType == 4) {
            strong.push_back(i);
        } else if (ds[i].DigestType == 1) {
            sha1.push_back(i);
        }
    }
    return strong.empty() ? sha1 : strong;
}

std::string OwnerOf(const std::string& record) {
    size_t position = 0;
    std::string owner;
    ReadWireName(TWireReader(record), position, owner);
    return owner;
}

uint16_t TypeOfRecord(const std::string& record) {
    const std::string owner = OwnerOf(record);
    if (record.size() < owner.size() + 2) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<uint8_t>(record[owner.size()]) << 8) |
                                 static_cast<uint8_t>(record[owner.size() + 1]));
}

// A record's RDATA: after its owner, type, class, TTL and length.
std::string_view RdataOf(const std::string& record) {
    const size_t at = OwnerOf(record).size() + 10;
    return at <= record.size() ? std::string_view(record).substr(at) : std::string_view();
}

} // namespace

bool ReadTrustAnchors(const TarneloSecureApi& api, const std::string& text, TTrustAnchors& anchors,
                      std::string& problem) {
    std::istringstream lines(text);
    std::string pending;
    size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // A record in parentheses may run over several lines.
        pending += (pending.empty() ? "" : " ") + line.substr(0, line.find(';'));
        if (std::count(pending.begin(), pending.end(), '(') >
            std::count(pending.begin(), pending.end(), ')')) {
            continue;
        }
        std::replace(pending.begin(), pending.end(), '(', ' ');
        std::replace(pending.begin(), pending.end(), ')', ' ');
        std::string wire;
        std::string reason;
        if (!RecordFromText(api, pending, wire, reason)) {
            problem = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        pending.clear();
        const uint16_t type = wire.empty() ? 0 : TypeOfRecord(wire);
        if (type == TypeDs || type == TypeDnskey) {
            anchors.Owners.push_back(OwnerOf(wire));
            anchors.Records.push_back(std::move(wire));
        }
    }
    if (anchors.Records.empty()) {
        problem = "no DS or DNSKEY record";
        return false;
    }
    return true;
}

namespace {

// The keys of an anchor's zone that the anchor names: by a DS of it, or as its DNSKEY.
std::string AnchorNamed(TChainChecks& checks, const TTrustAnchors& anchors, const std::string& zone,
                        const std::vector<std::string>& keys) {
    std::string named;
    for (const std::string& k : keys) {
        for (const std::string& a : anchors.Records) {
            if (!SameWireName(OwnerOf(a), zone)) {
                continue;
            }
            const bool match =
                TypeOfRecord(a) == TypeDs ? checks.DsMatches(a, k) == 1 : RdataOf(a) == RdataOf(k);
            if (match) {
                named += k;
                break;
            }
        }
    }
    return named;
}

} // namespace

// One cut's checks: its DS set (or the proof there is none) by the parent's keys, its key set
// by the keys a DS or the anchor names. parentKeys becomes the cut's own keys.
TChainZone TChainWalk::CheckCut(TChainChecks& checks, const TTrustAnchors& anchors, const TCut& cut,
                                std::string& parentKeys) {
    TChainZone z;
    z.Zone = WireNamePresented(cut.Wire);
    z.Anchor = cut.Anchor;
    z.Probe = cut.Probe;
    std::vector<std::string> keys;
    if (cut.Keys) {
        keys = RecordsOf(*cut.Keys, cut.Wire, TypeDnskey, &z.Dnskey, &z.DnskeyTtl);
        z.KeysSignedBy = SignatureTags(*cut.Keys, cut.Keys->Answer, cut.Wire, TypeDnskey);
        z.KeysAnswered = true;
    }
    z.DsAnswered = cut.Ds.has_value();
    std::string named;
    if (cut.Anchor) {
        named = AnchorNamed(checks, anchors, cut.Wire, keys);
    } else if (cut.Ds) {
        const std::vector<std::string> ds = RecordsOf(*cut.Ds, cut.Wire, TypeDs, &z.Ds, &z.DsTtl);
        if (!ds.empty()) {
            z.DsSigned =
                FactOf(checks.Verify(cut.Ds->Message, AnswerSection, cut.Wire, TypeDs, parentKeys));
            const std::vector<size_t> usable = UsableDs(z.Ds);
            z.DsUnsupported = usable.empty();
            for (const std::string& k : keys) {
                if (std::any_of(usable.begin(), usable.end(),
                                [&](size_t d) { return checks.DsMatches(ds[d], k) == 1; })) {
                    named += k;
                }
            }
            if (!usable.empty()) {
                z.UnmatchedDs = z.Ds[usable.front()];
            }
        } else {
            const TarneloDnssecDenial d =
                checks.Deny(cut.Ds->Message, cut.Wire, TypeDs,
                            cut.Ds->Rcode() == DnsProtocol::RcodeNxDomain, parentKeys);
            z.DsProof = ProofOf(d.Proof);
            z.DsProofSigned = FactOf(d.Signature);
            z.Delegation = d.Delegation != 0;
        }
    }
    if (!cut.Probe) {
        z.KeysNamed = !named.empty();
        if (cut.Keys && !named.empty()) {
            z.KeysSigned = FactOf(
                checks.Verify(cut.Keys->Message, AnswerSection, cut.Wire, TypeDnskey, named));
        }
        parentKeys = Joined(keys);
    }
    return z;
}

TDnssecChain TChainWalk::Check(TChainChecks& checks) const {
    TDnssecChain chain;
    chain.Walked = true;
    chain.Ad = FAd;
    chain.TooDeep = FTooDeep;
    chain.NoAnchor = FNoAnchor;
    chain.Unanswered = FUnanswered;
    chain.UnansweredType = FUnansweredType;
    const uint16_t answerType = AnswerTypeOf(FAnswer, FQuestion, FType);
    chain.AnswerType = answerType != 0 ? answerType : FType;
    if (FTooDeep || FNoAnchor || !FUnanswered.empty()) {
        return chain;
    }
    std::string parentKeys;
    for (auto cut = FCuts.rbegin(); cut != FCuts.rend(); ++cut) {
        chain.Zones.push_back(CheckCut(checks, FAnchors, *cut, parentKeys));
    }
    if (answerType != 0) {
        chain.AnswerSignedBy = SignatureTags(FAnswer, FAnswer.Answer, FQuestion, answerType);
        chain.Answer = FactOf(
            checks.Verify(FAnswer.Message, AnswerSection, FQuestion, answerType, parentKeys));
        return chain;
    }
    chain.Negative = true;
    chain.NxDomain = FAnswer.Rcode() == DnsProtocol::RcodeNxDomain;
    const TarneloDnssecDenial d =
        checks.Deny(FAnswer.Message, FQuestion, FType, chain.NxDomain, parentKeys);
    chain.Proof = ProofOf(d.Proof);
    chain.Answer = FactOf(d.Signature);
    for (const TRecordView& r : FAnswer.Authority) {
        if (r.Type == TypeNsec || r.Type == TypeNsec3) {
            chain.DenialRecords = r.Type == TypeNsec ? TDenialProof::Nsec : TDenialProof::Nsec3;
        }
    }
    return chain;
}

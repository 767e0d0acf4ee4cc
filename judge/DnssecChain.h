#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// DNSSEC as the tool validates it through one server: what the checks of each zone of the chain
// found (made in run/ with the cryptography of the secure module), and the verdict drawn from
// them here, from the trust anchor down. No words: cli says them.

// A DS or DNSKEY record as the chain lists it.
struct TChainKey {
    uint16_t KeyTag = 0;
    uint8_t Algorithm = 0;
    uint8_t DigestType = 0; // DS only
    uint32_t Ttl = 0;
};

// How the signatures over one RRset, or the proof of a denial, fared.
enum class TSignatureState {
    Valid,
    Unsigned,    // no RRSIG by the zone's keys
    Expired,     // checks out, but its window has passed
    NotYetValid, // ... or is still to come
    Bad,         // the key it names is there, and the signature fails
    NoKey,       // no key of the set is the one the signature names
    Unsupported, // only algorithms that cannot be checked
    TooMany,     // more keys of one tag, or signatures, than a validator tries
    Malformed,
    NoRecords,
    NoWildcardProof, // a wildcard's expansion without the proof that the name does not exist
};

struct TSignatureFact {
    TSignatureState State = TSignatureState::Unsigned;
    uint16_t KeyTag = 0;
    uint8_t Algorithm = 0;
    long long Inception = 0; // seconds since 1970
    long long Expiration = 0;
};

enum class TDenialProof { None, Nsec, Nsec3, Nsec3Iterations };

// One zone cut of the chain, as the server gave it.
struct TChainZone {
    std::string Zone; // in presentation form
    // The trust anchor's zone: its DNSKEY set is checked against the anchor, no DS is asked.
    bool Anchor = false;
    // A name asked only for its DS, to find where an unsigned answer's zone is cut off.
    bool Probe = false;

    bool KeysAnswered = false; // the DNSKEY query got a usable answer
    std::vector<TChainKey> Dnskey;
    uint32_t DnskeyTtl = 0;
    bool KeysNamed = false;             // a key of the set is named by a DS (or is the anchor)
    TSignatureFact KeysSigned;          // the set, by the keys a DS or the anchor names
    std::vector<uint16_t> KeysSignedBy; // the key tags of the RRSIGs over the set

    bool DsAnswered = false;
    std::vector<TChainKey> Ds;
    uint32_t DsTtl = 0;
    // Every DS names a digest type or algorithm that cannot be checked here.
    bool DsUnsupported = false;
    TSignatureFact DsSigned; // the DS set by the parent's keys
    // No DS: how the parent proves it, whether that proof is signed, and whether the name is a
    // delegation (or lies in an opt-out span).
    TDenialProof DsProof = TDenialProof::None;
    TSignatureFact DsProofSigned;
    bool Delegation = false;
    // The first DS whose key the set lacks, when none matched.
    TChainKey UnmatchedDs;
};

// What one server's chain came to, from the top.
struct TDnssecChain {
    bool Walked = false; // --dnssec and the server answered
    std::vector<TChainZone> Zones;
    bool Ad = false; // the server's own claim
    uint16_t AnswerType = 0;
    bool Negative = false; // NXDOMAIN or NODATA
    bool NxDomain = false;
    TSignatureFact Answer;                // the answer RRset, or the records that deny it
    std::vector<uint16_t> AnswerSignedBy; // the key tags of the RRSIGs over the answer RRset
    TDenialProof Proof = TDenialProof::None;
    // The kind of denial records the negative answer carries (NSEC or NSEC3), proof or not.
    TDenialProof DenialRecords = TDenialProof::None;
    // The chain ran past 16 zones, or a signer that is no ancestor of what it signs.
    bool TooDeep = false;
    bool NoAnchor = false; // no trust anchor above the answer's zone
    // A query of the walk that got no usable answer: its name (presentation form) and type.
    std::string Unanswered;
    uint16_t UnansweredType = 0;
};

enum class TDnssecStatus { None, Secure, Insecure, Bogus, Indeterminate };

// Why the verdict is what it is: the first failure, top down, or where the chain ends.
enum class TDnssecWhy {
    None,
    // insecure
    NoDs,            // Zone has no DS at Parent, proven by Proof
    UnsupportedDs,   // Zone's DS names only algorithms or digests that cannot be checked
    Nsec3Iterations, // the proof uses more NSEC3 iterations than validators compute
    NoAnchor,        // no trust anchor covers the zone
    // bogus
    AnswerSignature,  // the answer's signature: Signature says how (or it is missing)
    KeysSignature,    // Zone's DNSKEY set: Signature says how
    DsSignature,      // Zone's DS set at Parent: Signature says how
    NoMatchingKey,    // no DNSKEY of Zone matches the DS Key at Parent
    KeysNotSigned,    // the DNSKEY set of Zone is not signed by a key that a DS names
    NoDenialProof,    // a negative answer without its NSEC or NSEC3 proof
    NoDsProof,        // Zone's DS is denied without a proof
    UnsignedInSigned, // an unsigned answer from a zone that is signed
    TooMany,          // too many keys or signatures to try
    TooDeep,          // the chain is longer than 16 zones
    // indeterminate
    Unanswered, // the query for Zone's Type got no answer
};

struct TDnssecVerdict {
    TDnssecStatus Status = TDnssecStatus::None;
    TDnssecWhy Why = TDnssecWhy::None;
    std::string Zone;   // presentation form
    std::string Parent; // presentation form
    uint16_t Type = 0;  // the RRset the reason speaks of
    TSignatureFact Signature;
    TChainKey Key;
    // NoDs: the proof; NoDenialProof: the kind of records that failed to give one.
    TDenialProof Proof = TDenialProof::None;
    bool NxDomain = false;
    // The server set AD on an answer the chain shows bogus.
    bool FalseAd = false;
};

TDnssecVerdict JudgeChain(const TDnssecChain& chain);

// What --dnssec found at one listed server: its chain and the verdict on it.
struct TDnssecResult {
    TDnssecChain Chain;
    TDnssecVerdict Verdict;
};

// The verdict on a chain's checks, top down, and the rollover findings over what each server
// holds: tables of facts, no servers.

#include "DnssecChain.h"
#include "DnssecRollover.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A valid signature fact made by the given key tag, 1 unless stated.
TSignatureFact Valid(uint16_t tag = 1) {
    TSignatureFact s;
    s.State = TSignatureState::Valid;
    s.KeyTag = tag;
    return s;
}

// A fact with only its state set; every other field keeps its default.
TSignatureFact State(TSignatureState state) {
    TSignatureFact s;
    s.State = state;
    return s;
}

// A secure chain ., test, shop.test and a valid answer.
TDnssecChain Secure() {
    // The root is the trust anchor, so it alone has no DS. Every zone publishes one key, tag 1 and
    // algorithm 13, which its DS names and which signs its key set. The answer is signed by key 3.
    TDnssecChain c;
    c.Walked = true;
    c.AnswerType = 15;
    c.Answer = Valid(3);
    for (const char* name : {".", "test", "shop.test"}) {
        TChainZone z;
        z.Zone = name;
        z.Anchor = z.Zone == ".";
        z.KeysAnswered = true;
        z.Dnskey = {{1, 13, 0, 300}};
        z.KeysNamed = true;
        z.KeysSigned = Valid();
        if (!z.Anchor) {
            z.DsAnswered = true;
            z.Ds = {{1, 13, 2, 300}};
            z.DsSigned = Valid();
        }
        c.Zones.push_back(z);
    }
    return c;
}

// Each case changes one field of a fresh secure chain and expects the status, the reason and the
// zone the verdict names.
TEST(DnssecVerdict, TheFirstFailureFromTheTopDecides) {
    struct TCase {
        const char* Name;
        std::function<void(TDnssecChain&)> Change;
        TDnssecStatus Status;
        TDnssecWhy Why;
        const char* Zone;
    };
    const TCase cases[] = {
        {"secure", [](TDnssecChain&) {}, TDnssecStatus::Secure, TDnssecWhy::None, "shop.test"},
        {"an expired answer", [](TDnssecChain& c) { c.Answer = State(TSignatureState::Expired); },
         TDnssecStatus::Bogus, TDnssecWhy::AnswerSignature, "shop.test"},
        {"test's keys fail before shop.test's DS is looked at",
         [](TDnssecChain& c) {
             c.Zones[1].KeysSigned = State(TSignatureState::Bad);
             // shop.test is broken too, but the verdict names test, because zones are judged from
             // the root down.
             c.Zones[2].KeysNamed = false;
         },
         TDnssecStatus::Bogus, TDnssecWhy::KeysSignature, "test"},
        {"no key the DS names", [](TDnssecChain& c) { c.Zones[2].KeysNamed = false; },
         TDnssecStatus::Bogus, TDnssecWhy::NoMatchingKey, "shop.test"},
        {"the set signed by another key",
         [](TDnssecChain& c) { c.Zones[2].KeysSigned = State(TSignatureState::NoKey); },
         TDnssecStatus::Bogus, TDnssecWhy::KeysNotSigned, "shop.test"},
        {"a flood of keys",
         [](TDnssecChain& c) { c.Zones[2].KeysSigned = State(TSignatureState::TooMany); },
         TDnssecStatus::Bogus, TDnssecWhy::TooMany, "shop.test"},
        {"no DS, proven: insecure whatever the answer",
         [](TDnssecChain& c) {
             c.Zones[2].Ds.clear();
             c.Zones[2].DsProof = TDenialProof::Nsec3;
             c.Zones[2].DsProofSigned = Valid();
             // A signed NSEC3 proof that the DS is absent makes the chain insecure, so the
             // unsigned answer does not make it bogus.
             c.Answer = State(TSignatureState::Unsigned);
         },
         TDnssecStatus::Insecure, TDnssecWhy::NoDs, "shop.test"},
        {"no DS, unproven", [](TDnssecChain& c) { c.Zones[2].Ds.clear(); }, TDnssecStatus::Bogus,
         TDnssecWhy::NoDsProof, "shop.test"},
        {"no DS, proven by NSEC3 past the iterations validators compute",
         [](TDnssecChain& c) {
             c.Zones[2].Ds.clear();
             c.Zones[2].DsProof = TDenialProof::Nsec3Iterations;
         },
         TDnssecStatus::Insecure, TDnssecWhy::Nsec3Iterations, "shop.test"},
        {"a DS of algorithms that cannot be checked",
         [](TDnssecChain& c) { c.Zones[2].DsUnsupported = true; }, TDnssecStatus::Insecure,
         TDnssecWhy::UnsupportedDs, "shop.test"},
        {"an NXDOMAIN without proof",
         [](TDnssecChain& c) {
             c.Negative = true;
             c.NxDomain = true;
         },
         TDnssecStatus::Bogus, TDnssecWhy::NoDenialProof, "shop.test"},
        {"an NXDOMAIN whose NSEC3 records prove nothing",
         [](TDnssecChain& c) {
             c.Negative = true;
             c.NxDomain = true;
             c.DenialRecords = TDenialProof::Nsec3;
         },
         TDnssecStatus::Bogus, TDnssecWhy::NoDenialProof, "shop.test"},
        {"a query of the walk unanswered",
         [](TDnssecChain& c) {
             c.Unanswered = "test";
             c.UnansweredType = 43;
         },
         TDnssecStatus::Indeterminate, TDnssecWhy::Unanswered, "test"},
    };
    // Secure() builds a new chain for each case, so no change carries over to the next.
    for (const TCase& c : cases) {
        TDnssecChain chain = Secure();
        c.Change(chain);
        const TDnssecVerdict v = JudgeChain(chain);
        EXPECT_EQ(v.Status, c.Status) << c.Name;
        EXPECT_EQ(v.Why, c.Why) << c.Name;
        EXPECT_EQ(v.Zone, c.Zone) << c.Name;
    }
    TDnssecChain denied = Secure();
    denied.Negative = true;
    denied.DenialRecords = TDenialProof::Nsec3;
    // The verdict's Proof reports which kind of denial records failed to prove the answer.
    EXPECT_EQ(JudgeChain(denied).Proof, TDenialProof::Nsec3) << "the reason names what failed";
    TDnssecChain claimed = Secure();
    claimed.Ad = true;
    // AD is flagged as false only when the answer itself fails, not merely because AD was set.
    EXPECT_FALSE(JudgeChain(claimed).FalseAd);
    claimed.Answer = State(TSignatureState::Bad);
    EXPECT_TRUE(JudgeChain(claimed).FalseAd) << "AD on a bogus answer";
}

// Builds what one server holds for shop.test: DS entries for the given tags with dsTtl, and DNSKEY
// entries with TTL 300. Every key but 7 signs the key set, and 7 signs the answers.
TZoneKeys Holds(uint32_t index, std::vector<uint16_t> ds, std::vector<uint16_t> dnskey,
                uint32_t dsTtl = 3600) {
    TZoneKeys k;
    k.Index = index;
    k.Zone = "shop.test";
    for (const uint16_t tag : ds) {
        k.Ds.push_back({tag, 13, 2, dsTtl});
    }
    k.DsTtl = dsTtl;
    for (const uint16_t tag : dnskey) {
        k.Dnskey.push_back({tag, 13, 0, 300});
    }
    k.DnskeyTtl = 300;
    // The KSKs among the set sign it; 7 signs the answers.
    for (const uint16_t tag : dnskey) {
        if (tag != 7) {
            k.KeysSignedBy.push_back(tag);
        }
    }
    k.AnswerSignedBy = {7};
    return k;
}

TEST(DnssecRollover, EachServerIsHeldAgainstTheKeysMostServersGive) {
    // After a KSK rollover from 1 to 2: server 0 still holds the old DS, server 3 an old key set
    // without the new ZSK 8 that now signs the answers.
    std::vector<TZoneKeys> servers = {Holds(0, {1}, {2, 7}, 1200), Holds(1, {2}, {2, 7}),
                                      Holds(2, {2}, {2, 7})};
    // Two of the three servers give DS 2, so server 0's DS for key 1 is the one out of line. The
    // finding carries that server's DS TTL, 1200.
    TRollover r = JudgeRollover(servers);
    ASSERT_EQ(r.Findings.size(), 1U);
    EXPECT_EQ(r.Findings[0].Kind, TRolloverFinding::TKind::DsStale);
    EXPECT_EQ(r.Findings[0].Index, 0U);
    EXPECT_EQ(r.Findings[0].Key.KeyTag, 1);
    EXPECT_EQ(r.Findings[0].TtlS, 1200U);

    servers = {Holds(0, {2}, {2, 8}), Holds(1, {2}, {2, 8}), Holds(3, {2}, {2, 7})};
    for (TZoneKeys& s : servers) {
        s.AnswerSignedBy = {8};
    }
    r = JudgeRollover(servers);
    ASSERT_EQ(r.Findings.size(), 1U);
    EXPECT_EQ(r.Findings[0].Kind, TRolloverFinding::TKind::DnskeyStale);
    // Index is the server's own Index field (3), not its position in the vector (2). That server
    // lacks key 8, which signs the answers everywhere.
    EXPECT_EQ(r.Findings[0].Index, 3U);
    EXPECT_EQ(r.Findings[0].Key.KeyTag, 8);
}

TEST(DnssecRollover, DuringADoubleKskRolloverTheOldDsMayStayUntilItsTtlRunsOut) {
    // Both KSKs publish and sign; server 0 still holds the DS for 1, the others that for 2.
    const std::vector<TZoneKeys> servers = {Holds(0, {1}, {1, 2, 7}, 1800),
                                            Holds(1, {2}, {1, 2, 7}), Holds(2, {2}, {1, 2, 7})};
    const TRollover r = JudgeRollover(servers);
    // With both KSKs published and signing, the old DS is no finding. It is listed under Cached
    // with its TTL instead.
    EXPECT_TRUE(r.Findings.empty());
    ASSERT_EQ(r.Cached.size(), 1U) << "the new key's DS is not the one to wait for";
    EXPECT_EQ(r.Cached[0].KeyTag, 1);
    EXPECT_EQ(r.Cached[0].TtlS, 1800U);
    ASSERT_EQ(r.Keys.size(), 3U);
    // TrustedBy holds the Index of each server whose DS names the key: 0 for key 1, and 1 and 2
    // for key 2.
    EXPECT_EQ(r.Keys[0].TrustedBy, (std::vector<uint32_t>{0}));
    EXPECT_EQ(r.Keys[1].TrustedBy, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(r.Keys[2].TrustedBy.empty()) << "no DS names the ZSK";
}

} // namespace

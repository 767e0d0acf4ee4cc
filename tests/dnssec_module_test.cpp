// libldns's checks as the secure module gives them, over replies recorded from a signing server:
// signatures in and out of their window, forged and by the wrong key, wildcards with and without
// their proof, the KeyTrap caps on both sides, DS digests, and denials by NSEC and NSEC3.

#include "DnsBytes.h"
#include "DnssecChecks.h"
#include "DnssecReplies.h"
#include "Reply.h"
#include "SecureLoader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TestDns;
using namespace DnssecReplies;

namespace {

// Replies are judged one hour after they were recorded, inside every signature's window; the
// expired and not-yet-valid cases move that moment by whole days.
constexpr long long Now = RecordedAt + 3600;
constexpr long long Day = 86400;

// Loads the secure module on each call; no check can run without it, so the reason is reported and
// the process aborts instead of returning a reference to nothing.
const TarneloSecureApi& Api() {
    std::string reason;
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        ADD_FAILURE() << reason;
        std::abort();
    }
    return *api;
}

// Converts a dotted name to wire form; a name that fails to convert marks the test failed and
// yields whatever the conversion left.
std::string Wire(const char* dotted) {
    std::string wire;
    EXPECT_TRUE(TextToWireName(dotted, wire)) << dotted;
    return wire;
}

// The DNSKEY records of a reply's answer as a record list; owner, when given, renames them.
std::string KeysOf(const char* hex, const std::string& owner = {}) {
    // Type 48 is DNSKEY: RRSIGs and other answer records are skipped, and each key is rebuilt with
    // its own TTL and rdata.
    const TReply reply = ParseReply(FromHex(hex));
    std::string keys;
    for (const TRecordView& r : reply.Answer) {
        if (r.Type == 48) {
            keys += RecordWire(owner.empty() ? r.Owner : owner, 48, r.Ttl, reply.Rdata(r));
        }
    }
    return keys;
}

// The reply as far as its answer section, with extra records after it and nothing else.
std::string AnswerOnly(const std::string& message, const std::string& extra = {},
                       uint16_t extraCount = 0) {
    const TReply reply = ParseReply(message);
    const TRecordView& last = reply.Answer.back();
    // Everything after the last answer record's rdata, including the authority and additional
    // sections, is dropped before extra is appended.
    std::string cut = message.substr(0, last.RdataOffset + last.RdLength) + extra;
    // Header bytes 6 to 11 are the answer, authority and additional counts; they become the answer
    // count plus extraCount, then zero and zero, so the header matches the cut message.
    cut.replace(6, 6,
                Word(static_cast<uint16_t>(reply.Answer.size() + extraCount)) + Word(0) + Word(0));
    return cut;
}

// The reply with one byte of the first RRSIG's signature changed.
std::string Forged(const std::string& message) {
    const TReply reply = ParseReply(message);
    std::string forged = message;
    for (const TRecordView& r : reply.Answer) {
        // Type 46 is RRSIG; flipping the low bit of its rdata's last byte changes only the
        // signature and leaves signer, tag and window intact, so the result must be a bad
        // signature and not a missing key.
        if (r.Type == 46) {
            forged[r.RdataOffset + r.RdLength - 1] ^= 0x01;
            break;
        }
    }
    return forged;
}

// The answer's RRSIG given count times more.
std::string MoreSignatures(const std::string& message, uint16_t count) {
    const TReply reply = ParseReply(message);
    std::string extra;
    for (const TRecordView& r : reply.Answer) {
        // Every RRSIG in the answer is copied count times, so the cap cases' 15 copies make 16
        // signatures with the original; AnswerOnly then raises the answer count by count and drops
        // the other sections.
        if (r.Type == 46) {
            for (uint16_t i = 0; i < count; ++i) {
                extra += RecordWire(r.Owner, 46, r.Ttl, reply.Rdata(r));
            }
        }
    }
    return AnswerOnly(message, extra, count);
}

std::string Repeated(const std::string& keys, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += keys;
    }
    return all;
}

TEST(DnssecModule, SignaturesOverAnRrsetAsAValidatorJudgesThem) {
    const std::string shopKeys = KeysOf(ShopKeys);
    // n3.test's keys under shop.test's name: the signatures name a key the set lacks.
    const std::string otherKeys = KeysOf(N3Keys, Wire("shop.test"));
    // The first half of the key set's bytes, which the cap cases count as one key of the signing
    // tag: shopKeys holds one already, so 7 copies make 8 and 8 copies make 9.
    const std::string oneKey = KeysOf(ShopKeys).substr(0, shopKeys.size() / 2);
    struct TCase {
        const char* Name;
        std::string Reply;
        const char* Owner;
        uint16_t Type;
        std::string Keys;
        long long At;
        int Result;
    };
    // NoKey means the signer name matches but no key has its tag, while Unsigned means the keys
    // belong to another zone; the expired moment, Now + 40 days, lies past an expiration that the
    // checks below place later than 29 days after recording.
    const TCase cases[] = {
        {"valid", FromHex(ShopMx), "shop.test", 15, shopKeys, Now, TarneloDnssecValid},
        {"the key set signs itself", FromHex(ShopKeys), "shop.test", 48, shopKeys, Now,
         TarneloDnssecValid},
        {"names compare without case", FromHex(ShopMx), "SHOP.Test", 15, shopKeys, Now,
         TarneloDnssecValid},
        {"expired", FromHex(ShopMx), "shop.test", 15, shopKeys, Now + 40 * Day,
         TarneloDnssecExpired},
        {"not yet valid", FromHex(ShopMx), "shop.test", 15, shopKeys, Now - Day,
         TarneloDnssecNotYetValid},
        {"forged", Forged(FromHex(ShopMx)), "shop.test", 15, shopKeys, Now,
         TarneloDnssecBadSignature},
        {"a key the set lacks", FromHex(ShopMx), "shop.test", 15, otherKeys, Now,
         TarneloDnssecNoKey},
        {"signed by another zone", FromHex(ShopMx), "shop.test", 15, KeysOf(N3Keys), Now,
         TarneloDnssecUnsigned},
        {"no such RRset", FromHex(ShopMx), "shop.test", 1, shopKeys, Now, TarneloDnssecNoRecords},
        {"wildcard with its NSEC", FromHex(ShopWildcard), "a.w.shop.test", 15, shopKeys, Now,
         TarneloDnssecValid},
        {"wildcard with its NSEC3", FromHex(N3Wildcard), "a.w.n3.test", 15, KeysOf(N3Keys), Now,
         TarneloDnssecValid},
        {"wildcard without its proof", AnswerOnly(FromHex(ShopWildcard)), "a.w.shop.test", 15,
         shopKeys, Now, TarneloDnssecNoWildcardProof},
        {"wildcard without its NSEC3 proof", AnswerOnly(FromHex(N3Wildcard)), "a.w.n3.test", 15,
         KeysOf(N3Keys), Now, TarneloDnssecNoWildcardProof},
        {"16 signatures are tried", MoreSignatures(FromHex(ShopMx), 15), "shop.test", 15, shopKeys,
         Now, TarneloDnssecValid},
        {"17 are too many", MoreSignatures(FromHex(ShopMx), 16), "shop.test", 15, shopKeys, Now,
         TarneloDnssecTooMany},
        {"8 keys of one tag are tried", FromHex(ShopMx), "shop.test", 15,
         shopKeys + Repeated(oneKey, 7), Now, TarneloDnssecValid},
        {"9 are too many", FromHex(ShopMx), "shop.test", 15, shopKeys + Repeated(oneKey, 8), Now,
         TarneloDnssecTooMany},
        {"a reply cut short", FromHex(ShopMx).substr(0, 40), "shop.test", 15, shopKeys, Now,
         TarneloDnssecMalformed},
    };
    for (const TCase& c : cases) {
        const TarneloDnssecCheck check =
            VerifyRrset(Api(), c.Reply, 1, Wire(c.Owner), c.Type, c.Keys, c.At);
        EXPECT_EQ(check.Result, c.Result) << c.Name;
        // Only results that reached a matching key report a window and algorithm; 13 is the
        // algorithm every signature in these replies uses.
        if (c.Result == TarneloDnssecValid || c.Result == TarneloDnssecExpired) {
            EXPECT_GT(check.Expiration, RecordedAt + 29 * Day) << c.Name;
            EXPECT_LT(check.Inception, RecordedAt) << c.Name;
            EXPECT_EQ(check.Algorithm, 13U) << c.Name;
        }
    }
    // The key set's own signature names the key whose tag is expected here.
    const TarneloDnssecCheck keys =
        VerifyRrset(Api(), FromHex(ShopKeys), 1, Wire("shop.test"), 48, shopKeys, Now);
    EXPECT_EQ(keys.KeyTag, 32115U) << "the key the DS names signs the set";
}

TEST(DnssecModule, ADsNamesItsKeyByEveryDigestItCanCompute) {
    std::string reason;
    std::vector<std::string> ds;
    // The module itself turns each DS line into wire form.
    for (const char* line : {ShopDs2, ShopDs4, N3Ds2}) {
        ds.emplace_back();
        ASSERT_TRUE(RecordFromText(Api(), line, ds.back(), reason)) << reason;
    }
    std::string gost;
    // Digest type 3 with a 64-character digest is well formed, but DsMatches cannot compute that
    // kind of digest.
    ASSERT_TRUE(
        RecordFromText(Api(), "shop.test. DS 32115 13 3 " + std::string(64, 'a'), gost, reason));
    // Flipping the last digest byte keeps the key tag and algorithm, so only the digest comparison
    // can reject it.
    std::string flipped = ds[0];
    flipped.back() ^= 0x01;
    const TReply keys = ParseReply(FromHex(ShopKeys));
    std::vector<std::string> dnskeys;
    for (const TRecordView& r : keys.Answer) {
        if (r.Type == 48) {
            dnskeys.push_back(RecordWire(r.Owner, 48, r.Ttl, keys.Rdata(r)));
        }
    }
    ASSERT_EQ(dnskeys.size(), 2U);
    // Gives one result per key, in reply order: 1 for a match, 0 for no match, -1 for a digest it
    // cannot compute.
    const auto matches = [&](const std::string& d) {
        std::vector<int> m;
        for (const std::string& k : dnskeys) {
            m.push_back(DsMatches(Api(), d, k));
        }
        return m;
    };
    EXPECT_EQ(matches(ds[0]), (std::vector<int>{0, 1})) << "SHA-256 names the KSK only";
    EXPECT_EQ(matches(ds[1]), (std::vector<int>{0, 1})) << "SHA-384";
    EXPECT_EQ(matches(ds[2]), (std::vector<int>{0, 0})) << "another zone's DS";
    EXPECT_EQ(matches(flipped), (std::vector<int>{0, 0}));
    EXPECT_EQ(matches(gost), (std::vector<int>{-1, -1})) << "a digest we cannot compute";
}

TEST(DnssecModule, DenialsAreProvenByNsecAndNsec3) {
    struct TCase {
        const char* Name;
        const char* Reply;
        const char* Keys;
        const char* Owner;
        uint16_t Type;
        bool NxDomain;
        int Proof;
        bool Delegation;
    };
    const TCase cases[] = {
        {"NXDOMAIN by NSEC", ShopNxDomain, ShopKeys, "none.shop.test", 15, true, TarneloProofNsec,
         false},
        {"NODATA by NSEC", ShopNoData, ShopKeys, "mx1.shop.test", 15, false, TarneloProofNsec,
         false},
        {"no DS at a delegation by NSEC", ShopSubDs, ShopKeys, "sub.shop.test", 43, false,
         TarneloProofNsec, true},
        {"NXDOMAIN by NSEC3", N3NxDomain, N3Keys, "none.n3.test", 15, true, TarneloProofNsec3,
         false},
        {"NODATA by NSEC3", N3NoData, N3Keys, "mx1.n3.test", 15, false, TarneloProofNsec3, false},
        {"no DS at a delegation by NSEC3", N3SubDs, N3Keys, "sub.n3.test", 43, false,
         TarneloProofNsec3, true},
        {"the NSEC shows the type exists", ShopNoData, ShopKeys, "mx1.shop.test", 1, false,
         TarneloProofNone, false},
        {"the NSEC3 is for another name", N3NoData, N3Keys, "www.n3.test", 15, true,
         TarneloProofNone, false},
    };
    for (const TCase& c : cases) {
        const TarneloDnssecDenial d = ProveDenial(Api(), FromHex(c.Reply), Wire(c.Owner), c.Type,
                                                  c.NxDomain, KeysOf(c.Keys), Now);
        EXPECT_EQ(d.Proof, c.Proof) << c.Name;
        EXPECT_EQ(d.Delegation != 0, c.Delegation) << c.Name;
        // Every proof rests on signatures that must validate at Now, including the cases where no
        // proof is found.
        EXPECT_EQ(d.Signature.Result, TarneloDnssecValid) << c.Name;
    }
    // The proof's own signatures are checked: outside their window they fail.
    const TarneloDnssecDenial late = ProveDenial(Api(), FromHex(N3NxDomain), Wire("none.n3.test"),
                                                 15, true, KeysOf(N3Keys), Now + 40 * Day);
    EXPECT_EQ(late.Signature.Result, TarneloDnssecExpired);
    // More NSEC3 iterations than validators compute: no proof either way, the zone insecure.
    std::string costly = FromHex(N3NxDomain);
    const TReply parsed = ParseReply(costly);
    // Type 50 is NSEC3; its rdata starts with one byte of hash algorithm and one byte of flags, so
    // the two bytes at offset 2 hold the iteration count, set here to 151.
    for (const TRecordView& r : parsed.Authority) {
        if (r.Type == 50) {
            costly.replace(r.RdataOffset + 2, 2, Word(151));
        }
    }
    EXPECT_EQ(ProveDenial(Api(), costly, Wire("none.n3.test"), 15, true, KeysOf(N3Keys), Now).Proof,
              TarneloProofNsec3Iterations);
}

TEST(DnssecModule, TrustAnchorLinesAreRecordsOrNothingOrAReason) {
    std::string wire;
    std::string reason;
    EXPECT_TRUE(RecordFromText(Api(), ShopDs2, wire, reason));
    // "shop.test" is 11 bytes in wire form, so the first 15 bytes are the owner, type 43 (DS) and
    // class 1.
    EXPECT_EQ(wire.substr(0, 15), Wire("shop.test") + Word(43) + Word(1));
    // A comment line succeeds and yields no record rather than failing.
    EXPECT_TRUE(RecordFromText(Api(), "; a comment", wire, reason));
    EXPECT_TRUE(wire.empty());
    EXPECT_FALSE(RecordFromText(Api(), "shop.test. DS twelve", wire, reason));
    EXPECT_FALSE(reason.empty());
}

} // namespace

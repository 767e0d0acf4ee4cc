// --dnssec against real signers and resolvers: Knot signs a test root, test., and zones below
// it (NSEC, NSEC3, algorithms 8, 13 and 15, an unsigned delegation from each, a DS for a key the
// zone lacks, a DS for a key that does not sign the key set); Unbound validates with the tree's
// anchor; scripted resolvers relay to Knot and forge, strip, flood or withhold. delv, given the
// same anchor, says the same of every case.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "Reply.h"
#include "ScriptedResolvers.h"
#include "SignedTree.h"
#include "Spawn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace TestDns;
using namespace ScriptedResolvers;

namespace {

// Each role has a fixed loopback address: the signer, the validating resolver, and the scripted
// servers that relay to the signer. FreshResolver is started only by the rollover test.
constexpr const char* Knot = "127.123.0.1";
constexpr const char* Resolver = "127.123.0.2";
constexpr const char* FalseAd = "127.123.0.3";
constexpr const char* Stripper = "127.123.0.4";
constexpr const char* Flooder = "127.123.0.5";
constexpr const char* Withholder = "127.123.0.6";
constexpr const char* FreshResolver = "127.123.0.7";

// Builds child zone text with an SOA, an NS at ns with glue pointing to Knot, and an MX at mx1
// with its address. Any extra records are appended at the end.
std::string Zone(const std::string& extra = {}) {
    return "@ SOA ns h 1 3600 600 86400 300\n@ NS ns\nns A " + std::string(Knot) +
           "\n@ MX 10 mx1\nmx1 A 192.0.2.25\n" + extra;
}

// Writes an NS record and glue A record for a child. By default they point at Knot, so the signer
// serves every level, but trap is pointed at the Flooder instead.
std::string Delegation(const std::string& label, const char* address = Knot) {
    return label + " NS ns." + label + "\nns." + label + " A " + address + "\n";
}

// The root delegates to test., which delegates to every child. The gone DS names key tag 12345,
// algorithm 13 and digest type 2, with a 64-character digest, the length of a hex SHA-256 hash.
// The cases expect no key of gone.test to match it.
std::vector<TTreeZone> Zones() {
    return {
        {".", "@ SOA ns.root. h.root. 1 3600 600 86400 300\n@ NS ns.root.\nns.root. A " +
                  std::string(Knot) + "\n" + Delegation("test.")},
        {"test", "@ SOA ns h 1 3600 600 86400 300\n@ NS ns\nns A " + std::string(Knot) + "\n" +
                     Delegation("shop") + Delegation("nsec3") + Delegation("plain") +
                     Delegation("gone") + Delegation("zsk") + Delegation("rsa") + Delegation("ed") +
                     Delegation("roll") + Delegation("old") + Delegation("trap", Flooder) +
                     "gone DS 12345 13 2 " + std::string(64, 'a') + "\n" + TrapDs()},
        {"shop.test", Zone("*.w MX 20 mx1\n")},
        {"nsec3.test", Zone(Delegation("plain")), "ecdsap256sha256", true},
        {"plain.nsec3.test", Zone(), "", false, ""},
        {"plain.test", Zone(), "", false, ""},
        {"gone.test", Zone(), "ecdsap256sha256", false, ""},
        {"zsk.test", Zone(), "ecdsap256sha256", false, "zsk"},
        {"rsa.test", Zone(), "rsasha256"},
        {"ed.test", Zone(), "ed25519"},
        {"roll.test", Zone(), "ecdsap256sha256", false, "ksk", "3600"},
        {"old.test", Zone(), "short"},
    };
}

// One signed tree, one validating resolver and the scripted peers are shared by the whole suite
// and released in TearDownTestSuite.
class Validation : public TPeerSuite<Validation> {
public:
    // The tree is built first, because StartTreeResolver is given it and every relay forwards to
    // Knot.
    static void Start() {
        FTree = std::make_unique<TSignedTree>(Knot, Zones());
        FResolver = StartTreeResolver(Resolver, *FTree);
        // Creates a fake server that forwards each query to Knot and passes the query and Knot's
        // reply through edit before sending the result.
        const auto relay = [](std::function<std::string(const std::string&, std::string)> edit) {
            return AnswerWith([edit](const std::string& q) { return edit(q, Relay(Knot, q)); });
        };
        // Wraps a change so it touches only MX queries (type 15) with a non-empty reply. Other
        // replies are relayed unchanged, so the key chain the validator fetches stays intact.
        const auto onMx = [](std::string (*change)(const std::string&)) {
            return [change](const std::string& q, std::string reply) {
                return QuestionType(q) == 15 && !reply.empty() ? change(reply) : reply;
            };
        };
        // The push order fixes the indexes: FPeers[1] is the Stripper, which the anchor-file test
        // reads by position.
        FPeers.push_back(std::make_unique<TFakeNameServer>(
            FalseAd, relay(onMx([](const std::string& r) { return Forged(r); }))));
        FPeers.push_back(std::make_unique<TFakeNameServer>(
            Stripper, relay(onMx([](const std::string& r) { return WithoutSignatures(r); }))));
        FPeers.push_back(std::make_unique<TFakeNameServer>(
            Flooder, relay([](const std::string& q, std::string reply) {
                return QuestionName(q) == "trap.test" && QuestionType(q) != 43 ? Flooded(q) : reply;
            })));
        // No answer at all is given to the DNSKEY query (type 48) for shop.test, and everything
        // else is relayed, so one link of the chain never arrives.
        FPeers.push_back(std::make_unique<TFakeNameServer>(Withholder, [](const std::string& q) {
            if (QuestionType(q) == 48 && QuestionName(q) == "shop.test") {
                return std::vector<TScriptedDatagram>{};
            }
            return std::vector<TScriptedDatagram>{{Relay(Knot, q)}};
        }));
    }

protected:
    // Objects are released in reverse order of Start: the peers and the resolver go before the
    // tree they were built from.
    static void TearDownTestSuite() {
        FPeers.clear();
        FResolver.reset();
        FTree.reset();
    }
    // Every validation run gets --dnssec and the tree's anchor file ahead of the caller's own
    // arguments.
    static TRun Validate(std::vector<std::string> args) {
        args.insert(args.begin(), {"--dnssec", "--trust-anchor", FTree->AnchorFile()});
        return RunTool(args);
    }
    static inline std::unique_ptr<TSignedTree> FTree;
    static inline std::unique_ptr<TPeerProcess> FResolver;
    static inline std::vector<std::unique_ptr<TFakeNameServer>> FPeers;
};

// Declared here because the expiry test calls it before its definition further down.
std::string DelvVerdict(const std::string& anchors, const char* name, const char* type);

// Today in UTC, as the reasons date a signature.
std::string UtcDay() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Sixteen bytes hold the ten characters of YYYY-MM-DD plus the terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The DNS: line of the block of server.
std::string Mark(const TRun& run, const std::string& server) {
    // Returns the text from "DNS: server" to the end of that line, or an empty string when the
    // block is absent. If no newline follows, npos - at makes substr take the rest of the output.
    const size_t at = run.Out.find("DNS: " + server);
    return at == std::string::npos ? std::string()
                                   : run.Out.substr(at, run.Out.find('\n', at) - at);
}

struct TCase {
    const char* Name;
    const char* Type;
    const char* Result; // as the block says it, through the validating resolver
};

// The secure cases cover NSEC, NSEC3, a wildcard, the rsa and ed zones and a NODATA answer. The
// insecure cases are unsigned delegations proven by NSEC and by NSEC3. The bogus cases are a DS
// with no matching key and a key set not signed by a DS-named key.
const TCase Cases[] = {
    {"shop.test", "MX", "secure"},
    {"a.w.shop.test", "MX", "secure"},
    {"rsa.test", "MX", "secure"},
    {"ed.test", "MX", "secure"},
    {"none.nsec3.test", "A", "secure"},
    {"nsec3.test", "A", "secure"},
    {"plain.test", "MX", "insecure: test has no DS for plain.test, proven by NSEC"},
    {"plain.nsec3.test", "MX",
     "insecure: nsec3.test has no DS for plain.nsec3.test, proven by NSEC3"},
    {"gone.test", "MX", "bogus: no DNSKEY of gone.test matches the DS 12345 13 2 at test"},
    {"zsk.test", "MX", "bogus: the DNSKEY set of zsk.test is not signed by a key that a DS names"},
};

TEST_F(Validation, EachCaseIsJudgedAsAValidatorJudgesIt) {
    for (const TCase& c : Cases) {
        // Each case is asked of both the validating resolver and Knot, so our verdict must not
        // depend on whether the server validates for itself.
        const TRun run = Validate({"-t", c.Type, c.Name, Resolver, Knot});
        const std::string result = std::string("DNSSEC: ") + c.Result;
        for (const char* server : {Resolver, Knot}) {
            EXPECT_NE(Mark(run, server).find(result), std::string::npos)
                << c.Name << " at " << server << "\n"
                << run.Out << run.Err;
        }
        // rfind at position 0 is a starts-with test. Bogus cases must exit with 3 and all others
        // with 0.
        const bool bogus = std::string(c.Result).rfind("bogus", 0) == 0;
        EXPECT_EQ(run.Status, bogus ? 3 : 0) << c.Name << run.Summary << run.Dnssec;
        // The resolver's own verdict stands beside ours.
        const std::string claim = bogus ? "the server's own validation fails"
                                        : (std::string(c.Result) == "secure" ? "AD set" : "");
        // For insecure cases the claim is empty, and searching for an empty string always
        // succeeds, so no claim is checked for them.
        EXPECT_NE(Mark(run, Resolver).find(claim), std::string::npos) << c.Name << run.Out;
    }
}

TEST_F(Validation, TheSummaryCountsTheSecureAndNamesTheOthersWithWhy) {
    const TRun run = Validate({"shop.test", Resolver, Knot, Stripper});
    // Compares the tail of the DNSSEC section from "DNSSEC: secure from" onward: 2 of the 3
    // servers are secure, and the Stripper is named with its reason.
    EXPECT_EQ(run.Dnssec.substr(run.Dnssec.find("DNSSEC: secure from")),
              "DNSSEC: secure from the trust anchor in " + FTree->AnchorFile() +
                  " at 2 of 3 servers; bogus at " + Stripper +
                  ": the answer carries no signature, but shop.test is signed\n");
    EXPECT_EQ(run.Status, 3);
}

TEST_F(Validation, ADenialWithoutItsProofIsBogus) {
    // The Stripper's reply for none.nsec3.test comes back as NXDOMAIN with no denial proof, while
    // Knot's own reply stays secure. The run therefore exits with 3.
    const TRun run = Validate({"none.nsec3.test", Stripper, Knot});
    EXPECT_NE(Mark(run, Stripper).find("DNSSEC: bogus: NXDOMAIN without an NSEC or NSEC3 proof"),
              std::string::npos)
        << run.Out << run.Err;
    EXPECT_NE(Mark(run, Knot).find("DNSSEC: secure"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Status, 3);
}

TEST_F(Validation, AResolverThatClaimsWhatFailsIsAProblemOfItsOwn) {
    // FalseAd relays the MX answer after Forged has changed it, with AD still set. The tool must
    // call it bogus and also report the false AD claim as a problem of its own.
    const TRun run = Validate({"shop.test", FalseAd, Resolver});
    EXPECT_NE(Mark(run, FalseAd).find("DNSSEC: bogus: the signature over MX does not verify"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(Mark(run, FalseAd).find("AD set"), std::string::npos) << run.Out;
    EXPECT_NE(run.Dnssec.find(std::string("Problem: DNSSEC: ") + FalseAd +
                              " marks as validated an answer whose signatures fail: the "
                              "signature over MX does not verify"),
              std::string::npos)
        << run.Dnssec;
    EXPECT_EQ(run.Status, 3);

    // In JSON the servers keep their command-line order: index 0 is FalseAd and index 1 is the
    // resolver.
    const TRun json = Validate({"--json", "shop.test", FalseAd, Resolver});
    const auto doc = nlohmann::json::parse(json.Out);
    const auto& validation = doc["summary"]["dnssec"]["validation"];
    EXPECT_EQ(validation["false_ad"], nlohmann::json({FalseAd}));
    EXPECT_EQ(validation["bogus"], nlohmann::json({FalseAd}));
    EXPECT_EQ(validation["secure"], nlohmann::json({Resolver}));
    EXPECT_EQ(validation["anchor"], FTree->AnchorFile());
    EXPECT_EQ(validation["findings"][0]["code"], "dnssec-false-ad");
    const auto& forged = doc["servers"][0]["dnssec"];
    EXPECT_EQ(forged["status"], "bogus");
    EXPECT_EQ(forged["ad"], true);
    const auto& good = doc["servers"][1]["dnssec"];
    EXPECT_EQ(good["status"], "secure");
    EXPECT_TRUE(good["reason"].is_null());
    // The chain runs from the root through test to shop.test. The root has no DS entry because it
    // is trusted through the anchor file.
    ASSERT_EQ(good["chain"].size(), 3U) << good;
    EXPECT_EQ(good["chain"][0]["zone"], ".");
    EXPECT_FALSE(good["chain"][0].contains("ds")) << "the anchor's zone has no DS asked";
    EXPECT_EQ(good["chain"][2]["zone"], "shop.test");
    const auto& shop = good["chain"][2];
    ASSERT_EQ(shop["ds"].size(), 1U);
    EXPECT_EQ(shop["ds"][0]["digest_type"], 2);
    // validated_by holds the tag of the key that signed the DNSKEY set, which must equal the tag
    // the single DS names.
    EXPECT_EQ(shop["validated_by"], shop["ds"][0]["key_tag"]) << "the key the DS names signs";
    EXPECT_EQ(shop["dnskey"].size(), 2U);
}

// Under --auth the parent's own servers are asked for the DS: one that names a key the zone does
// not publish is a problem for every validating resolver, not one server's.
TEST_F(Validation, UnderAuthADsForAKeyTheZoneLacksIsTheParentsMismatch) {
    const TRun run = Validate({"--auth", "gone.test", Resolver});
    EXPECT_NE(run.Dnssec.find("Problem: DNSSEC: the DS at test names key 12345, which gone.test "
                              "no longer publishes"),
              std::string::npos)
        << run.Dnssec << run.Summary << run.Err;
    EXPECT_EQ(run.Status, 3);
    const auto doc =
        nlohmann::json::parse(Validate({"--json", "--auth", "gone.test", Resolver}).Out);
    // In JSON the finding is coded dnssec-ds-mismatch, placed at the parent zone test, and carries
    // the key tag 12345 from the DS written in Zones.
    const auto& findings = doc["summary"]["dnssec"]["validation"]["findings"];
    ASSERT_FALSE(findings.empty()) << doc["summary"]["dnssec"];
    EXPECT_EQ(findings[0]["code"], "dnssec-ds-mismatch");
    EXPECT_EQ(findings[0]["at"], "test");
    EXPECT_EQ(findings[0]["key"]["key_tag"], 12345);
    // Without --auth no server's own view makes it the parent's.
    EXPECT_EQ(Validate({"gone.test", Resolver}).Dnssec.find("the DS at test"), std::string::npos);
}

// A zone whose signer stopped: its signatures run out while it still serves them.
TEST_F(Validation, SignaturesThatRanOutAreBogusWithTheirDateAndKey) {
    // The test waits until 5.5 s after signing, by which time old.test's signatures are expected
    // to have run out. The reason then names today's UTC date as the expiry day.
    std::this_thread::sleep_until(FTree->SignedAt() + std::chrono::milliseconds(5500));
    const TRun run = Validate({"old.test", Knot});
    EXPECT_NE(Mark(run, Knot).find("DNSSEC: bogus: the signature over the DNSKEY set of old.test "
                                   "expired on " +
                                   UtcDay() + " (key "),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(run.Status, 3);
    // delv is asked the same question through the same anchor and must also reach bogus.
    EXPECT_EQ(DelvVerdict(FTree->DelvAnchorFile(), "old.test", "MX"), "bogus");
}

TEST_F(Validation, KeyTrapIsCappedWhateverTheOrderOfTheKeys) {
    // The validator must stop with the capped reason, finish under 5 s and exit with 3.
    const TRun run = Validate({"trap.test", Flooder});
    EXPECT_NE(Mark(run, Flooder).find("DNSSEC: bogus: too many keys or signatures to try"),
              std::string::npos)
        << run.Out << run.Err;
    EXPECT_LT(run.Ms, 5000);
    EXPECT_EQ(run.Status, 3);
}

TEST_F(Validation, AServerThatWithholdsPartOfTheChainIsIndeterminate) {
    // The missing DNSKEY answer waits out the 500 ms limit. An incomplete chain is indeterminate,
    // which exits with 1 rather than the bogus status 3.
    const TRun run = Validate({"--timeout", "500", "shop.test", Withholder});
    EXPECT_NE(Mark(run, Withholder)
                  .find("DNSSEC: indeterminate: no answer for the DNSKEY set of shop.test"),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(run.Status, 1);
}

TEST_F(Validation, AnAnchorFileThatCannotBeReadEndsTheRunBeforeAnyQuery) {
    const TFakeNameServer& stripper = *FPeers[1];
    // The Stripper's query count is read before the runs, so any query they sent would show up as
    // a difference.
    const size_t asked = stripper.Queries().size();
    // A missing file, a readable file that holds no anchor and a directory must each end the run
    // with status 2 and name the file.
    for (const char* file : {"/nonexistent/root.key", "/etc/hostname", "/etc"}) {
        const TRun run = RunTool({"--dnssec", "--trust-anchor", file, "shop.test", Stripper});
        EXPECT_EQ(run.Status, 2) << file;
        EXPECT_NE(run.Err.find(file), std::string::npos) << run.Err;
    }
    EXPECT_EQ(stripper.Queries().size(), asked) << "nothing is sent";
    EXPECT_EQ(RunTool({"--trust-anchor", FTree->AnchorFile(), "shop.test", Knot}).Status, 2)
        << "--trust-anchor needs --dnssec";
}

// Returns the third whitespace-separated field of the DS line, or an empty string if the line has
// fewer fields.
std::string TagOf(const std::string& dsLine) {
    std::istringstream fields(dsLine);
    std::string owner, type, tag;
    fields >> owner >> type >> tag;
    return tag;
}

// A KSK rollover done at once, as operators are told not to: a resolver that asked before still
// holds the old DS for its TTL and is named with it; one started after is secure.
TEST_F(Validation, AResolverThatStillHoldsTheOldDsIsNamedWithItsTimeLeft) {
    const std::string old = TagOf(FTree->Ds("roll.test", "ksk"));
    // Before the roll, every server trusts the old key and the run exits with 0.
    const TRun before = Validate({"roll.test", Resolver, Knot});
    EXPECT_EQ(before.Status, 0) << before.Out << before.Dnssec;
    EXPECT_NE(before.Summary.find("DNSSEC keys: every server trusts key " + old + "\n"),
              std::string::npos)
        << before.Summary;

    const TRun settled = Validate({"--watch", "roll.test", Resolver, Knot});
    EXPECT_EQ(settled.Status, 0) << "every server agrees and holds the current keys";

    // The KSK is replaced at once, and the DS at test now names a different tag. Resolver may
    // still hold the old DS from the runs above.
    FTree->RollKsk("roll.test", "3600");
    const std::string now = TagOf(FTree->Ds("roll.test", "ksk"));
    ASSERT_NE(now, old);
    // A resolver started after the roll has nothing cached, so it takes the new DS. fresh keeps it
    // running until the test ends.
    const auto fresh = StartTreeResolver(FreshResolver, *FTree);
    const TRun run = Validate({"roll.test", Resolver, FreshResolver, Knot});
    const std::string stale = std::string("Problem: DNSSEC: ") + Resolver + " holds DS " + old +
                              " 13 2 for roll.test, which matches no key the zone signs with "
                              "now: it cannot validate roll.test for up to ";
    const size_t at = run.Dnssec.find(stale);
    ASSERT_NE(at, std::string::npos) << run.Dnssec;
    // The DS's TTL of an hour, less the seconds since the resolver took it.
    const std::string left = run.Dnssec.substr(at + stale.size(), 8);
    EXPECT_TRUE(left.rfind("1h more", 0) == 0 || left.rfind("59m", 0) == 0) << left;
    EXPECT_EQ(run.Dnssec.find(std::string("Problem: DNSSEC: ") + FreshResolver), std::string::npos)
        << run.Dnssec;
    EXPECT_NE(Mark(run, FreshResolver).find("DNSSEC: secure"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Status, 3);
    // The answers agree, but the watch goes on while a server holds the old DS.
    const TRun watch = Validate({"--watch", "--interval", "1", "--until", "2s", "roll.test",
                                 Resolver, FreshResolver, Knot});
    // With a 1 s interval and a 2 s end, a watch that stopped at the first round would finish well
    // under 1900 ms. The held stale DS keeps it running, and it ends with 3.
    EXPECT_EQ(watch.Status, 3) << watch.Out;
    EXPECT_GE(watch.Ms, 1900) << "not done at the first round";

    // Two servers alone tie, and the first of them would count; under --auth the zone's own
    // servers say which keys are current.
    const TRun auth = Validate({"--auth", "roll.test", Resolver, FreshResolver});
    // Only Resolver, which holds the old DS, may be named as stale, and FreshResolver must not be.
    EXPECT_NE(auth.Dnssec.find(std::string("Problem: DNSSEC: ") + Resolver + " holds DS " + old),
              std::string::npos)
        << auth.Dnssec << auth.Summary << auth.Err;
    EXPECT_EQ(auth.Dnssec.find(std::string("Problem: DNSSEC: ") + FreshResolver), std::string::npos)
        << auth.Dnssec;

    // The JSON finding names the stale server and gives the old key tag as a number. The new key
    // must be trusted by exactly FreshResolver and Knot, in that order, because JSON array
    // equality depends on order.
    const auto doc =
        nlohmann::json::parse(Validate({"--json", "roll.test", Resolver, FreshResolver, Knot}).Out);
    const auto& validation = doc["summary"]["dnssec"]["validation"];
    EXPECT_EQ(validation["findings"][0]["code"], "dnssec-ds-stale") << validation;
    EXPECT_EQ(validation["findings"][0]["server"], Resolver);
    EXPECT_EQ(validation["findings"][0]["key"]["key_tag"], std::stoi(old));
    bool newTrusted = false;
    for (const auto& k : validation["keys"]) {
        if (k["key_tag"] == std::stoi(now)) {
            newTrusted = k["trusted_by"] == nlohmann::json({FreshResolver, Knot});
        }
    }
    EXPECT_TRUE(newTrusted) << validation["keys"];
}

// delv on the same zones, through the same server and from the same anchor.
std::string DelvVerdict(const std::string& anchors, const char* name, const char* type) {
    // Runs delv against Knot with the given anchor file, then maps phrases in its output to the
    // tool's words. "fully validated" is checked first.
    const std::string out = CaptureOutput(
        {"delv", std::string("@") + Knot, "-a", anchors, "+root", name, type, "+nocrypto"});
    if (out.find("fully validated") != std::string::npos) {
        return "secure";
    }
    if (out.find("unsigned answer") != std::string::npos) {
        return "insecure";
    }
    if (out.find("resolution failed") != std::string::npos ||
        out.find("validation failed") != std::string::npos) {
        return "bogus";
    }
    // Any other output is returned whole after "unknown: ", so a mismatch shows what delv printed.
    return "unknown: " + out;
}

TEST_F(Validation, DelvComesToTheSameVerdictOnEveryZone) {
    for (const TCase& c : Cases) {
        const std::string result = c.Result;
        // The verdict word is the text before the first colon. "secure" has no colon, so find
        // returns npos and substr keeps the whole string.
        const std::string ours = result.substr(0, result.find(':'));
        EXPECT_EQ(DelvVerdict(FTree->DelvAnchorFile(), c.Name, c.Type), ours) << c.Name;
    }
}

} // namespace

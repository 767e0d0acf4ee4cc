// DNSSEC status that no one server can fake: an AD bit counts only on signed answers, a single
// SERVFAIL is no failed validation, and a server whose validation fails is a problem of its own,
// with scripted peers and with real validating resolvers in front of a signing server.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "SecureServers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace TestDns;

namespace {

constexpr uint16_t FlagsAd = 0x0020;
constexpr uint16_t FlagsCd = 0x0010;

// An RRSIG over type by key 1 of shop.test; the signature's bytes are made up, as only a
// validator could tell.
std::string Rrsig(uint16_t type) {
    return Record(Pointer(12), 46,
                  Word(type) + FromHex("0D 02") + Long(300) + Long(0x7FFFFFFF) + Long(0) + Word(1) +
                      Name("shop.test") + std::string(64, '\x5A'));
}

bool CheckingDisabled(const std::string& query) {
    return (static_cast<unsigned char>(query[3]) & FlagsCd) != 0;
}

// shop.test's mail host and its TLSA record; other questions get no records. withSignatures
// adds an RRSIG over each answer RRset.
std::string ShopAnswer(const std::string& q, uint16_t flags, bool withSignatures) {
    std::vector<std::string> records;
    const uint16_t type = QuestionType(q);
    if (type == 15) {
        records.push_back(Record(Pointer(12), 15, MxData(10, "mx.shop.test")));
    } else if (type == 52) {
        records.push_back(Record(Pointer(12), 52, FromHex("03 01 01") + std::string(32, '\x11')));
    } else if (type == 1) {
        records.push_back(Record(Pointer(12), 1, FromHex("C0 00 02 19")));
    }
    if (withSignatures && !records.empty()) {
        records.push_back(Rrsig(type));
    }
    return Reply(q, records, flags);
}

std::string ServFail(const std::string& q) {
    return ReplyWithCounts(q, 1, 0, "", 0x8182);
}

// A server that sets AD on every answer: whether that means anything depends on the answer.
TEST(AdBit, CountsOnlyOnAnAnswerThatCarriesSignatures) {
    struct TCase {
        const char* Address;
        bool Signed;
        const char* Note;
        const char* Dnssec;
    };
    const TCase cases[] = {
        {"127.104.0.1", false, "(DNSSEC: AD set on an unsigned answer)",
         "DNSSEC: the zone is not signed\n"},
        {"127.104.0.2", true, "(DNSSEC: validated)",
         "DNSSEC: the zone is signed; 1 of 1 servers validate it\n"},
    };
    for (const TCase& c : cases) {
        const bool withSignatures = c.Signed;
        TFakeNameServer peer(c.Address, AnswerWith([withSignatures](const std::string& q) {
                                 return ShopAnswer(q, 0x8180 | FlagsAd, withSignatures);
                             }));
        const TRun run =
            RunTool({"--mail", "--no-smtp", "--timeout", "1000", "shop.test", c.Address});
        EXPECT_EQ(run.Out.substr(0, run.Out.find('\n')),
                  std::string("DNS: ") + c.Address + "  " + c.Note)
            << run.Out;
        EXPECT_EQ(run.Dnssec, c.Dnssec) << run.Summary;
        const bool daneUnsigned =
            run.Summary.find("Problem: DANE: mx.shop.test: TLSA records that no server "
                             "validated") != std::string::npos;
        EXPECT_EQ(daneUnsigned, !c.Signed) << run.Summary;

        const TRun json =
            RunTool({"--json", "--mail", "--no-smtp", "--timeout", "1000", "shop.test", c.Address});
        const auto doc = nlohmann::json::parse(json.Out);
        const auto& server = doc["servers"][0];
        EXPECT_EQ(server["validated"], c.Signed);
        EXPECT_EQ(server.value("ad_unsigned", false), !c.Signed);
        EXPECT_EQ(server["mail"]["dane"][0]["validated"], c.Signed);
        std::set<std::string> codes;
        for (const auto& f : doc["mail"]["dane"]["findings"]) {
            codes.insert(f["code"].get<std::string>());
        }
        EXPECT_EQ(codes.count("dane-unsigned"), c.Signed ? 0U : 1U) << doc["mail"]["dane"];
        if (!c.Signed) {
            EXPECT_EQ(json.Status, 3) << "the DANE problem stands";
        }
    }
}

// One server validates TLSA records the others do not give: that vouches for its own records,
// not for the reference's, which no server validated.
TEST(AdBit, AValidatedAnswerVouchesOnlyForItsOwnRecords) {
    TFakeNameServer odd(
        "127.108.0.11", AnswerWith([](const std::string& q) {
            if (QuestionType(q) != 52) {
                return ShopAnswer(q, 0x8180, false);
            }
            return Reply(
                q,
                {Record(Pointer(12), 52, FromHex("03 01 01") + std::string(32, '\x22')), Rrsig(52)},
                0x8180 | FlagsAd);
        }));
    std::vector<std::unique_ptr<TFakeNameServer>> plain;
    for (const char* address : {"127.108.0.12", "127.108.0.13"}) {
        plain.push_back(std::make_unique<TFakeNameServer>(
            address,
            AnswerWith([](const std::string& q) { return ShopAnswer(q, 0x8180, false); })));
    }
    const TRun run = RunTool({"--mail", "--no-smtp", "--timeout", "1000", "shop.test",
                              "127.108.0.11", "127.108.0.12", "127.108.0.13"});
    EXPECT_NE(run.Summary.find("DANE: 2 of 3 servers agree; 127.108.0.11 differs"),
              std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Summary.find("Problem: DANE: mx.shop.test: TLSA records that no server "
                               "validated"),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Status, 3);
}

// What signs an answer that has no records of the type asked: the alias the name is, or the
// records that deny it; a signature over anything else is no signature over the answer.
TEST(AdBit, AnAliasOrADenialCountsSignedOnlyBySignaturesOverItself) {
    const std::string cname = Record(Pointer(12), 5, Name("web.shop.test"));
    const std::string target = Record(Name("web.shop.test"), 1, FromHex("C0 00 02 19"));
    const std::string soa = Record(Pointer(12), 6,
                                   Name("ns.shop.test") + Name("admin.shop.test") + Long(1) +
                                       Long(3600) + Long(600) + Long(86400) + Long(300));
    struct TCase {
        const char* Address;
        std::vector<std::string> Answer;
        std::vector<std::string> Authority;
        const char* Note;
    };
    const TCase cases[] = {
        {"127.108.0.1",
         {cname, Rrsig(5), target, Rrsig(1)},
         {},
         "  (alias of web.shop.test, DNSSEC: validated)"},
        {"127.108.0.2",
         {cname, target},
         {},
         "  (alias of web.shop.test, DNSSEC: AD set on an unsigned answer)"},
        {"127.108.0.3", {}, {soa, Rrsig(6)}, "  (no records, DNSSEC: validated)"},
        {"127.108.0.4",
         {},
         {soa, Rrsig(2)},
         "  (no records, DNSSEC: AD set on an unsigned answer)"},
        {"127.108.0.5",
         {Record(Pointer(12), 1, FromHex("C0 00 02 19")), Rrsig(15)},
         {},
         "  (DNSSEC: AD set on an unsigned answer)"},
    };
    std::vector<std::unique_ptr<TFakeNameServer>> peers;
    std::vector<std::string> args = {"-t", "A", "--timeout", "1000", "shop.test"};
    for (const TCase& c : cases) {
        std::string body;
        for (const auto* section : {&c.Answer, &c.Authority}) {
            for (const std::string& r : *section) {
                body += r;
            }
        }
        const auto answers = static_cast<uint16_t>(c.Answer.size());
        const auto authority = static_cast<uint16_t>(c.Authority.size());
        peers.push_back(std::make_unique<TFakeNameServer>(
            c.Address, AnswerWith([body, answers, authority](const std::string& q) {
                std::string reply = ReplyWithCounts(q, 1, answers, body, 0x8180 | FlagsAd);
                return reply.replace(8, 2, Word(authority));
            })));
        args.emplace_back(c.Address);
    }
    const TRun run = RunTool(args);
    for (const TCase& c : cases) {
        const std::string block = std::string("DNS: ") + c.Address;
        const size_t at = run.Out.find(block + " ");
        const size_t bare = run.Out.find(block + "\n");
        const size_t line = at != std::string::npos ? at : bare;
        ASSERT_NE(line, std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.substr(line, run.Out.find('\n', line) - line), block + c.Note) << run.Out;
    }
}

// Three servers that answer SERVFAIL: once (then the answer, with CD or without); every time
// without CD and with CD a signed answer; every time without CD and with CD an unsigned one.
TEST(ServFail, OnceIsNoFailedValidationAndTwiceNeedsSignaturesWithCd) {
    std::mutex seenMutex;
    std::set<std::string> seen;
    std::vector<std::string> onceQueries;
    TFakeNameServer once("127.104.0.3", [&](const std::string& q) {
        const std::lock_guard lock(seenMutex);
        onceQueries.push_back(q);
        const bool first =
            seen.insert(QuestionName(q) + "/" + std::to_string(QuestionType(q))).second;
        return std::vector<TScriptedDatagram>{{first ? ServFail(q) : ShopAnswer(q, 0x8180, false)}};
    });
    TFakeNameServer bogus("127.104.0.4", AnswerWith([](const std::string& q) {
                              return CheckingDisabled(q) ? ShopAnswer(q, 0x8190, true)
                                                         : ServFail(q);
                          }));
    TFakeNameServer failing("127.104.0.5", AnswerWith([](const std::string& q) {
                                return CheckingDisabled(q) ? ShopAnswer(q, 0x8190, false)
                                                           : ServFail(q);
                            }));
    const TRun run =
        RunTool({"--timeout", "1000", "shop.test", "127.104.0.3", "127.104.0.4", "127.104.0.5"});
    EXPECT_EQ(run.Out, "DNS: 127.104.0.3\nmx.shop.test\n\n"
                       "DNS: 127.104.0.4  (DNSSEC: bogus)\nmx.shop.test\n\n"
                       "DNS: 127.104.0.5\n\n");
    EXPECT_NE(run.Summary.find("No answer: 127.104.0.5 (the server answered RCODE 2 SERVFAIL)"),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Summary.find("No answer: 127.104.0.3"), std::string::npos) << run.Summary;
    {
        const std::lock_guard lock(seenMutex);
        ASSERT_GE(onceQueries.size(), 2U);
        for (const std::string& q : onceQueries) {
            EXPECT_FALSE(CheckingDisabled(q)) << "the answer to the second query decided";
        }
    }
    const auto doc = nlohmann::json::parse(RunTool({"--json", "--timeout", "1000", "shop.test",
                                                    "127.104.0.3", "127.104.0.4", "127.104.0.5"})
                                               .Out);
    EXPECT_EQ(doc["servers"][0]["status"], "ok");
    EXPECT_EQ(doc["servers"][1]["status"], "bogus");
    EXPECT_EQ(doc["servers"][2]["status"], "rcode");
    EXPECT_EQ(doc["servers"][2]["rcode"]["name"], "SERVFAIL");
}

// Knot signs shop.test; in front of it a validating Unbound with the zone's trust anchor, one
// whose anchor is wrong (so every answer fails validation there) and one that does not validate.
class Validators : public TPeerSuite<Validators> {
public:
    static void Start() {
        FCerts = std::make_unique<TTestCertificates>();
        FKnot = std::make_unique<TSigningServer>(
            "127.104.0.10", std::vector<std::string>{"shop.test"},
            std::vector<std::string>{"@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n"
                                     "@ IN NS ns1\nns1 IN A 127.104.0.10\n@ IN MX 10 mx1\n"
                                     "mx1 IN A 192.0.2.25\nwww IN CNAME mx1\n"
                                     "old IN DNAME shop.test.\n"},
            "30d");
        const std::string anchor = FKnot->Ds("shop.test");
        std::string wrong = anchor;
        wrong.back() = wrong.back() == '0' ? '1' : '0';
        const std::string stub = "stub-zone:\n  name: \"shop.test\"\n  stub-addr: 127.104.0.10\n";
        const auto unbound = [&](const char* address, const std::string& trust, bool validating) {
            FPeers.push_back(StartUnbound(
                address, FCerts->Cert("good"), FCerts->Key("good"),
                trust.empty() ? stub : "  trust-anchor: \"" + trust + "\"\n" + stub, validating));
        };
        unbound("127.104.0.11", anchor, true);
        unbound("127.104.0.12", wrong, true);
        unbound("127.104.0.13", "", false);
    }

protected:
    static void TearDownTestSuite() {
        FPeers.clear();
        FKnot.reset();
        FCerts.reset();
    }
    static inline std::unique_ptr<TTestCertificates> FCerts;
    static inline std::unique_ptr<TSigningServer> FKnot;
    static inline std::vector<std::unique_ptr<TPeerProcess>> FPeers;
};

// A server whose validation fails gives its users nothing: it is neither validating nor a
// server that merely did not answer.
TEST_F(Validators, BogusIsAProblemNotValidationNorAMissingAnswer) {
    const TRun run = RunTool({"shop.test", "127.104.0.11", "127.104.0.12", "127.104.0.13"});
    EXPECT_EQ(run.Status, 3) << run.Err << run.Summary;
    EXPECT_EQ(run.Out, "DNS: 127.104.0.11  (DNSSEC: validated)\nmx1.shop.test\n\n"
                       "DNS: 127.104.0.12  (DNSSEC: bogus)\nmx1.shop.test\n\n"
                       "DNS: 127.104.0.13\nmx1.shop.test\n\n");
    EXPECT_EQ(run.Dnssec, "DNSSEC: the zone is signed; 1 of 3 servers validate it; bogus at "
                          "127.104.0.12 (its users cannot resolve shop.test)\n"
                          "DNSSEC: not validated by 127.104.0.13\n");
    EXPECT_EQ(run.Summary.find("No answer"), std::string::npos) << run.Summary;

    const TRun json =
        RunTool({"--json", "shop.test", "127.104.0.11", "127.104.0.12", "127.104.0.13"});
    EXPECT_EQ(json.Status, 3);
    const auto doc = nlohmann::json::parse(json.Out);
    EXPECT_EQ(doc["servers"][1]["status"], "bogus");
    EXPECT_EQ(doc["servers"][1]["validated"], false);
    EXPECT_EQ(doc["servers"][0]["validated"], true);
    const auto& dnssec = doc["summary"]["dnssec"];
    EXPECT_EQ(dnssec["validating"], 1);
    EXPECT_EQ(dnssec["answering"], 3);
    EXPECT_EQ(dnssec["bogus"], nlohmann::json({"127.104.0.12"}));
    EXPECT_EQ(dnssec["not_validating"], nlohmann::json({"127.104.0.13"}));
    EXPECT_EQ(doc["summary"]["no_answer"], nlohmann::json::array());
}

// What a validating resolver sends for an alias (a CNAME, or one made from a DNAME, which is not
// signed itself) and for a name that does not exist carries no
// records of the type asked at the name: its signatures over the CNAME and over the denial
// count all the same, and so does a failure to validate them.
TEST_F(Validators, AnAliasAndADenialAreValidatedAsAnyAnswer) {
    const struct {
        const char* Name;
        const char* Mark; // what the validating server's block says of the answer
    } cases[] = {
        {"www.shop.test", "alias of mx1.shop.test"},
        {"www.old.shop.test", "alias of www.shop.test"},
        {"none.shop.test", "NXDOMAIN"},
    };
    for (const auto& c : cases) {
        const char* const name = c.Name;
        const TRun run = RunTool({"-t", "A", name, "127.104.0.11", "127.104.0.12"});
        std::vector<std::string> blocks;
        for (size_t at = run.Out.find("DNS: "); at != std::string::npos;
             at = run.Out.find("DNS: ", at + 1)) {
            blocks.push_back(run.Out.substr(at, run.Out.find('\n', at) - at));
        }
        EXPECT_EQ(blocks, (std::vector<std::string>{"DNS: 127.104.0.11  (" + std::string(c.Mark) +
                                                        ", DNSSEC: validated)",
                                                    "DNS: 127.104.0.12  (DNSSEC: bogus)"}))
            << name << "\n"
            << run.Out;
        EXPECT_EQ(run.Status, 3) << name << run.Summary;
    }
}

} // namespace

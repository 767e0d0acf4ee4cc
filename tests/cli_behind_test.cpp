// A secondary that is behind its primary, under resolvers that recurse to each: the answer the
// secondary still gives is traced to it, never called a cache's, and its TTL is set beside the
// TTL the secondary gives it.

#include "Behind.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "RealNameServer.h"
#include "ZoneTransfer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace {

// The parent test. at .1 delegates shop.test to the Knot primary ns1 (.2) and the NSD secondary
// ns2 (.3); R1 (.11) recurses to ns1 only, R2 (.12) to ns2 only.
const char* ParentZone = R"(@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.105.0.1
shop IN NS ns1.shop
shop IN NS ns2.shop
ns1.shop IN A 127.105.0.2
ns2.shop IN A 127.105.0.3
)";

std::string ShopZone(uint32_t serial, const std::string& mx) {
    return "@ 3600 IN SOA ns1 hostmaster " + std::to_string(serial) +
           " 3600 600 86400 300\n@ 3600 IN NS ns1\n@ 3600 IN NS ns2\nns1 IN A 127.105.0.2\n"
           "ns2 IN A 127.105.0.3\n" +
           mx + "\n";
}

constexpr uint32_t Old = 2026121501;
constexpr uint32_t New = 2026121602;

class Behind : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FCerts = new TTestCertificates();
        FParent = new TRealNameServer("127.105.0.1", TRealNameServer::TZones{{"test", ParentZone}});
        FZone = new TPrimaryAndSecondary("shop.test", "127.105.0.2", "127.105.0.3",
                                         ShopZone(Old, "@ 86400 IN MX 10 mail"), Old);
        FZone->Publish(ShopZone(New, "@ 3600 IN MX 10 mx"), New);
        FResolvers = new std::vector<std::unique_ptr<TPeerProcess>>();
        for (const auto& [address, stub] :
             {std::pair{"127.105.0.11", "127.105.0.2"}, std::pair{"127.105.0.12", "127.105.0.3"}}) {
            FResolvers->push_back(StartUnbound(
                address, FCerts->Cert("good"), FCerts->Key("good"),
                std::string("stub-zone:\n  name: \"shop.test\"\n  stub-addr: ") + stub + "\n"));
        }
    }
    static void TearDownTestSuite() {
        delete FResolvers;
        delete FZone;
        delete FParent;
        delete FCerts;
    }
    static TTestCertificates* FCerts;
    static TRealNameServer* FParent;
    static TPrimaryAndSecondary* FZone;
    static std::vector<std::unique_ptr<TPeerProcess>>* FResolvers;
};

TTestCertificates* Behind::FCerts = nullptr;
TRealNameServer* Behind::FParent = nullptr;
TPrimaryAndSecondary* Behind::FZone = nullptr;
std::vector<std::unique_ptr<TPeerProcess>>* Behind::FResolvers = nullptr;

const std::string Traced = " \u2014 the answer ns2.shop.test (serial 2026121501, behind) still "
                           "gives: it will not clear until ns2.shop.test catches up\n";

TEST_F(Behind, TheSecondarysAnswerIsTracedToItAndNoCacheTimeIsGiven) {
    const TRun run =
        RunTool({"--auth-via", "127.105.0.1", "shop.test", "127.105.0.11", "127.105.0.12"});
    EXPECT_EQ(run.Status, 3) << run.Err;
    EXPECT_EQ(run.Summary,
              "Authoritative servers out of sync: serial 2026121602 on ns1.shop.test; serial "
              "2026121501 on ns2.shop.test (behind)\n"
              "Authoritative servers disagree: ns2.shop.test (127.105.0.3): missing 10 "
              "mx.shop.test; extra 10 mail.shop.test\n"
              "Mail: senders whose resolvers ask ns2.shop.test are sent to its old mail hosts "
              "until it catches up: 10 mail.shop.test\n"
              "Agreement: 1 of 2 servers give the authoritative answer (reference: ns1.shop.test, "
              "serial 2026121602)\n"
              "  10 mx.shop.test\n"
              "Differs: 127.105.0.12: missing 10 mx.shop.test; extra 10 mail.shop.test" +
                  Traced);
    // R2's cache counts ns2's day down: it is ns2's TTL, not one stretched past the zone's.
    const size_t line = run.Out.find("DNS: 127.105.0.12  (TTL 86");
    ASSERT_NE(line, std::string::npos) << run.Out;
    const std::string dnsLine = run.Out.substr(line, run.Out.find('\n', line) - line);
    EXPECT_EQ(dnsLine.substr(dnsLine.find(',')), ", as ns2.shop.test gives it)") << dnsLine;
    EXPECT_NE(run.Out.find("DNS: 127.105.0.11\nmx.shop.test\n"), std::string::npos) << run.Out;

    const auto doc = nlohmann::json::parse(RunTool({"--json", "--auth-via", "127.105.0.1",
                                                    "shop.test", "127.105.0.11", "127.105.0.12"})
                                               .Out);
    const auto& differs = doc["summary"]["differs"];
    ASSERT_EQ(differs.size(), 1u);
    EXPECT_EQ(differs[0]["given_by"]["server"], "ns2.shop.test");
    EXPECT_EQ(differs[0]["given_by"]["serial"], Old);
    EXPECT_EQ(differs[0]["given_by"]["behind"], true);
    EXPECT_FALSE(doc["summary"].contains("stale_for_s")) << doc["summary"];
}

// --expect names hosts the zone does not give: what R1 and R2 differ by is the zone's doing,
// both the up-to-date primary's and the secondary's, and neither is a cache's.
TEST_F(Behind, WhatTheZoneItselfGivesAgainstExpectIsNoCachesEither) {
    const TRun run = RunTool({"--expect", "new.shop.test", "--auth-via", "127.105.0.1", "shop.test",
                              "127.105.0.11", "127.105.0.12"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_NE(run.Summary.find("Differs: 127.105.0.11: missing new.shop.test; extra 10 "
                               "mx.shop.test \u2014 the zone's own answer, as ns1.shop.test "
                               "(serial 2026121602) gives it: it will not clear until the zone "
                               "is changed\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Summary.find("Differs: 127.105.0.12: missing new.shop.test; extra 10 "
                               "mail.shop.test" +
                               Traced),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Summary.find("cached"), std::string::npos) << run.Summary;
}

// The watch counts what the summary counts: the zone out of sync is no agreement, a serial
// that moves is a change, and once ns2 has caught up R2's old answer is its cache's.
TEST_F(Behind, TheWatchSaysTheZonesStateAndTheSerialThatMoves) {
    std::thread notify([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        FZone->Notify(New);
    });
    const TRun run = RunTool({"--watch", "--interval", "1", "--until", "4s", "--auth-via",
                              "127.105.0.1", "shop.test", "127.105.0.11", "127.105.0.12"});
    notify.join();
    EXPECT_EQ(run.Status, 3) << "R2 still differs when --until runs out";
    const std::string all = run.Out + run.Summary;
    EXPECT_NE(all.find(" 1 of 2 agree; authoritative servers out of sync: ns2.shop.test behind; "
                       "authoritative servers disagree: ns2.shop.test differs\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" ns2.shop.test now at serial 2026121602 (was 2026121501)\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" 1 of 2 agree; old answers expire within 23h 59m\n"), std::string::npos)
        << "ns2 in sync: what R2 still gives is its cache's\n"
        << all;
}

// A watch whose servers all agree from the first round still ends as a run of that round
// would: a mail host that is an address is a problem.
TEST(WatchEnd, ProblemsMakeThreeAsTheyDoWithoutTheWatch) {
    using namespace TestDns;
    TFakeNameServer server("127.105.1.1", AnswerWith([](const std::string& q) {
                               return Reply(
                                   q, {Record(Pointer(12), 15, MxData(10, "192.0.2.1"), 1, 300)});
                           }));
    const std::vector<std::string> args = {"--hosts", "--timeout", "300", "x.test", "127.105.1.1"};
    EXPECT_EQ(RunTool(args).Status, 3);
    std::vector<std::string> watch = args;
    watch.insert(watch.begin(), {"--watch", "--interval", "1", "--until", "3s"});
    const TRun run = RunTool(watch);
    EXPECT_EQ(run.Status, 3) << run.Out << run.Summary;
    EXPECT_NE(run.Summary.find(" 1 of 1 agree\n"), std::string::npos) << run.Summary;
}

TServerReport Listed(const std::string& host, uint32_t ttl) {
    TServerReport r;
    r.Usable = true;
    r.Mail = true;
    r.Hosts = {{10, host}};
    r.Ttl = ttl;
    r.HasTtl = true;
    return r;
}

TServerReport Authoritative(const std::string& name, const std::string& host, uint32_t ttl) {
    TServerReport r = Listed(host, ttl);
    r.Server = name;
    r.Authoritative = true;
    return r;
}

// A listed TTL beside the authoritative ones: within the smallest it is no remark; else the
// server that gives at least as much is named, one with the same records first; above them
// all it is stretched.
TEST(TtlMark, TheServerWhoseTtlItCountsDownIsNamed) {
    using K = TTtlMark::TKind;
    const std::vector<TServerReport> zone = {Authoritative("ns1.x", "mx.x", 3600),
                                             Authoritative("ns2.x", "mail.x", 86400),
                                             Authoritative("ns3.x", "mx.x", 90000)};
    const struct {
        const char* Host;
        uint32_t Ttl;
        K Kind;
        const char* Server;
        uint32_t ZoneTtl;
    } rows[] = {
        {"mx.x", 3600, K::None, "", 0},
        {"mail.x", 3000, K::None, "", 0},
        {"mail.x", 86382, K::AsServer, "ns2.x", 0}, // the same records, though ns3 gives more
        {"mx.x", 86382, K::AsServer, "ns3.x", 0},
        {"other.x", 86382, K::AsServer, "ns2.x", 0},
        {"mx.x", 90001, K::Above, "", 90000},
    };
    for (const auto& row : rows) {
        const TTtlMark mark = TtlMarkOf(Listed(row.Host, row.Ttl), zone);
        EXPECT_EQ(mark.Kind, row.Kind) << row.Host << " " << row.Ttl;
        EXPECT_EQ(mark.Server, row.Server) << row.Host << " " << row.Ttl;
        EXPECT_EQ(mark.ZoneTtl, row.ZoneTtl) << row.Host << " " << row.Ttl;
    }
    EXPECT_EQ(TtlMarkOf(Listed("mx.x", 99999), {}).Kind, K::None) << "no zone to compare with";
}

} // namespace

// A verdict a mail administrator can trust, against real NSD and dnsmasq servers on loopback:
// referrals followed from the root, lame servers, mail hosts in another zone, --expect against a
// stale majority, ties, NXDOMAIN as an answer, an NS set of thousands of names and hostile
// bytes in names; and one table of inputs refused before anything is sent.

#include "Authority.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "Options.h"
#include "RealNameServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace TestDns;

namespace {

using TZones = TRealNameServer::TZones;

// The root at .151 delegates test. to .152, which delegates shop.test to .153 and .154, and
// names .155 as well, a server that does not serve shop.test (lame).
const char* RootZone = R"(. IN SOA ns.root. hostmaster.root. 1 3600 600 86400 300
. IN NS ns.root.
ns.root. IN A 127.0.0.151
test. IN NS ns.test.
ns.test. IN A 127.0.0.152
)";
// The parent zone lists three NS names for shop.test, with glue, but only .153 and .154 serve
// shop.test; .155 is glued in too, so the lame server is reached and asked like the others.
const char* TestZone = R"(@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.152
shop IN NS ns1.shop
shop IN NS ns2.shop
shop IN NS ns3.shop
ns1.shop IN A 127.0.0.153
ns2.shop IN A 127.0.0.154
ns3.shop IN A 127.0.0.155
)";
// The MX target lies outside shop.test, so its address can only come from the resolver at .156,
// which holds it as a host record.
const char* ShopZone = R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
@ IN NS ns3
ns1 IN A 127.0.0.153
ns2 IN A 127.0.0.154
ns3 IN A 127.0.0.155
@ IN MX 10 mx.provider.example.
)";
// .155 serves only this zone, so a shop.test question sent there gets an answer without the
// authoritative bit, or a refusal, depending on the server.
const char* OtherZone = R"(@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.0.0.155
)";

// Six real servers on separate loopback addresses, built for each test that uses this fixture: a
// root, the test. parent, two servers that serve shop.test, the lame one and a resolver.
class Delegation : public ::testing::Test {
protected:
    TRealNameServer FRoot{"127.0.0.151", TZones{{".", RootZone}}};
    TRealNameServer FTest{"127.0.0.152", TZones{{"test", TestZone}}};
    TRealNameServer FNs1{"127.0.0.153", TZones{{"shop.test", ShopZone}}};
    TRealNameServer FNs2{"127.0.0.154", TZones{{"shop.test", ShopZone}}};
    TRealNameServer FLame{"127.0.0.155", TZones{{"other.test", OtherZone}}};
    // A resolver that knows the provider's mail host, and hands out the current MX.
    TRealNameServer FResolver{
        "127.0.0.156", std::vector<std::string>{"--mx-host=shop.test,mx.provider.example,10",
                                                "--host-record=mx.provider.example,192.0.2.25"}};
};

// The same verdict must come out whether the walk starts at the root (.151) or one step lower at
// the parent (.152).
TEST_F(Delegation, FromTheRootOrTheParentTheZoneIsFoundAndALameServerNamed) {
    for (const char* via : {"127.0.0.151", "127.0.0.152"}) {
        const TRun run = RunTool({"--auth-via", via, "shop.test", "127.0.0.156"});
        // Only the AUTH blocks are compared, everything before the resolver's "DNS: " block; the
        // lame server's block carries no serial or TTL because it gave no authoritative SOA.
        EXPECT_EQ(run.Out.substr(0, run.Out.find("DNS: ")),
                  "AUTH: ns1.shop.test (127.0.0.153)  serial 1, TTL 300\nmx.provider.example\n\n"
                  "AUTH: ns2.shop.test (127.0.0.154)  serial 1, TTL 300\nmx.provider.example\n\n"
                  "AUTH: ns3.shop.test (127.0.0.155)\n\n")
            << via;
        // Only .156 is checked against the authoritative answer, hence "1 of 1"; the lame server
        // is reported apart and is not counted as a disagreeing resolver.
        EXPECT_EQ(run.Summary, "Agreement: 1 of 1 servers give the authoritative answer\n"
                               "  10 mx.provider.example\n"
                               "Lame: ns3.shop.test (127.0.0.155) does not answer for shop.test "
                               "with authority\n")
            << via;
        // Status 3 is expected even though the one resolver agrees.
        EXPECT_EQ(run.Status, 3) << "a lame server is a fault of the zone";
    }
    // The JSON form must name the zone found by the walk and mark the third server, in listing
    // order ns3 at .155, as lame.
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.0.0.151", "shop.test", "127.0.0.156"}).Out);
    EXPECT_EQ(doc["authoritative"]["zone"], "shop.test");
    EXPECT_EQ(doc["authoritative"]["lame"][0]["server"], "ns3.shop.test");
    EXPECT_EQ(doc["authoritative"]["servers"][2]["status"], "lame");
}

// Which replies of an authoritative server say it does not serve the zone; a refusal counts
// only where refusalIsLame says so.
TEST(Lame, AReplyWithoutAuthorityOrARefusal) {
    using TStatus = TExchangeStatus;
    // One row per kind of reply; the last two columns give the expected IsLame result with
    // refusalIsLame true and false.
    const struct {
        TStatus Status;
        int Rcode;
        bool Authoritative;
        bool Lame;               // refusalIsLame
        bool LameWithoutRefusal; // not
    } rows[] = {
        {TStatus::Ok, 0, true, false, false},          {TStatus::Ok, 0, false, true, true},
        {TStatus::ErrorRcode, 3, true, false, false},  // NXDOMAIN with authority
        {TStatus::ErrorRcode, 3, false, true, true},   // NXDOMAIN without
        {TStatus::ErrorRcode, 5, true, true, false},   // REFUSED
        {TStatus::ErrorRcode, 9, false, true, false},  // NOTAUTH
        {TStatus::ErrorRcode, 2, false, false, false}, // SERVFAIL
        {TStatus::TimedOut, 0, false, false, false},
    };
    // The reply is built by hand: only status, rcode and flags are set, so IsLame must decide from
    // these alone.
    for (const auto& row : rows) {
        TExchangeResult result;
        result.Status = row.Status;
        result.Rcode = row.Rcode;
        // 0x8000 is the response bit alone and 0x8400 adds the authoritative-answer bit, the two
        // header flag words of a standard DNS reply.
        result.Reply.Flags = row.Authoritative ? 0x8400 : 0x8000;
        // REFUSED and NOTAUTH flip with the argument, while the other rows give the same result
        // both ways; SERVFAIL and a timeout never count as lame, since they say nothing about
        // which zones the server serves.
        EXPECT_EQ(IsLame(result, true), row.Lame) << row.Rcode << " " << row.Authoritative;
        EXPECT_EQ(IsLame(result, false), row.LameWithoutRefusal)
            << row.Rcode << " " << row.Authoritative;
    }
}

TEST_F(Delegation, HostsInAnotherZoneAreLookedUpThroughAResolver) {
    const TRun run = RunTool({"--auth-via", "127.0.0.151", "--hosts", "shop.test", "127.0.0.156"});
    EXPECT_NE(run.Out.find("AUTH: ns1.shop.test (127.0.0.153)  serial 1, TTL 300\n"
                           "mx.provider.example  192.0.2.25\n"),
              std::string::npos)
        << run.Out;
    // No "Problem:" line means the out-of-zone lookup went through without a complaint.
    EXPECT_EQ(run.Summary.find("Problem:"), std::string::npos) << run.Summary;
}

// The first listed server never replies; after its 300 ms limit the search for shop.test must move
// on to .152, which delegates it, rather than give up.
TEST_F(Delegation, TheNextListedServerIsTriedWhenOneLeadsNowhere) {
    const TFakeNameServer quiet("127.0.0.157", Silent());
    // Here --auth takes no address of its own, so the zone is looked for through the listed
    // servers in order.
    const TRun run =
        RunTool({"--timeout", "300", "--auth", "shop.test", "127.0.0.157", "127.0.0.152"});
    EXPECT_NE(run.Out.find("AUTH: ns1.shop.test (127.0.0.153)"), std::string::npos) << run.Err;
}

// Serial 2, two MX hosts: the answer after a migration.
const char* CurrentZone = R"(@ IN SOA ns1 hostmaster 2 3600 600 86400 300
@ IN NS ns1
ns1 IN A 127.0.0.161
@ IN MX 10 mx1
@ IN MX 20 mx2
mx1 IN A 192.0.2.1
mx2 IN A 192.0.2.2
)";
// Serial 1 with the single old MX host, served by two servers so the old answer outnumbers the new
// one.
const char* StaleZone = R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
ns1 IN A 127.0.0.161
@ IN MX 10 oldmx
)";

// One up-to-date and two stale copies of mail.test, each on its own loopback address.
class Migration : public ::testing::Test {
protected:
    TRealNameServer FCurrent{"127.0.0.161", TZones{{"mail.test", CurrentZone}}};
    TRealNameServer FStale1{"127.0.0.162", TZones{{"mail.test", StaleZone}}};
    TRealNameServer FStale2{"127.0.0.163", TZones{{"mail.test", StaleZone}}};
};

// --expect names the right answer, so the single current server is what agrees and the two-server
// majority is what differs.
TEST_F(Migration, ExpectOutranksAStaleMajority) {
    const std::vector<std::string> servers = {"127.0.0.161", "127.0.0.162", "127.0.0.163"};
    // The first entry has no preference, upper case and a trailing dot, yet it matches .161's "10
    // mx1.mail.test"; the summary repeats it without the dot.
    std::vector<std::string> args = {"--expect", "MX1.mail.test., 20 mx2.mail.test", "mail.test"};
    args.insert(args.end(), servers.begin(), servers.end());
    const TRun run = RunTool(args);
    // The hosts as the user wrote them; any preference for the first.
    EXPECT_EQ(run.Summary, "Agreement: 1 of 3 servers give the expected mail hosts\n"
                           "  MX1.mail.test\n"
                           "  20 mx2.mail.test\n"
                           "Old answers can stay cached for at most 5m (until HH:MM UTC)\n"
                           "Differs: 127.0.0.162: missing MX1.mail.test, 20 mx2.mail.test; "
                           "extra 10 oldmx.mail.test; cached for up to 5m more\n"
                           "Differs: 127.0.0.163: missing MX1.mail.test, 20 mx2.mail.test; "
                           "extra 10 oldmx.mail.test; cached for up to 5m more\n");
    // Two servers differ from the expected hosts, and the status is 3.
    EXPECT_EQ(run.Status, 3);
    // Without it the stale answer is the majority; with the current server alone all agree.
    EXPECT_NE(RunTool({"mail.test", "127.0.0.161", "127.0.0.162", "127.0.0.163"})
                  .Summary.find("Differs: 127.0.0.161"),
              std::string::npos);
    // Order of the entries does not matter: 20 mx2 before 10 mx1 still matches .161 exactly,
    // giving status 0.
    EXPECT_EQ(RunTool({"--expect", "20 mx2.mail.test,10 mx1.mail.test", "mail.test", "127.0.0.161"})
                  .Status,
              0);
    // The authoritative answer is held against --expect too, before anything else.
    const TRun auth = RunTool({"--auth", "--expect", "mx1.mail.test", "mail.test", "127.0.0.161"});
    // rfind with a start of 0 can only match at position 0, so this checks that the summary begins
    // with these two lines.
    EXPECT_EQ(auth.Summary.rfind("Authoritative answer differs from --expect: extra 20 "
                                 "mx2.mail.test\nAgreement: 0 of 1 servers give the expected "
                                 "mail hosts\n",
                                 0),
              0u)
        << auth.Summary;
    EXPECT_EQ(auth.Status, 3);
}

// One server per answer: the largest group has one member, which is no majority, and the status is
// 3.
TEST_F(Migration, ATieIsNoClearMajority) {
    const TRun run = RunTool({"mail.test", "127.0.0.161", "127.0.0.162"});
    EXPECT_EQ(run.Summary, "No clear majority: 2 answers among 2 servers, the largest given by 1 "
                           "each\n"
                           "  127.0.0.161: 10 mx1.mail.test, 20 mx2.mail.test\n"
                           "  127.0.0.162: 10 oldmx.mail.test\n");
    EXPECT_EQ(run.Status, 3);
}

// dnsmasq here knows only the two MX records, so the addresses of mx1 and mx2 must be asked of the
// zone's own servers found via .161.
TEST_F(Migration, HostsInTheZoneAreFoundAtItsServersWhenTheResolverRefuses) {
    // A resolver that knows the MX but refuses every other question, as dnsmasq does without
    // an upstream.
    const TRealNameServer refusing(
        "127.0.0.168", std::vector<std::string>{"--mx-host=mail.test,mx1.mail.test,10",
                                                "--mx-host=mail.test,mx2.mail.test,20"});
    const TRun run = RunTool({"--auth-via", "127.0.0.161", "--hosts", "mail.test", "127.0.0.168"});
    EXPECT_NE(run.Out.find("mx1.mail.test  192.0.2.1\n"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Summary.find("Problem:"), std::string::npos) << run.Summary;
}

// A name absent on every server is a consistent answer, so agreement on NXDOMAIN gives status 0
// and nothing on stderr.
TEST_F(Migration, NxdomainIsAnAnswer) {
    const TRun all = RunTool({"nosuch.mail.test", "127.0.0.161", "127.0.0.162", "127.0.0.163"});
    EXPECT_EQ(all.Summary, "Agreement: 3 of 3 servers say the domain does not exist (NXDOMAIN)\n");
    EXPECT_EQ(all.Status, 0);
    EXPECT_EQ(all.Err, "");
    // A copy of the zone that still holds nosuch, so one server now says the name exists while the
    // others deny it.
    const TRealNameServer deleted("127.0.0.164",
                                  TZones{{"mail.test", R"(@ IN SOA ns1 h 1 3600 600 86400 300
@ IN NS ns1
ns1 IN A 127.0.0.161
nosuch IN MX 10 mx1
)"}});
    // Two NXDOMAIN replies outvote .164, whose MX answer is reported as a difference with its
    // cache lifetime.
    const TRun one = RunTool({"nosuch.mail.test", "127.0.0.161", "127.0.0.162", "127.0.0.164"});
    EXPECT_NE(one.Summary.find("Differs: 127.0.0.164: says the domain exists: 10 "
                               "mx1.mail.test; cached for up to 5m more\n"),
              std::string::npos)
        << one.Summary;
    EXPECT_EQ(one.Status, 3);
}

// An NS answer of 3,000 names, two of them with addresses that are never asked.
std::string HugeNsReply(const std::string& q) {
    // Type 2 is NS; any other question gets a reply with the NXDOMAIN rcode (the low 3 in 0x8183)
    // and no records.
    if (QuestionType(q) != 2) {
        return ReplyWithCounts(q, 1, 0, "", 0x8183);
    }
    std::vector<std::string> answers;
    // 3,000 records over 1,500 distinct labels, so duplicates must be handled as well as sheer
    // size.
    for (int i = 0; i < 3000; ++i) {
        // Each name twice: "nN" and the question's name after it.
        const std::string label = "n" + std::to_string(i % 1500);
        answers.push_back(
            Record(Pointer(12), 2, static_cast<char>(label.size()) + label + Pointer(12)));
    }
    // 0x8500 sets the response and authoritative bits along with recursion desired.
    std::string r = Reply(q, answers, 0x8500);
    // Glue for the first two names (n0 and n1 sort first): 0.0.0.0 and 224.0.0.251.
    r[11] = 2;
    r += Record(Name("n0.flood.test"), 1, FromHex("00000000"));
    r += Record(Name("n1.flood.test"), 1, FromHex("E00000FB"));
    return r;
}

// The server answers both the NS question and every later lookup, so the query count it records
// bounds the work one reply can cause.
TEST(Amplification, AHugeNsSetCostsAtMostTwentyNames) {
    TFakeNameServer server("127.0.0.165", AnswerWith(HugeNsReply));
    const TRun run =
        RunTool({"--timeout", "500", "--auth-via", "127.0.0.165", "flood.test", "127.0.0.165"});
    // At most 60 queries: one for the NS set, one address lookup per name for 20 names, and one
    // question per block.
    EXPECT_LE(server.Queries().size(), 60u) << "the NS lookup, 20 names' addresses, 20 blocks";
    // At most three lines per server block plus three more.
    EXPECT_LE(std::count(run.Out.begin(), run.Out.end(), '\n'), 20 * 3 + 3);
    // Both glued names are among the twenty kept, and their addresses are reported as skipped
    // instead of being queried.
    EXPECT_NE(run.Summary.find("Skipped: n0.flood.test (0.0.0.0): an unspecified, multicast or "
                               "broadcast address is never asked\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Summary.find("Skipped: n1.flood.test (224.0.0.251)"), std::string::npos);
}

// NS names and a CNAME target holding every byte value, under --auth --hosts, text and JSON.
std::string HostileReply(const std::string& q) {
    // All 256 byte values, zero and the control range included, end up inside one name.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    std::string hostile; // four labels of 63 bytes and one of 4
    // 256 bytes in 63-byte steps give four full labels and a last one of 4, each prefixed by its
    // length.
    for (size_t at = 0; at < all.size(); at += 63) {
        const std::string label = all.substr(at, 63);
        hostile += static_cast<char>(label.size()) + label;
    }
    // The zero-length root label ends the name.
    hostile += '\0';
    const uint16_t type = QuestionType(q);
    if (type == 2) {
        // The second NS target holds CR, LF and a terminal escape sequence placed to look like the
        // start of a "DNS: 1" block if printed raw.
        return Reply(q,
                     {Record(Pointer(12), 2, hostile),
                      Record(Pointer(12), 2, FromHex("0A") + "DNS: 1\r\n\x1B[2J" + FromHex("00"))},
                     0x8500);
    }
    // Type 15 is MX; the mail host is plain, so only the NS and alias targets carry the hostile
    // bytes.
    if (type == 15) {
        return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.hostile.test"))}, 0x8500);
    }
    // Every host is an alias whose target is the hostile name.
    return Reply(q, {Record(Pointer(12), 5, hostile)}, 0x8500);
}

// The hostile names pass through both the NS listing (--auth-via) and the host lookups (--hosts),
// in text and JSON.
TEST(HostileNames, EveryByteIsShownSafelyAndJsonStaysValid) {
    TFakeNameServer server("127.0.0.166", AnswerWith(HostileReply));
    const std::vector<std::string> args = {"--timeout", "500",          "--auth-via", "127.0.0.166",
                                           "--hosts",   "hostile.test", "127.0.0.166"};
    const TRun run = RunTool(args);
    const std::string all = run.Out + run.Summary + run.Err;
    for (const char c : all) {
        const auto u = static_cast<unsigned char>(c);
        // Every byte of stdout, the summary and stderr must be a newline or at least 0x20; the
        // break stops after the first bad byte so a failure does not flood the log.
        EXPECT_TRUE(u == '\n' || u >= 0x20) << "a raw control byte " << int{u};
        if (u < 0x20 && u != '\n') {
            break;
        }
    }
    EXPECT_EQ(all.find("\xC2\x9B"), std::string::npos) << "no C1 control";
    EXPECT_EQ(all.find("\nDNS: 1"), std::string::npos) << "no forged block";
    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    const TRun doc = RunTool(json);
    EXPECT_TRUE(nlohmann::json::accept(doc.Out)) << doc.Out;
    // 134 is the status a shell reports for a process ended by SIGABRT, so this checks the JSON
    // run did not abort.
    EXPECT_NE(doc.Status, 134);
}

TEST(Refusals, BadInputIsRefusedBeforeAnythingIsSent) {
    TFakeNameServer server("127.0.0.167",
                           AnswerWith([](const std::string& q) { return Reply(q, {}); }));
    // A single line of 5,000 bytes, above the 4096-byte line limit.
    const std::string longLine = testing::TempDir() + "tarnelo-long.txt";
    std::ofstream(longLine) << std::string(5000, 'a') << "\n";
    const std::string oneTooMany = testing::TempDir() + "tarnelo-many.txt";
    {
        std::ofstream list(oneTooMany);
        for (int i = 0; i <= 1000000; ++i) {
            list << "127.0.0.167\n";
        }
    }
    const std::string folder = testing::TempDir();
    struct TCase {
        std::vector<std::string> Args;
        std::string Message;
    };
    // 64 bytes, one over the 63-byte label limit.
    const std::string label64(64, 'a');
    // Three labels of 63, one of 62 and three dots make 254 characters, one over the 253 limit.
    const std::string long254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');
    // Each case must fail with status 2 and a message containing the given text; the server at
    // .167 must see no query from any of them.
    const TCase cases[] = {
        {{"", "127.0.0.167"}, "the domain is empty"},
        {{"a..b.test", "127.0.0.167"}, "invalid domain name 'a..b.test': it has an empty label"},
        {{".a.test", "127.0.0.167"}, "invalid domain name '.a.test'"},
        {{"a.test..", "127.0.0.167"}, "invalid domain name 'a.test..'"},
        {{label64 + ".test", "127.0.0.167"}, "a label is longer than 63 bytes"},
        {{long254, "127.0.0.167"}, "it is longer than 253 characters"},
        {{"x.test", "[::1"}, "invalid server '[::1'"},
        {{"x.test", "1.2.3.4:99999"}, "invalid server '1.2.3.4:99999'"},
        {{"x.test", "127.0.0.1:0"}, "invalid server '127.0.0.1:0'"},
        {{"x.test", "[::1]x"}, "invalid server '[::1]x'"},
        {{"x.test", ":53"}, "invalid server ':53'"},
        {{"x.test", "[]:53"}, "invalid server '[]:53'"},
        {{"x.test", "127.0.0.1:+53"}, "invalid server '127.0.0.1:+53'"},
        {{"x.test", "127.0.0.1:"}, "invalid server '127.0.0.1:'"},
        {{"--auth-via", "", "x.test", "127.0.0.167"}, "invalid server '' for --auth-via"},
        {{"-f", "/dev/zero", "x.test"}, "is not a regular file or a pipe"},
        {{"-f", folder, "x.test"}, "is not a regular file or a pipe"},
        {{"-f", longLine, "x.test"}, "line 1: a line is longer than 4096 bytes"},
        {{"-f", oneTooMany, "x.test"}, "line 1000001: more than 1000000 servers"},
        {{"--timeout", "0", "x.test", "127.0.0.167"}, "invalid time limit '0' for --timeout"},
        {{"-\xC3\xBC.example", "127.0.0.167"}, "unknown option '-\xC3\xBC.example'"},
        {{"--expect", "10", "x.test", "127.0.0.167"}, "invalid --expect '10'"},
        {{"--expect", "a,,b", "x.test", "127.0.0.167"}, "an entry is empty"},
    };
    // Only a substring of stderr is matched, so wording around the message may change.
    for (const TCase& c : cases) {
        const TRun run = RunTool(c.Args);
        EXPECT_EQ(run.Status, 2) << c.Message;
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << c.Message << "\n" << run.Err;
    }
    // Checked after all cases: no refused input may reach the network, not even partly parsed.
    EXPECT_TRUE(server.Queries().empty()) << "nothing was sent";
    // At the bounds: exactly a million servers, a line of 4096 bytes, one millisecond, the root.
    {
        // The same file rewritten with exactly 1,000,000 lines, the largest list allowed.
        std::ofstream list(oneTooMany);
        for (int i = 0; i < 1000000; ++i) {
            list << "127.0.0.167\n";
        }
    }
    // Every line names the same server, so the run sends one question despite the size of the
    // list.
    const TRun million = RunTool({"--timeout", "2000", "-f", oneTooMany, "x.test"});
    EXPECT_EQ(million.Status, 0) << "the list is taken; it names one server, asked once";
    // The duplicates are reported in the summary, not treated as an error.
    EXPECT_NE(million.Summary.find("Listed twice: 999989 more entries name servers listed before "
                                   "them\n"),
              std::string::npos);
    // One millisecond is a valid limit: the run may time out, but it must not be refused as a
    // usage error.
    EXPECT_EQ(RunTool({"--timeout", "1", "x.test", "127.0.0.167"}).Status != 2, true);
    // "." is the root and must be accepted as a domain, unlike the empty string refused above.
    const TRun root = RunTool({"-t", "NS", ".", "127.0.0.167"});
    EXPECT_EQ(root.Status, 0) << root.Err;
    // The root's name is empty in the question's decoded form, and type 2 confirms the NS question
    // was sent.
    EXPECT_EQ(QuestionName(server.Queries().back()), "") << "the root, asked as such";
    EXPECT_EQ(QuestionType(server.Queries().back()), 2);
}

} // namespace

namespace {

// Three fake servers cover NXDOMAIN, NODATA and a positive answer whose records have different
// TTLs.
TEST(CacheLifetimes, NegativeAnswersCarryTheSoaMinimumOrItsOwnTtl) {
    // NXDOMAIN with an SOA whose TTL (3600) is above its MINIMUM (60); NODATA with one whose
    // MINIMUM (7200) is above its TTL (900).
    const auto soa = [](uint32_t ttl, uint32_t minimum) {
        // Type 6 is SOA; its data ends with five 32-bit fields, the last being MINIMUM, and the
        // record's own TTL is the final argument.
        return Record(Pointer(12), 6,
                      Name("ns1.x") + Name("h.x") + Long(1) + Long(2) + Long(3) + Long(4) +
                          Long(minimum),
                      1, ttl);
    };
    // Rcode 3 with no answers; the SOA goes in the authority section.
    TFakeNameServer nx("127.0.0.171", AnswerWith([&](const std::string& q) {
                           std::string r = ReplyWithCounts(q, 1, 0, "", 0x8183);
                           // Byte 9 is the low byte of the authority-record count, set to 1 so the
                           // appended SOA is counted there.
                           r[9] = 1;
                           return r + soa(3600, 60);
                       }));
    // Rcode 0 with no answer records: the name exists but has no MX.
    TFakeNameServer nodata("127.0.0.172", AnswerWith([&](const std::string& q) {
                               std::string r = ReplyWithCounts(q, 1, 0, "", 0x8180);
                               r[9] = 1;
                               return r + soa(900, 7200);
                           }));
    // Two MX records with TTLs 8040 and 9000.
    TFakeNameServer hosts("127.0.0.173", AnswerWith([](const std::string& q) {
                              return Reply(q, {Record(Pointer(12), 15, MxData(10, "a"), 1, 8040),
                                               Record(Pointer(12), 15, MxData(20, "b"), 1, 9000)});
                          }));
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "x.test", "127.0.0.171", "127.0.0.172", "127.0.0.173"}).Out);
    // For the NXDOMAIN reply the smaller of 3600 and 60 applies, giving 60; for the NODATA reply
    // the smaller of 900 and 7200, giving 900.
    EXPECT_EQ(doc["servers"][0]["ttl"], 60);
    EXPECT_EQ(doc["servers"][1]["ttl"], 900);
    EXPECT_EQ(doc["servers"][2]["ttl"], 8040) << "the smallest of the RRset";
    // Three servers give three different answers, so none has a majority.
    EXPECT_EQ(doc["summary"]["no_clear_majority"], true);

    // .173 has an extra host, and .172's empty answer lacks "a", so both differ; the longer
    // lifetime, 8040 s (2h 14m), bounds how long old answers last.
    const TRun run = RunTool({"--expect", "a", "x.test", "127.0.0.173", "127.0.0.172"});
    EXPECT_NE(
        run.Summary.find("Old answers can stay cached for at most 2h 14m (until HH:MM UTC)\n"),
        std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Summary.find("Differs: 127.0.0.173: extra 20 b; cached for up to 2h 14m more\n"),
              std::string::npos)
        << run.Summary;
    const auto json = nlohmann::json::parse(
        RunTool({"--json", "--expect", "a", "x.test", "127.0.0.173", "127.0.0.172"}).Out);
    // stale_for_s carries the same 8040 in seconds.
    EXPECT_EQ(json["summary"]["stale_for_s"], 8040);
    // Only the length of stale_until is checked, since the time it holds depends on when the test
    // runs.
    EXPECT_EQ(json["summary"]["stale_until"].get<std::string>().size(), 20u);
}

// The returned pointer points into one static string, so each call overwrites the text the last
// call returned.
const char* SerialZone(const char* serial) {
    static std::string text;
    text = std::string("@ IN SOA ns1 hostmaster ") + serial + R"( 3600 600 86400 300
@ 3600 IN NS ns1
@ 3600 IN NS ns2
@ 3600 IN NS ns3
ns1 IN A 127.0.0.174
ns2 IN A 127.0.0.175
ns3 IN A 127.0.0.176
@ 3600 IN MX 10 mx1
)";
    return text.c_str();
}

// Two servers at serial 5 and one at 4294967295, the highest 32-bit value, with the same records.
TEST(Serials, AuthoritativeServersOutOfSyncAndAStretchedTtl) {
    const TRealNameServer ns1("127.0.0.174", TZones{{"sync.test", SerialZone("5")}});
    const TRealNameServer ns2("127.0.0.175", TZones{{"sync.test", SerialZone("5")}});
    // In serial arithmetic 5 minus 4294967295, taken mod 2^32, is 6, less than 2^31, so 5 is the
    // newer serial and this server is the one behind.
    const TRealNameServer ns3("127.0.0.176", TZones{{"sync.test", SerialZone("4294967295")}});
    // A resolver whose cache has stretched the TTL to a day.
    TFakeNameServer stretched(
        "127.0.0.177", AnswerWith([](const std::string& q) {
            return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx1.sync.test"), 1, 86400)});
        }));
    // Only the resolver is listed; the three authoritative servers are found from .174.
    const TRun run = RunTool({"--auth-via", "127.0.0.174", "sync.test", "127.0.0.177"});
    EXPECT_NE(run.Out.find("AUTH: ns3.sync.test (127.0.0.176)  serial 4294967295, TTL 3600\n"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find("DNS: 127.0.0.177  (TTL 86400 above the zone's 3600)\n"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(run.Summary.find("Authoritative servers out of sync: serial 5 on ns1.sync.test, "
                               "ns2.sync.test; serial 4294967295 on ns3.sync.test (behind)\n"),
              std::string::npos)
        << "5 comes after 4294967295 once the serial wraps\n"
        << run.Summary;
    // Servers out of sync give status 3.
    EXPECT_EQ(run.Status, 3);
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.0.0.174", "sync.test", "127.0.0.177"}).Out);
    EXPECT_EQ(doc["summary"]["in_sync"], false);
    EXPECT_EQ(doc["authoritative"]["servers"][2]["serial"], 4294967295u);
}

} // namespace

namespace {

// One MX record at preference 10 with the given host and TTL.
std::string MxOf(const std::string& q, const std::string& host, uint32_t ttl) {
    return Reply(q, {Record(Pointer(12), 15, MxData(10, host), 1, ttl)});
}

// Counts the queries it gets; hands out old.example until switchAfter, then new.example.
struct TChangingServer {
    // Start is declared before Server, so it is set before the server can run the callback that
    // reads it; in reverse order the callback could read an unset time.
    TChangingServer(const std::string& address, std::chrono::milliseconds switchAfter, uint32_t ttl)
        : Start(std::chrono::steady_clock::now()),
          Server(address, AnswerWith([this, switchAfter, ttl](const std::string& q) {
                     // The answer depends only on time since construction, not on how many queries
                     // came before.
                     const bool changed = std::chrono::steady_clock::now() - Start >= switchAfter;
                     return MxOf(q, changed ? "new.example" : "old.example", ttl);
                 })) {}
    // Every query the server received, whatever the question.
    size_t Asked() const { return Server.Queries().size(); }
    std::chrono::steady_clock::time_point Start;
    TFakeNameServer Server;
};

// The late server's TTL of 1 second and switch after 1.5 s let a 1-second watch loop see it change
// within a few rounds.
TEST(Watch, UntilEveryServerGivesTheReference) {
    TChangingServer current("127.0.0.181", std::chrono::milliseconds(0), 3600);
    TChangingServer late("127.0.0.182", std::chrono::milliseconds(1500), 1);
    const TRun run = RunTool(
        {"--watch", "--interval", "1", "--timeout", "300", "x.test", "127.0.0.181", "127.0.0.182"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    // Without --expect or --auth the reference is the answer all come to share.
    EXPECT_NE(run.Summary.find(" 127.0.0.182 now gives the reference (was 10 old.example)\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Summary.find(" 2 of 2 agree\nAgreement: 2 of 2 servers give the same mail "
                               "hosts\n  10 new.example\n"),
              std::string::npos)
        << "the last round says the summary again\n"
        << run.Summary;
    // The late server must have been asked again after the first round, or the change could not
    // have been seen.
    EXPECT_GE(late.Asked(), 2u);
}

// The stale server switches only after an hour, so agreement never comes and --until ends the
// watch after 2 seconds with status 3.
TEST(Watch, UntilEndsItWhileOneStaysStaleAndJsonIsOneDocumentARound) {
    TChangingServer current("127.0.0.183", std::chrono::milliseconds(0), 3600);
    TChangingServer stale("127.0.0.184", std::chrono::hours(1), 3600);
    const TRun run = RunTool({"--watch", "--interval", "1", "--until", "2s", "--timeout", "300",
                              "--expect", "new.example", "x.test", "127.0.0.183", "127.0.0.184"});
    EXPECT_EQ(run.Status, 3);
    // Between 1.9 s and 5 s: the deadline must have been kept, without stopping early or running
    // on for long.
    EXPECT_GE(run.Ms, 1900);
    EXPECT_LT(run.Ms, 5000);
    EXPECT_NE(run.Summary.find(" 1 of 2 agree; old answers expire within "), std::string::npos)
        << run.Summary;
    // The current server matches --expect in the first round and is not asked again.
    EXPECT_EQ(current.Asked(), 1u);
    EXPECT_GE(stale.Asked(), 2u) << "a differing server is asked every round";

    // Without --expect the stale server again keeps the watch from ending before --until.
    const TRun json = RunTool({"--json", "--watch", "--interval", "1", "--until", "2s", "--timeout",
                               "300", "x.test", "127.0.0.183", "127.0.0.184"});
    std::istringstream lines(json.Out);
    size_t rounds = 0;
    // Each line of stdout must parse as one JSON document on its own, and their round numbers must
    // count 1, 2, 3 in order.
    for (std::string line; std::getline(lines, line); ++rounds) {
        const auto doc = nlohmann::json::parse(line);
        EXPECT_EQ(doc["watch"]["round"], rounds + 1);
    }
    EXPECT_GE(rounds, 2u);
}

TEST(Watch, DurationsAndIntervalsAreChecked) {
    // Seconds, minutes and hours, each converted to seconds.
    const std::pair<const char*, long> good[] = {{"90s", 90}, {"45m", 2700}, {"2h", 7200}};
    for (const auto& [text, seconds] : good) {
        long got = 0;
        EXPECT_TRUE(ParseDuration(text, got)) << text;
        EXPECT_EQ(got, seconds) << text;
    }
    // Zero, signs, unknown or missing units and a bare number all fail, and the same strings given
    // to --until make the tool exit with status 2.
    for (const char* bad : {"0", "0s", "-5m", "5x", "", "s", "+5m", "5"}) {
        long got = 0;
        EXPECT_FALSE(ParseDuration(bad, got)) << bad;
        EXPECT_EQ(RunTool({"--watch", "--until", bad, "x.test", "127.0.0.185"}).Status, 2) << bad;
    }
    // An interval of 0 is refused the same way.
    EXPECT_EQ(RunTool({"--watch", "--interval", "0", "x.test", "127.0.0.185"}).Status, 2);
}

} // namespace

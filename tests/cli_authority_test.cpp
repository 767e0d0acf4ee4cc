// The walk to a zone's authoritative servers against hostile referrals: how many addresses one
// name may make it ask, and the one budget of time the whole walk has; and on real servers
// (NSD) the parent's delegation against the zone's own NS set.

#include "DnsBytes.h"
#include "ExitStatus.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "RealNameServer.h"
#include "SignedVerdict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

using namespace TestDns;

namespace {

// Addresses that take queries on port 53 and never answer, and say which of them were asked.
class TSilentServers {
public:
    // Binds one UDP socket on port 53 to each address, in the given order. If a socket or bind
    // fails, every descriptor opened so far is closed before the throw, since a constructor that
    // throws never runs the destructor.
    explicit TSilentServers(const std::vector<std::string>& addresses) : FAddresses(addresses) {
        for (const std::string& a : addresses) {
            // The socket is non-blocking, so Asked() can drain queued datagrams and stop once recv
            // finds none instead of waiting. CLOEXEC keeps the descriptor out of anything the test
            // execs.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            sin.sin_addr.s_addr = ::inet_addr(a.c_str());
            // The descriptor is stored before the bind, so the Close() on a failed bind also
            // closes this one.
            if (fd >= 0) {
                FFds.push_back(fd);
            }
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                Close();
                throw std::runtime_error("cannot bind " + a + ":53");
            }
        }
    }
    // Copies are deleted because two objects holding the same descriptors would each close them.
    TSilentServers(const TSilentServers&) = delete;
    TSilentServers& operator=(const TSilentServers&) = delete;
    ~TSilentServers() { Close(); }
    // The addresses that got a query since the last call.
    std::vector<std::string> Asked() {
        // Each socket is read until empty, and any datagram at all counts as a query, even one cut
        // to 512 bytes. Since reading drains the queue, a second call reports only queries that
        // came after the first. The result follows constructor order, not arrival order.
        std::vector<std::string> asked;
        for (size_t i = 0; i < FFds.size(); ++i) {
            char buffer[512];
            bool any = false;
            while (::recv(FFds[i], buffer, sizeof buffer, 0) > 0) {
                any = true;
            }
            if (any) {
                asked.push_back(FAddresses[i]);
            }
        }
        return asked;
    }

private:
    void Close() {
        for (const int fd : FFds) {
            ::close(fd);
        }
        FFds.clear();
    }
    // Kept in step with FFds: FFds[i] is the socket bound to FAddresses[i], because both are
    // filled in the same loop and a failure throws.
    std::vector<std::string> FAddresses;
    std::vector<int> FFds;
};

std::vector<std::string> Addresses(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

// A referral of zone to servers, each NS name with its glue (A or AAAA records), in that order.
std::string Referral(const std::string& query, const std::string& zone,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& servers) {
    // Counts the glue records so the header can be patched once the body is built.
    std::string body;
    size_t glue = 0;
    // Every NS record comes before any glue, in the order the servers were given.
    for (const auto& [name, addresses] : servers) {
        body += Record(Name(zone), 2, Name(name), 1, 3600);
    }
    for (const auto& [name, addresses] : servers) {
        for (const std::string& a : addresses) {
            // A colon marks an IPv6 address, which becomes a 16-byte AAAA (type 28) record; any
            // other address becomes a 4-byte A (type 1) record.
            const bool v6 = a.find(':') != std::string::npos;
            unsigned char bytes[16] = {};
            ::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bytes);
            body += Record(Name(name), v6 ? 28 : 1,
                           std::string(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4), 1, 3600);
            ++glue;
        }
    }
    std::string r = ReplyWithCounts(query, 1, 0, body, 0x8000);
    // Bytes 8–11 of a DNS header are the authority and additional counts, big-endian. They are
    // overwritten so the appended body reads as NS records plus glue. One name with 100 addresses
    // gives bytes 0, 1, 0, 100.
    r[8] = static_cast<char>(servers.size() >> 8);
    r[9] = static_cast<char>(servers.size() & 0xFF);
    r[10] = static_cast<char>(glue >> 8);
    r[11] = static_cast<char>(glue & 0xFF);
    return r;
}

TEST(WalkBounds, OneNameWithAHundredSilentAddressesCostsOneTimeLimit) {
    const std::vector<std::string> glue = Addresses("127.103.1.", 100);
    // The 100 silent sockets must outlive the run so the tool's queries reach them and can be
    // counted afterwards.
    TSilentServers silent(glue);
    const TFakeNameServer parent("127.103.0.11", AnswerWith([&](const std::string& q) {
                                     return Referral(q, "flood.test", {{"ns.flood.test", glue}});
                                 }));
    const TRun run =
        RunTool({"--timeout", "200", "--auth-via", "127.103.0.11", "flood.test", "127.103.0.11"});
    // Asked() keeps glue order, so this checks both which addresses were asked and that they were
    // exactly the first four. The other 96 stay silent, which gives the 96 in the Skipped line.
    EXPECT_EQ(silent.Asked(), std::vector<std::string>(glue.begin(), glue.begin() + 4))
        << "the first 4, in the order given";
    // With a 200 ms limit, four queries at once cost about one limit; 100 in turn would take about
    // 20 s.
    EXPECT_LT(run.Ms, 1500) << "the 4 at once, not 100 time limits in turn";
    EXPECT_NE(run.Summary.find("No authoritative answer: "), std::string::npos) << run.Summary;
    EXPECT_NE(run.Summary.find("Skipped: ns.flood.test: 96 of its 100 addresses; the first 4 "
                               "were asked\n"),
              std::string::npos)
        << run.Summary;
    // The JSON run reports the cap per server: the total number of addresses and how many were
    // asked.
    const auto doc = nlohmann::json::parse(RunTool({"--json", "--timeout", "200", "--auth-via",
                                                    "127.103.0.11", "flood.test", "127.103.0.11"})
                                               .Out);
    EXPECT_EQ(doc["authoritative"]["capped"],
              nlohmann::json::parse(R"([{"server": "ns.flood.test", "addresses": 100,
                                         "asked": 4}])"));
}

TEST(WalkBounds, IPv4AndIPv6AddressesCountTogetherInTheirOrder) {
    // Only the three IPv4 addresses are bound. The fd00:: ones cannot be counted here, but they
    // still use up places among the four asked.
    TSilentServers silent(Addresses("127.103.3.", 3));
    const TFakeNameServer parent("127.103.0.12", AnswerWith([&](const std::string& q) {
                                     return Referral(q, "mixed.test",
                                                     {{"ns.mixed.test",
                                                       {"127.103.3.1", "fd00::1", "127.103.3.2",
                                                        "fd00::2", "127.103.3.3"}}});
                                 }));
    const TRun run =
        RunTool({"--timeout", "200", "--auth-via", "127.103.0.12", "mixed.test", "127.103.0.12"});
    EXPECT_EQ(silent.Asked(), (std::vector<std::string>{"127.103.3.1", "127.103.3.2"}));
    EXPECT_NE(run.Summary.find("Skipped: ns.mixed.test: 1 of its 5 addresses; the first 4 were "
                               "asked\n"),
              std::string::npos)
        << run.Summary;
}

TEST(WalkBounds, TheWholeWalkHasSixteenTimeLimits) {
    // Twenty names of one silent address each, from each of three listed servers the walk
    // starts at in turn: sixty time limits in all without the budget.
    std::vector<std::pair<std::string, std::vector<std::string>>> servers;
    for (int i = 1; i <= 20; ++i) {
        servers.push_back(
            {"ns" + std::to_string(i) + ".slow.test", {"127.103.2." + std::to_string(i)}});
    }
    // Binds .1 through .20, one for each ns<i>.slow.test, so every query the walk sends lands on a
    // socket that stays silent.
    TSilentServers silent(Addresses("127.103.2.", 20));
    // One script serves all three starting servers, so each of them gives the same twenty-name
    // referral.
    const auto refer =
        AnswerWith([&](const std::string& q) { return Referral(q, "slow.test", servers); });
    const TFakeNameServer a("127.103.0.21", refer);
    const TFakeNameServer b("127.103.0.22", refer);
    const TFakeNameServer c("127.103.0.23", refer);
    const TRun run = RunTool({"--timeout", "200", "--auth", "slow.test", "127.103.0.21",
                              "127.103.0.22", "127.103.0.23"});
    // The bounds are 16 × 200 = 3200 ms and 20 × 200 = 4000 ms. Finishing between them shows the
    // walk stopped at its budget, before even one server's twenty names were tried in turn.
    EXPECT_GE(run.Ms, 16 * 200);
    EXPECT_LT(run.Ms, 20 * 200) << "the budget, not one via's twenty names, nor sixty";
    EXPECT_NE(run.Summary.find("No authoritative answer: finding the servers of slow.test took "
                               "longer than 16 steps of 200 ms\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Status, 1);
}

using TZones = TRealNameServer::TZones;

// test. delegates shop.test to ns1, ns2 (with glue the zone's own records do not give) and
// ns.mailprov.test, a server that refuses the zone; the zone's own set has ns1, ns2 and ns3.
// fine.test is delegated as its own set says.
const char* ParentZone = R"(@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.103.10.1
shop IN NS ns1.shop
shop IN NS ns2.shop
shop IN NS ns.mailprov
ns1.shop IN A 127.103.10.2
ns2.shop IN A 127.103.10.9
ns.mailprov IN A 127.103.10.4
fine IN NS ns1.fine
ns1.fine IN A 127.103.10.2
)";
const char* ShopZone = R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
@ IN NS ns3
ns1 IN A 127.103.10.2
ns2 IN A 127.103.10.3
ns3 IN A 127.103.10.5
@ IN MX 10 mx
)";
// Its NS set and ns1 address match what ParentZone gives for fine, so no delegation line is
// expected.
const char* FineZone = R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
ns1 IN A 127.103.10.2
@ IN MX 10 mx
)";
const char* MailprovZone = R"(@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 127.103.10.4
)";

class ParentAndZone : public ::testing::Test {
protected:
    TRealNameServer FParent{"127.103.10.1", TZones{{"test", ParentZone}}};
    TRealNameServer FNs1{"127.103.10.2", TZones{{"shop.test", ShopZone}, {"fine.test", FineZone}}};
    TRealNameServer FNs2{"127.103.10.3", TZones{{"shop.test", ShopZone}}};
    TRealNameServer FNs3{"127.103.10.5", TZones{{"shop.test", ShopZone}}};
    TRealNameServer FMailprov{"127.103.10.4", TZones{{"mailprov.test", MailprovZone}}};
};

TEST_F(ParentAndZone, TheParentsSetAndGlueAgainstTheZonesOwn) {
    const TRun run = RunTool({"--auth-via", "127.103.10.1", "shop.test", "127.103.10.2"});
    for (const char* line :
         {"Delegation: the parent test lists ns.mailprov.test, which the zone's NS set does not; "
          "the zone lists ns3.shop.test, which the parent does not\n",
          "Delegation: the parent test gives ns2.shop.test the A glue 127.103.10.9, but its own A "
          "records give 127.103.10.3\n",
          "Lame: ns.mailprov.test (127.103.10.4) does not answer for shop.test with authority\n"}) {
        EXPECT_NE(run.Summary.find(line), std::string::npos) << line << run.Summary;
    }
    // Every server of either set has its block, the one only the parent lists too.
    for (const char* block : {"AUTH: ns1.shop.test (127.103.10.2)", "AUTH: ns3.shop.test",
                              "AUTH: ns.mailprov.test (127.103.10.4)", "AUTH: ns2.shop.test"}) {
        EXPECT_NE(run.Out.find(block), std::string::npos) << block << run.Out;
    }
    EXPECT_EQ(run.Status, 3);

    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.103.10.1", "shop.test", "127.103.10.2"}).Out);
    const auto& auth = doc["authoritative"];
    EXPECT_EQ(auth["parent_zone"], "test");
    // parent_ns is sorted before the compare because the test does not fix its order; child_ns
    // below is compared in its given order.
    auto parent = auth["parent_ns"].get<std::vector<std::string>>();
    std::sort(parent.begin(), parent.end());
    EXPECT_EQ(parent,
              (std::vector<std::string>{"ns.mailprov.test", "ns1.shop.test", "ns2.shop.test"}));
    EXPECT_EQ(auth["child_ns"],
              nlohmann::json::parse(R"(["ns1.shop.test", "ns2.shop.test", "ns3.shop.test"])"));
    // Only the two delegation findings are in this array, mismatch first and glue second; the Lame
    // line is not among them.
    ASSERT_EQ(auth["delegation"].size(), 2u) << auth;
    EXPECT_EQ(auth["delegation"][0]["code"], "delegation-mismatch");
    EXPECT_EQ(auth["delegation"][1]["code"], "delegation-glue");
}

// A resolver hands out the zone's own NS set: the parent's servers, found through it, are
// asked for their referral all the same.
std::string ResolverReply(const std::string& q) {
    // Acts as a resolver. Asked for shop.test's NS, it gives the zone's own three servers with
    // glue; asked for test's NS, it gives the parent. It answers any MX question and gives the
    // same reply as the answers tests' NxDomain() for everything else.
    const std::string name = QuestionName(q);
    // The NS records go in the answer section. Byte 11, the low byte of the additional count, is
    // then set to the number of servers, and the A glue is appended after the header is built.
    // Only the low byte is written, which holds the three servers used here.
    const auto withGlue = [&](const std::vector<std::pair<std::string, std::string>>& servers) {
        std::vector<std::string> answers;
        for (const auto& [ns, address] : servers) {
            answers.push_back(Record(Pointer(12), 2, Name(ns)));
        }
        std::string r = Reply(q, answers);
        r[11] = static_cast<char>(servers.size());
        for (const auto& [ns, address] : servers) {
            // inet_addr already returns network byte order, so copying its four bytes as they are
            // gives the address bytes in wire order.
            const uint32_t a = ::inet_addr(address.c_str());
            r += Record(Name(ns), 1, std::string(reinterpret_cast<const char*>(&a), 4));
        }
        return r;
    };
    if (QuestionType(q) == 2 && name == "shop.test") {
        return withGlue({{"ns1.shop.test", "127.103.10.2"},
                         {"ns2.shop.test", "127.103.10.3"},
                         {"ns3.shop.test", "127.103.10.5"}});
    }
    if (QuestionType(q) == 2 && name == "test") {
        return withGlue({{"ns.test", "127.103.10.1"}});
    }
    if (QuestionType(q) == 15) {
        return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.shop.test"))});
    }
    return ReplyWithCounts(q, 1, 0, "", 0x8183);
}

TEST_F(ParentAndZone, TheParentIsAskedWhenAResolverGaveTheNsSet) {
    const TFakeNameServer resolver("127.103.10.7", AnswerWith(ResolverReply));
    const TRun run = RunTool({"--auth", "shop.test", "127.103.10.7"});
    EXPECT_NE(run.Summary.find("Delegation: the parent test lists ns.mailprov.test, which the "
                               "zone's NS set does not; the zone lists ns3.shop.test, which the "
                               "parent does not\n"),
              std::string::npos)
        << run.Summary << run.Err;
    EXPECT_NE(run.Out.find("AUTH: ns.mailprov.test (127.103.10.4)"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Status, 3);
}

TEST_F(ParentAndZone, NoLineWhenTheParentAndTheZoneAgree) {
    // Parent and zone agree, so the summary is exactly these two lines, with no Delegation or Lame
    // line.
    const TRun run = RunTool({"--auth-via", "127.103.10.1", "fine.test", "127.103.10.2"});
    EXPECT_EQ(run.Summary, "Agreement: 1 of 1 servers give the authoritative answer\n"
                           "  10 mx.fine.test\n")
        << run.Err;
    EXPECT_EQ(run.Status, 0);
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.103.10.1", "fine.test", "127.103.10.2"}).Out);
    EXPECT_EQ(doc["authoritative"]["delegation"], nlohmann::json::array());
    EXPECT_EQ(doc["authoritative"]["parent_ns"], nlohmann::json::parse(R"(["ns1.fine.test"])"));
}

// ns2 is a serial ahead of ns1 and has changed SPF and DMARC; the mail host lies outside the
// zone.
std::string MailZone(const char* serial, const char* spf, const char* dmarc) {
    // The MX target ends with a dot, so it is an absolute name outside shop.test and is not
    // completed with the zone's origin.
    return std::string("@ IN SOA ns1 hostmaster ") + serial + R"( 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
ns1 IN A 127.103.20.1
ns2 IN A 127.103.20.2
@ IN MX 10 mx.provider.example.
@ IN TXT ")" +
           spf + R"("
_dmarc IN TXT ")" +
           dmarc + "\"\n";
}

// ns2's serial 2026121602 is higher than ns1's 2026121501. ns2 becomes the reference, and ns1's
// SPF and DMARC are reported as missing ns2's text and having their own as extra.
TEST(AuthoritativeMail, EveryKindIsJudgedAtTheZonesServersAgainstTheNewestSerial) {
    const TRealNameServer ns1(
        "127.103.20.1",
        TZones{{"shop.test", MailZone("2026121501", "v=spf1 a -all", "v=DMARC1; p=none")}});
    const TRealNameServer ns2(
        "127.103.20.2",
        TZones{{"shop.test", MailZone("2026121602", "v=spf1 mx -all", "v=DMARC1; p=reject")}});
    const std::vector<std::string> args = {"--auth-via", "127.103.20.1", "--mail",      "--no-smtp",
                                           "shop.test",  "127.103.20.1", "127.103.20.2"};
    const TRun run = RunTool(args);
    // The first server by name is behind: the newest serial, not the order, picks the reference.
    for (const char* line :
         {"Agreement: 2 of 2 servers give the authoritative answer (reference: ns2.shop.test, "
          "serial 2026121602)\n",
          "SPF: 1 of 2 servers agree with the authoritative answer (reference: ns2.shop.test, "
          "serial 2026121602); 127.103.20.1 differs",
          "Authoritative servers disagree on SPF: ns1.shop.test (127.103.20.1): missing "
          "\"v=spf1 mx -all\"; extra \"v=spf1 a -all\"\n",
          "Authoritative servers disagree on DMARC: ns1.shop.test (127.103.20.1): missing "
          "\"v=DMARC1; p=reject\"; extra \"v=DMARC1; p=none\"\n"}) {
        EXPECT_NE(run.Summary.find(line), std::string::npos) << line << run.Summary;
    }
    // Neither zone has MTA-STS records, so both servers give the same empty answer and nothing
    // disagrees.
    EXPECT_EQ(run.Summary.find("disagree on MTA-STS"), std::string::npos) << run.Summary;
    // A name outside the zone is the listed servers' to answer, not the zone's.
    const std::string zoneBlocks = run.Out.substr(0, run.Out.find("DNS: "));
    EXPECT_NE(zoneBlocks.find("AUTH: ns2.shop.test"), std::string::npos) << run.Out;
    EXPECT_EQ(zoneBlocks.find("TLSA"), std::string::npos) << zoneBlocks;
    // The search starts past the zone's blocks, so the TLSA line for the outside host is found
    // only among the listed servers' blocks.
    EXPECT_NE(run.Out.find("TLSA _25._tcp.mx.provider.example: ", zoneBlocks.size()),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(run.Status, 3);

    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    const auto doc = nlohmann::json::parse(RunTool(json).Out);
    EXPECT_EQ(doc["authoritative"]["reference"]["serial"], 2026121602u);
    const auto& spf = doc["mail"]["spf"];
    EXPECT_EQ(spf["authoritative_reference"]["server"], "ns2.shop.test");
    ASSERT_EQ(spf["authoritative_disagree"].size(), 1u) << spf;
    EXPECT_EQ(spf["authoritative_disagree"][0]["server"], "ns1.shop.test");
    EXPECT_EQ(doc["mail"]["mta_sts"]["authoritative_disagree"], nlohmann::json::array());
}

// The dates of the zone's signatures as the judge reads them: one not valid yet is as much a
// problem as one expired, and the latest inception is the one said.
TEST(SignatureDates, AnInceptionStillToComeIsAProblem) {
    const long long now = 1800000000; // 2027-01-15
    // Signature times are 32-bit fields, so each offset from now is cast to uint32_t.
    const auto at = [&](long long offset) { return static_cast<uint32_t>(now + offset); };
    constexpr long long Month = 30LL * 86400;
    struct TCase {
        std::vector<long long> Inceptions; // from now
        bool NotYetValid;
        long long ValidInS;
        uint16_t KeyTag; // of the latest inception still to come
    };
    // The rows use offsets from now: 3600 s ahead, 1 s ahead, exactly now, a day back, and three
    // times with 2 days ahead the latest. Key tags follow position from 1, so that latest is key
    // 2. An inception equal to now is already valid.
    const TCase cases[] = {
        {{3600}, true, 3600, 1},
        {{1}, true, 1, 1},
        {{0}, false, 0, 0},
        {{-86400}, false, 0, 0},
        {{-86400, 2 * 86400, 3600}, true, 2 * 86400, 2},
        // Serial arithmetic: 60 years back is the past, not the future modulo 2^32.
        {{-60LL * 365 * 86400}, false, 0, 0},
    };
    for (const TCase& c : cases) {
        std::vector<TSignature> signatures;
        for (size_t i = 0; i < c.Inceptions.size(); ++i) {
            // Each signature's key tag is its index plus 1, and its last value lies a month after
            // now. Every case expects Expired false.
            signatures.push_back(
                {15, 13, static_cast<uint16_t>(i + 1), at(c.Inceptions[i]), at(Month)});
        }
        const TFindings f = JudgeSignedAnswer(std::move(signatures), now);
        EXPECT_EQ(f.Dnssec.NotYetValid, c.NotYetValid) << c.Inceptions.back();
        EXPECT_EQ(f.Dnssec.ValidInS, c.ValidInS) << c.Inceptions.back();
        if (c.NotYetValid) {
            EXPECT_EQ(f.Dnssec.Latest.KeyTag, c.KeyTag);
        }
        EXPECT_FALSE(f.Dnssec.Expired);
        // A signature not yet valid alone makes the exit status 3; every other row gives 0.
        EXPECT_EQ(ExitStatusOf(f), c.NotYetValid ? 3 : 0) << c.Inceptions.back();
    }
}

// A zone of one server whose MX RRset is signed from inception on.
std::string FutureReply(const std::string& q, uint32_t inception) {
    // Serves future.test from one server: its NS record with an A glue record (byte 11 is set to 1
    // to count it), its SOA, and an MX answer that carries its RRSIG. Any other question gets an
    // empty reply.
    switch (QuestionType(q)) {
    case 2: {
        std::string r = Reply(q, {Record(Pointer(12), 2, Name("ns1.future.test"))}, 0x8400);
        r[11] = 1;
        return r + Record(Name("ns1.future.test"), 1, FromHex("7F671E01"));
    }
    case 6:
        return Reply(q,
                     {Record(Pointer(12), 6,
                             Name("ns1.future.test") + Name("h.future.test") + Long(1) +
                                 Long(3600) + Long(600) + Long(86400) + Long(300))},
                     0x8400);
    case 15: {
        // Laid out as an RRSIG's data: the covered type, two fixed bytes, the original TTL, then
        // expiration 30 days after inception, inception, key tag 4242, the signer's name, and 64
        // zero bytes.
        const std::string rrsig = Word(15) + FromHex("0D02") + Long(300) +
                                  Long(inception + 30 * 86400) + Long(inception) + Word(4242) +
                                  Name("future.test") + std::string(64, '\0');
        return Reply(
            q,
            {Record(Pointer(12), 15, MxData(10, "mx.future.test")), Record(Pointer(12), 46, rrsig)},
            0x8400);
    }
    default:
        return Reply(q, {}, 0x8400);
    }
}

TEST(SignatureDates, TheSummarySaysWhenTheSignaturesBecomeValid) {
    // Half a minute into a minute two days ahead: the minute shown cannot straddle.
    const std::time_t inception = std::time(nullptr) / 60 * 60 + 2 * 86400 + 30;
    const TFakeNameServer server("127.103.30.1", AnswerWith([&](const std::string& q) {
                                     return FutureReply(q, static_cast<uint32_t>(inception));
                                 }));
    const TRun run = RunTool({"--auth-via", "127.103.30.1", "future.test", "127.103.30.1"});
    std::tm tm{};
    gmtime_r(&inception, &tm);
    char until[32];
    std::strftime(until, sizeof until, "%Y-%m-%d %H:%M UTC", &tm);
    // The DNSSEC problem line is checked in run.Dnssec, not in the summary, with the minute worked
    // out from the same inception the server signed with.
    EXPECT_NE(run.Dnssec.find(std::string("Problem: DNSSEC: the signatures are not valid until ") +
                              until + " (RRSIG MX by key 4242, algorithm 13)\n"),
              std::string::npos)
        << run.Dnssec << run.Summary << run.Err;
    EXPECT_EQ(run.Status, 3);
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.103.30.1", "future.test", "127.103.30.1"}).Out);
    EXPECT_EQ(doc["summary"]["dnssec"]["not_yet_valid"], true);
}

} // namespace

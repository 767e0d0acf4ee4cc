// What a user types and lists, read as meant or refused with its place and a hint, and the lines
// that confirm what is sound in a mail set-up: Unbound (plain, TLS and HTTPS) and a scripted
// server on loopback, an MTA-STS policy over HTTPS, the program run as a user runs it.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "SecureServers.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Unbound answers with the current records from Records below.
const char* const Resolver = "127.106.0.1"; // Unbound: shop.test as it is today
// Always answers that shop.test's mail host is old.test, so comparisons against mx1.shop.test show
// a difference.
const char* const Old = "127.106.0.2";      // a scripted server still on the old mail host
// The scripted HTTPS peer that serves MTA-STS policies. mta-sts.shop.test and
// mta-sts.leftout.policy.test both point at it.
const char* const PolicyHost = "127.106.0.3";
// Answers old.test to its first query and mx1.shop.test to every query after it.
const char* const Moving = "127.106.0.4"; // the old mail host first, the new one from then on

// Unbound local-zone and local-data lines, all with TTL 300. shop.test has MX, SPF, MTA-STS and
// TLS-RPT records but no DMARC record. nomx.shop.test has only an A record.
const std::string Records =
    "  local-zone: \"shop.test.\" static\n"
    "  local-data: \"shop.test. 300 IN MX 10 mx1.shop.test.\"\n"
    "  local-data: \"mx1.shop.test. 300 IN A 192.0.2.25\"\n"
    "  local-data: 'shop.test. 300 IN TXT \"v=spf1 mx -all\"'\n"
    "  local-data: '_mta-sts.shop.test. 300 IN TXT \"v=STSv1; id=20261217\"'\n"
    "  local-data: '_smtp._tls.shop.test. 300 IN TXT \"v=TLSRPTv1; rua=mailto:t@shop.test\"'\n"
    "  local-data: \"mta-sts.shop.test. 300 IN A 127.106.0.3\"\n"
    "  local-data: \"nomx.shop.test. 300 IN A 192.0.2.80\"\n"
    // A policy that leaves the second mail host out.
    "  local-zone: \"policy.test.\" static\n"
    "  local-data: \"leftout.policy.test. 300 IN MX 10 mx1.leftout.policy.test.\"\n"
    "  local-data: \"leftout.policy.test. 300 IN MX 20 mx2.leftout.policy.test.\"\n"
    "  local-data: \"mx1.leftout.policy.test. 300 IN A 192.0.2.1\"\n"
    "  local-data: \"mx2.leftout.policy.test. 300 IN A 192.0.2.2\"\n"
    "  local-data: '_mta-sts.leftout.policy.test. 300 IN TXT \"v=STSv1; id=1\"'\n"
    "  local-data: \"mta-sts.leftout.policy.test. 300 IN A 127.106.0.3\"\n";

// A suite that shares its peers across its tests: Unbound, the policy peer and two scripted
// servers, all started once in Start and stopped in TearDownTestSuite.
class InputAndMail : public TPeerSuite<InputAndMail> {
public:
    static void Start() {
        // The certificates come first because Unbound and the policy peer are started with them,
        // and Ca() hands their CA to the tool through --tls-ca.
        FCerts = std::make_unique<TTestCertificates>();
        FPeers.push_back(
            StartUnbound(Resolver, FCerts->Cert("good"), FCerts->Key("good"), Records));
        FPeers.push_back(
            StartScriptedPeer("policy", PolicyHost, *FCerts, "", "/dev/null", "policy"));
        using namespace TestDns;
        const auto mx = [](const std::string& q, const char* host) {
            return Reply(q, {Record(Pointer(12), 15, MxData(10, host))});
        };
        FOld = std::make_unique<TFakeNameServer>(
            Old, AnswerWith([mx](const std::string& q) { return mx(q, "old.test"); }));
        // The counter lives in a shared_ptr so that every copy of the lambda counts the same
        // queries. The atomic increment keeps the first-query check correct if answers run on more
        // than one thread.
        FMoving = std::make_unique<TFakeNameServer>(
            Moving,
            AnswerWith([mx, asked = std::make_shared<std::atomic<int>>(0)](const std::string& q) {
                return mx(q, (*asked)++ == 0 ? "old.test" : "mx1.shop.test");
            }));
    }

protected:
    // Stops the scripted servers and peers before the certificates they were started with are
    // released.
    static void TearDownTestSuite() {
        FOld.reset();
        FMoving.reset();
        FPeers.clear();
        FCerts.reset();
    }

    static std::string Ca() { return FCerts->Ca(); }

    // Static inline members hold the suite's shared state, so every test sees the same running
    // servers.
    static inline std::unique_ptr<TTestCertificates> FCerts;
    static inline std::vector<std::unique_ptr<TPeerProcess>> FPeers;
    static inline std::unique_ptr<TFakeNameServer> FOld;
    static inline std::unique_ptr<TFakeNameServer> FMoving;
};

// Exit statuses in the rows: 0 for a sound run, 1 when a server gives no answer, 2 when input is
// refused, 3 when servers differ from --expect or a problem is found.
TEST_F(InputAndMail, EntriesAndDomainsAreReadAsMeantOrRefusedWithTheirPlace) {
    const std::string ca = Ca();
    // Each row names its case, gives the arguments, optional servers.txt and dns.txt contents, the
    // expected status, and text that must appear somewhere in the output.
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        std::string List;   // servers.txt for -f, when given
        std::string DnsTxt; // dns.txt, when given
        int Status;
        std::vector<std::string> Shows; // in the output or on standard error
    } rows[] = {
        {"dig's @",
         {"shop.test", "@127.106.0.1"},
         "",
         "",
         0,
         {"DNS: 127.106.0.1\nmx1.shop.test\n"}},
        {"a comment labels its entry",
         {"--expect", "mx1.shop.test", "-f", "servers.txt", "shop.test"},
         "# resolvers\n127.106.0.1   # office\n@127.106.0.2\t# home \n",
         "",
         3,
         {"DNS: 127.106.0.1 (office)\nmx1.shop.test\n", "DNS: 127.106.0.2 (home)\nold.test\n",
          "Agreement: 1 of 2 servers give the expected mail hosts\n",
          "Differs: 127.106.0.2 (home): missing mx1.shop.test; extra 10 old.test; cached for up "
          "to 5m more\n"}},
        {"a watch names the label too",
         {"--watch", "--interval", "1", "--until", "10s", "--expect", "mx1.shop.test", "-f",
          "servers.txt", "shop.test"},
         "127.106.0.4 # lab\n",
         "",
         0,
         {"DNS: 127.106.0.4 (lab)\nold.test\n", " 127.106.0.4 (lab) now gives the reference (was "
                                                "10 old.test)\n"}},
        {"a # without white space before it",
         {"-f", "servers.txt", "shop.test"},
         "127.106.0.1\n127.30.0.23#dnsmasq\n",
         "",
         2,
         {"'servers.txt' line 2: invalid server '127.30.0.23#dnsmasq': neither an address nor a "
          "host name (letters, digits, hyphens and dots); a comment starts with a # after white "
          "space\n"}},
        {"another comment sign",
         {"-f", "servers.txt", "shop.test"},
         "# resolvers\n; old comment\n",
         "",
         2,
         {"'servers.txt' line 2: invalid server '; old comment'"}},
        {"an empty line of dns.txt",
         {"shop.test"},
         "",
         "127.106.0.1\r\n\r\n127.106.0.2\r\n",
         2,
         {"'dns.txt' line 2: invalid server ''"}},
        {"a name of other signs", {"shop.test", "ns_1.shop.test"}, "", "", 2, {"invalid server"}},
        {"a URL",
         {"https://shop.test/", Resolver},
         "",
         "",
         2,
         {"invalid domain name 'https://shop.test/': it is a URL; did you mean shop.test?\n"}},
        {"a mail address",
         {"postmaster@shop.test", Resolver},
         "",
         "",
         2,
         {"it is a mail address; did you mean shop.test?\n"}},
        {"the operands swapped",
         {Resolver, "shop.test"},
         "",
         "",
         2,
         {"the server 'shop.test' does not resolve and the domain '127.106.0.1' is an address: "
          "the domain comes first (tarnelo-lookup DOMAIN SERVER...)\n"}},
        {"--interval alone",
         {"--interval", "5", "shop.test", Resolver},
         "",
         "",
         2,
         {"it needs --watch"}},
        {"--until alone",
         {"--until", "1m", "shop.test", Resolver},
         "",
         "",
         2,
         {"it needs --watch"}},
        {"-t SPF",
         {"-t", "SPF", "shop.test", Resolver},
         "",
         "",
         0,
         {"SPF records are published as TXT records (RFC 7208 3.1): ask with -t TXT\n"}},
        {"DoH pinned to an address",
         {"--tls-ca", ca, "shop.test", "https://dns.test@127.106.0.1/dns-query",
          "https://dns.test@127.106.0.1:443/dns-query"},
         "",
         "",
         0,
         {"DNS: https://dns.test@127.106.0.1/dns-query\nmx1.shop.test\n",
          "Listed twice: https://dns.test@127.106.0.1:443/dns-query is the same server as "
          "https://dns.test@127.106.0.1/dns-query, asked once\n"}},
        // The certificate names dns.test, not this address: the pinned name is what is checked.
        {"DoH at the address alone",
         {"--tls-ca", ca, "shop.test", "https://127.106.0.1/dns-query"},
         "",
         "",
         1,
         {"No answer: https://127.106.0.1/dns-query ("}},
        {"DoH pinned to a name",
         {"shop.test", "https://dns.test@shop.test/q"},
         "",
         "",
         2,
         {"invalid server"}},
    };
    // Each row runs in a fresh temporary working folder, so a list file from one row never reaches
    // the next. The dns.txt row gives no server, which shows that dns.txt in the working folder is
    // read in that case.
    for (const auto& row : rows) {
        const TTempWorkingFolder folder("tarnelo-input");
        if (!row.List.empty()) {
            std::ofstream("servers.txt", std::ios::binary) << row.List;
        }
        if (!row.DnsTxt.empty()) {
            std::ofstream("dns.txt", std::ios::binary) << row.DnsTxt;
        }
        const TRun run = RunProgram(row.Args);
        // Output, summary and standard error are joined, so an expected message is found wherever
        // the program writes it.
        const std::string all = run.Out + run.Summary + run.Err;
        EXPECT_EQ(run.Status, row.Status) << row.Name << "\n" << all;
        for (const std::string& shown : row.Shows) {
            EXPECT_NE(all.find(shown), std::string::npos) << row.Name << ": " << shown << "\n"
                                                          << all;
        }
    }
}

// The comment after an entry becomes its "label" in JSON. An entry without a comment has no
// "label" key at all.
TEST_F(InputAndMail, ALabelIsTheServersInJsonToo) {
    const TTempWorkingFolder folder("tarnelo-input");
    std::ofstream("servers.txt") << "127.106.0.1 # office\n127.106.0.2\n";
    const TRun run = RunProgram({"--json", "-f", "servers.txt", "shop.test"});
    // The JSON document is read from standard output and the summary taken together.
    const auto doc = nlohmann::json::parse(run.Out + run.Summary);
    EXPECT_EQ(doc["servers"][0]["server"], Resolver);
    EXPECT_EQ(doc["servers"][0]["label"], "office");
    EXPECT_FALSE(doc["servers"][1].contains("label"));
}

TEST_F(InputAndMail, WhatIsSoundIsSaidAndWhatIsMissingIsNotCalledAgreement) {
    // --no-smtp keeps the mail check to DNS and the HTTPS policy fetch. The missing DMARC record
    // is the reason for status 3.
    const TRun run = RunProgram({"--mail", "--no-smtp", "--tls-ca", Ca(), "shop.test", Resolver});
    EXPECT_EQ(run.Status, 3) << run.Summary << run.Err; // no DMARC record
    for (const char* line : {
             "MTA-STS: 1 of 1 servers agree\n"
             "MTA-STS: policy fetched over HTTPS: mode enforce, max_age 604800, covers every "
             "mail host\n",
             "DMARC: not published\n",
             "DANE: not published\n",
             "SPF: 1 of 1 servers agree\n",
             "Problem: DMARC: no DMARC record\n",
         }) {
        EXPECT_NE(run.Summary.find(line), std::string::npos) << line << "\n" << run.Summary;
    }
    // The first "Problem: " line must be the DMARC one, so no other problem is reported before it.
    EXPECT_EQ(run.Summary.find("Problem: DMARC: "), run.Summary.find("Problem: "))
        << "the one problem: " << run.Summary;

    const TRun json =
        RunProgram({"--json", "--mail", "--no-smtp", "--tls-ca", Ca(), "shop.test", Resolver});
    // The same mail check in JSON: the policy's mode, max_age and the count of mail hosts it
    // covers, plus a published flag for each record kind.
    const auto mail = nlohmann::json::parse(json.Out + json.Summary)["mail"];
    EXPECT_EQ(mail["mta_sts"]["policy"]["mode"], "enforce");
    EXPECT_EQ(mail["mta_sts"]["policy"]["max_age"], 604800);
    EXPECT_EQ(mail["mta_sts"]["policy"]["covers"], 1);
    EXPECT_TRUE(mail["mta_sts"]["published"].get<bool>());
    EXPECT_FALSE(mail["dmarc"]["published"].get<bool>());

    // The policy fetched for leftout.policy.test names only mx1, so 1 of 2 mail hosts are covered
    // and mx2 is reported as a problem.
    const TRun leftout =
        RunProgram({"--mail", "--no-smtp", "--tls-ca", Ca(), "leftout.policy.test", Resolver});
    EXPECT_NE(leftout.Summary.find("MTA-STS: policy fetched over HTTPS: mode enforce, max_age "
                                   "86400, covers 1 of 2 mail hosts\n"),
              std::string::npos)
        << leftout.Summary;
    EXPECT_NE(leftout.Summary.find("Problem: MTA-STS: mx2.leftout.policy.test"), std::string::npos)
        << leftout.Summary;
}

// nomx.shop.test has an A record but no MX. The program reports the fallback to the domain's
// addresses as a problem, with status 3 and the JSON finding code "mx-none".
TEST_F(InputAndMail, ADomainWithoutMailHostsFallsBackToItsAddresses) {
    const TRun run = RunProgram({"--mail", "--no-smtp", "nomx.shop.test", Resolver});
    EXPECT_EQ(run.Status, 3);
    EXPECT_NE(run.Summary.find("Problem: MX: no MX records: senders fall back to the domain's "
                               "A/AAAA records (RFC 5321 5.1)\n"),
              std::string::npos)
        << run.Summary;
    const TRun json = RunProgram({"--json", "--mail", "--no-smtp", "nomx.shop.test", Resolver});
    EXPECT_EQ(nlohmann::json::parse(json.Out + json.Summary)["mail"]["mx"]["findings"][0]["code"],
              "mx-none");
}

} // namespace

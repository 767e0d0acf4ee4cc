// Whether the servers agree, with each other or with the zone's authoritative servers, and
// whether the mail hosts can work: the comparison rules as a table, then real authoritative
// servers (NSD) on loopback.

#include "ExitStatus.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "RealNameServer.h"
#include "Verdict.h"
#include "Writers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace {

// Builds an answer from (preference, host) pairs. Text answers are written directly as TAnswer,
// with a preference of -1.
TAnswer Mx(std::vector<std::pair<int, std::string>> records) {
    TAnswer answer;
    for (auto& [preference, host] : records) {
        answer.push_back({preference, host});
    }
    return answer;
}

TEST(Comparison, WhenTwoAnswersAreTheSame) {
    struct TCase {
        const char* Why;
        TAnswer A;
        TAnswer B;
        bool Same;
        std::string Described; // of B against A
    };
    // Host names compare without regard to case or a final dot, and order and duplicates do not
    // matter. Each difference is described from B's side: "missing" means in A but not in B. Texts
    // are compared exactly.
    const TCase cases[] = {
        {"letter case", Mx({{10, "MX1.Example.ORG"}}), Mx({{10, "mx1.example.org"}}), true, ""},
        {"a final dot", Mx({{10, "mx1.example.org."}}), Mx({{10, "mx1.example.org"}}), true, ""},
        {"order", Mx({{10, "a.example"}, {20, "b.example"}}),
         Mx({{20, "b.example"}, {10, "a.example"}}), true, ""},
        {"duplicates", Mx({{10, "a.example"}, {10, "a.example"}}), Mx({{10, "a.example"}}), true,
         ""},
        {"both empty", Mx({}), Mx({}), true, ""},
        {"a preference changed", Mx({{10, "a.example"}}), Mx({{20, "a.example"}}), false,
         "preference of a.example 20 instead of 10"},
        {"a host missing", Mx({{10, "a.example"}, {20, "b.example"}}), Mx({{10, "a.example"}}),
         false, "missing 20 b.example"},
        {"a host extra", Mx({{10, "a.example"}}), Mx({{10, "a.example"}, {5, "c.example"}}), false,
         "extra 5 c.example"},
        {"none against some", Mx({{10, "a.example"}}), Mx({}), false, "missing 10 a.example"},
        {"two preferences for one host", Mx({{10, "a.example"}}),
         Mx({{10, "a.example"}, {20, "A.example"}}), false,
         "preference of a.example 10,20 instead of 10"},
        {"texts compare exactly", TAnswer{{-1, "v=spf1 -all"}}, TAnswer{{-1, "V=SPF1 -all"}}, false,
         "missing v=spf1 -all; extra V=SPF1 -all"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(SameAnswer(c.A, c.B), c.Same) << c.Why;
        EXPECT_EQ(DescribeDifference(Compare(c.A, c.B)), c.Described) << c.Why;
    }
}

TEST(Comparison, TheLargestGroupIsTheReferenceAndATieGoesToTheEarliest) {
    const TAnswer a = Mx({{10, "a"}});
    const TAnswer b = Mx({{10, "b"}});
    // The null entry, a server without an answer, joins no group. b (indexes 0 and 4) and a (1 and
    // 3) both have two members. b is the reference because its first index, 0, comes earliest.
    const TGrouping tie = GroupAnswers({&b, &a, nullptr, &a, &b});
    ASSERT_EQ(tie.Groups.size(), 2u);
    EXPECT_EQ(tie.Groups[tie.Reference], (std::vector<size_t>{0, 4}));
    const TGrouping most = GroupAnswers({&b, &a, &a});
    // Here the a group, {1, 2}, outnumbers b's single member and becomes the reference, although b
    // comes first.
    EXPECT_EQ(most.Groups[most.Reference], (std::vector<size_t>{1, 2}));
    // A null MX is exactly one record with preference 0 and an empty host. An extra record or a
    // nonzero preference disqualifies it.
    EXPECT_TRUE(IsNullMx(Mx({{0, ""}})));
    EXPECT_FALSE(IsNullMx(Mx({{0, ""}, {10, "a"}})));
    EXPECT_FALSE(IsNullMx(Mx({{10, ""}})));
}

// A disagreement or a problem outranks a server without an answer; under --mail a kind beside
// MX counts as well, MX's own being the summary's.
TEST(ExitStatus, FromTheFindings) {
    // Builds a verdict of the given kind that has a reference. noAnswer marks server 1 as silent,
    // and problem adds one Problem-level finding.
    const auto kind = [](TMailKind k, bool agree, bool noAnswer, bool problem) {
        TMailVerdict v;
        v.Kind = k;
        v.HaveReference = true;
        v.Agree = agree;
        if (noAnswer) {
            v.NoAnswer = {1};
        }
        if (problem) {
            v.Findings.push_back({TMailLevel::Problem, "spf-syntax", "x"});
        }
        return v;
    };
    struct TCase {
        const char* Why;
        std::function<void(TFindings&)> Set;
        int Exit;
    };
    // 0 means all agree, 1 means some server gave no usable answer, and 3 means a disagreement, a
    // lame server, expired signatures or a mail problem.
    const TCase cases[] = {
        {"all agree", [](TFindings&) {}, 0},
        {"a server without an answer", [](TFindings& f) { f.AnyUnusable = true; }, 1},
        {"one that differs outranks it",
         [](TFindings& f) {
             f.AnyUnusable = true;
             f.Differs.push_back({1, {}, 0});
         },
         3},
        {"no clear majority", [](TFindings& f) { f.NoClearMajority = true; }, 3},
        {"serials out of sync", [](TFindings& f) { f.InSync = false; }, 3},
        {"a lame server",
         [](TFindings& f) {
             f.Lame.push_back({"ns.test", std::nullopt});
         },
         3},
        {"expired signatures", [](TFindings& f) { f.Dnssec.Expired = true; }, 3},
        {"MX without an answer from one is the summary's",
         [&](TFindings& f) { f.MailVerdicts = {kind(TMailKind::Mx, true, true, false)}; }, 0},
        {"SPF without an answer from one",
         [&](TFindings& f) { f.MailVerdicts = {kind(TMailKind::Spf, true, true, false)}; }, 1},
        {"SPF differs",
         [&](TFindings& f) { f.MailVerdicts = {kind(TMailKind::Spf, false, false, false)}; }, 3},
        {"a problem of MX",
         [&](TFindings& f) { f.MailVerdicts = {kind(TMailKind::Mx, true, false, true)}; }, 3},
    };
    for (const TCase& c : cases) {
        TFindings f;
        c.Set(f);
        EXPECT_EQ(ExitStatusOf(f), c.Exit) << c.Why;
    }
    TFindings silent;
    silent.AnyUnusable = true;
    TFindings problem;
    problem.MailVerdicts = {kind(TMailKind::Dane, true, false, true)};
    // 130 is 128 plus the 2 passed in. Otherwise the watch's status follows the findings, and a
    // problem still gives 3 when every server agrees.
    EXPECT_EQ(WatchExitStatus(2, TFindings{}), 130);
    EXPECT_EQ(WatchExitStatus(0, silent), 1);
    EXPECT_EQ(WatchExitStatus(0, problem), 3) << "a watch that agrees still has the problem";
    EXPECT_EQ(PaneExitStatus(true), 1);
}

TEST(Comparison, SerialsAfterTheyWrapAndDurations) {
    // Serials compare modulo 2^32. a comes before b when b - a wraps to between 1 and 0x7FFFFFFF,
    // so 4294967295 comes before 5. Equal serials are not before each other, and neither of two
    // serials exactly 0x80000000 apart comes before the other.
    const std::tuple<uint32_t, uint32_t, bool> serials[] = {
        {1, 2, true},  {2, 1, false},         {4294967295u, 5, true},  {5, 4294967295u, false},
        {7, 7, false}, {0, 0x7FFFFFFF, true}, {0, 0x80000000u, false}, {0x80000000u, 0, false},
    };
    for (const auto& [a, b, before] : serials) {
        EXPECT_EQ(SerialBefore(a, b), before) << a << " before " << b;
    }
    // At most two units, the largest first, with a zero part left out. Examples: 141 = 2m 21s,
    // 8040 = 2h 14m, 187200 = 2d 4h.
    const std::pair<uint32_t, const char*> durations[] = {
        {0, "0s"},    {45, "45s"},      {141, "2m 21s"}, {2460, "41m"},
        {3600, "1h"}, {8040, "2h 14m"}, {86400, "1d"},   {187200, "2d 4h"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(Duration(seconds), text);
    }
}

// Serial 2. Below the apex, each name is one mail host case that MailHostsAreChecked runs.
const char* CurrentZone = R"(@ IN SOA ns1 hostmaster 2 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
ns1 IN A 127.0.0.121
ns2 IN A 127.0.0.122
@ IN MX 10 mx1
@ IN MX 20 mx2
mx1 IN A 192.0.2.1
mx2 IN AAAA 2001:db8::2
sub.below IN MX 10 mx1
cname IN MX 10 alias
alias IN CNAME mx1
noaddr IN MX 10 ghost
nullmx IN MX 0 .
mixed IN MX 0 .
mixed IN MX 10 mx1
literal IN MX 10 192.0.2.7.
twice IN MX 10 mx1
twice IN MX 20 MX1.mail.test.
)";

// Serial 1, with a different mail host (oldmx) in place of mx1 and mx2.
const char* StaleZone = R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
ns1 IN A 127.0.0.121
ns2 IN A 127.0.0.122
@ IN MX 10 oldmx
oldmx IN A 192.0.2.9
)";

// A zone whose only MX host is the given name, so two servers can be handed conflicting answers.
std::string SplitZone(const char* host) {
    return std::string(R"(@ IN SOA ns1 hostmaster 1 3600 600 86400 300
@ IN NS ns1
@ IN NS ns2
ns1 IN A 127.0.0.124
ns2 IN A 127.0.0.125
@ IN MX 10 )") +
           host + "\n";
}

// Two authoritative servers of mail.test and a third that still hands out last week's zone.
class Authoritative : public ::testing::Test {
protected:
    // The servers are real and restart for each test. FStale is not among the zone's NS records.
    TRealNameServer FNs1{"127.0.0.121", TRealNameServer::TZones{{"mail.test", CurrentZone}}};
    TRealNameServer FNs2{"127.0.0.122", TRealNameServer::TZones{{"mail.test", CurrentZone}}};
    TRealNameServer FStale{"127.0.0.123", TRealNameServer::TZones{{"mail.test", StaleZone}}};
};

TEST_F(Authoritative, MajorityAgreementNamesTheStaleServer) {
    const TRun run = RunTool({"mail.test", "127.0.0.121", "127.0.0.122", "127.0.0.123"});
    EXPECT_EQ(run.Status, 3);
    // The two servers that agree form the reference. The stale server is described against them,
    // with how long its old answer may stay cached.
    EXPECT_EQ(run.Summary, "Agreement: 2 of 3 servers give the same mail hosts\n"
                           "  10 mx1.mail.test\n"
                           "  20 mx2.mail.test\n"
                           "Old answers can stay cached for at most 5m (until HH:MM UTC)\n"
                           "Differs: 127.0.0.123: missing 10 mx1.mail.test, 20 mx2.mail.test; "
                           "extra 10 oldmx.mail.test; cached for up to 5m more\n");
    EXPECT_EQ(RunTool({"mail.test", "127.0.0.121", "127.0.0.122"}).Status, 0);

    // A server that never answers, and a closed port, which is refused at once.
    const TFakeNameServer quiet("127.0.0.126", Silent());
    const TRun silent =
        RunTool({"--timeout", "300", "mail.test", "127.0.0.121", "127.0.0.126", "127.0.0.127"});
    EXPECT_EQ(silent.Status, 1);
    EXPECT_NE(silent.Summary.find("No answer: 127.0.0.126 (no reply within 300 ms)\n"
                                  "No answer: 127.0.0.127 (connection refused)\n"),
              std::string::npos)
        << silent.Summary;
    const TRun closed = RunTool({"--timeout", "5000", "mail.test", "127.0.0.127"});
    EXPECT_LT(closed.Ms, 1000) << "a closed port does not wait for the time limit";
    // A stale server outranks a silent one: the exit status says they disagree.
    EXPECT_EQ(RunTool({"--timeout", "300", "mail.test", "127.0.0.121", "127.0.0.122", "127.0.0.123",
                       "127.0.0.126"})
                  .Status,
              3);
}

TEST_F(Authoritative, AuthoritativeAnswerIsTheReference) {
    // The stale server is listed first: its answer and the current one would tie.
    const TRun run = RunTool({"--auth", "mail.test", "127.0.0.123", "127.0.0.121"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(
        run.Out.substr(0, run.Out.find("DNS: ")),
        "AUTH: ns1.mail.test (127.0.0.121)  serial 2, TTL 300\nmx1.mail.test\nmx2.mail.test\n\n"
        "AUTH: ns2.mail.test (127.0.0.122)  serial 2, TTL 300\nmx1.mail.test\nmx2.mail.test\n\n");
    EXPECT_EQ(run.Summary.substr(0, run.Summary.find("Differs")),
              "Agreement: 1 of 2 servers give the authoritative answer\n"
              "  10 mx1.mail.test\n  20 mx2.mail.test\n"
              "Old answers can stay cached for at most 5m (until HH:MM UTC)\n");
    EXPECT_NE(run.Summary.find("Differs: 127.0.0.123: missing"), std::string::npos);

    // Below the apex, the NS set is found at the enclosing zone.
    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--auth-via", "127.0.0.122", "sub.below.mail.test", "127.0.0.121"}).Out);
    EXPECT_EQ(doc["authoritative"]["zone"], "mail.test");
    ASSERT_EQ(doc["authoritative"]["servers"].size(), 2u);
    EXPECT_EQ(doc["authoritative"]["servers"][1]["server"], "ns2.mail.test");
    EXPECT_EQ(doc["summary"]["reference"], "authoritative");
    EXPECT_EQ(doc["summary"]["answer"][0]["host"], "mx1.mail.test");
    EXPECT_EQ(doc["summary"]["agreement"], 1);
    EXPECT_EQ(doc["summary"]["differs"].size(), 0u);
}

TEST(AuthoritativeDisagree, TheyAreNamedWithWhatDiffers) {
    const TRealNameServer a("127.0.0.124", TRealNameServer::TZones{{"split.test", SplitZone("a")}});
    const TRealNameServer b("127.0.0.125", TRealNameServer::TZones{{"split.test", SplitZone("b")}});
    // Only ns1 is listed, but both NS servers are asked. ns2 is reported with how it differs from
    // ns1.
    const TRun run = RunTool({"--auth", "split.test", "127.0.0.124"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_NE(run.Summary.find("Authoritative servers disagree: ns2.split.test (127.0.0.125): "
                               "missing 10 a.split.test; extra 10 b.split.test\n"),
              std::string::npos)
        << run.Summary;
    const auto doc =
        nlohmann::json::parse(RunTool({"--json", "--auth", "split.test", "127.0.0.124"}).Out);
    EXPECT_EQ(doc["authoritative"]["disagree"][0]["server"], "ns2.split.test");
}

TEST_F(Authoritative, MailHostsAreChecked) {
    struct TCase {
        const char* Domain;
        std::string Block;   // the lines after "DNS: 127.0.0.121"
        std::string Problem; // the summary's problem lines
        int Status;
    };
    // Each domain is one case: an ordinary host, a CNAME, a name without addresses, an address
    // written as a name, the same host twice under different case and a final dot, a null MX mixed
    // with hosts, and a lone null MX, which is no problem.
    const TCase cases[] = {
        {"mail.test", "mx1.mail.test  192.0.2.1\nmx2.mail.test  2001:db8::2\n", "", 0},
        {"cname.mail.test", "alias.mail.test  alias of mx1.mail.test\n",
         "Problem: 127.0.0.121: alias.mail.test: an alias (CNAME to mx1.mail.test): a mail host "
         "must be the name itself (RFC 2181 10.3, RFC 5321 5.1)\n",
         3},
        {"noaddr.mail.test", "ghost.mail.test  no address\n",
         "Problem: 127.0.0.121: ghost.mail.test: no address: neither an A nor an AAAA record\n", 3},
        {"literal.mail.test", "192.0.2.7\n",
         "Problem: 127.0.0.121: 192.0.2.7: an address written as a host name: mail servers look "
         "it up as a name and find nothing\n",
         3},
        {"twice.mail.test", "mx1.mail.test  192.0.2.1\nmx1.mail.test  192.0.2.1\n",
         "Problem: 127.0.0.121: mx1.mail.test: the same host twice\n", 3},
        {"mixed.mail.test", ".\nmx1.mail.test  192.0.2.1\n",
         "Problem: 127.0.0.121: .: a null MX (\".\") mixed with other hosts: the domain says it "
         "takes no mail and names hosts for it\n",
         3},
        {"nullmx.mail.test", ".\n", "", 0},
    };
    for (const TCase& c : cases) {
        const TRun run = RunTool({"--hosts", c.Domain, "127.0.0.121"});
        EXPECT_EQ(run.Out, "DNS: 127.0.0.121\n" + c.Block + "\n") << c.Domain;
        // Everything from the first "Problem: " line to the end of the summary is compared; with
        // no problem there is nothing to compare.
        const size_t problems = run.Summary.find("Problem: ");
        EXPECT_EQ(problems == std::string::npos ? "" : run.Summary.substr(problems), c.Problem)
            << c.Domain;
        EXPECT_EQ(run.Status, c.Status) << c.Domain;
    }
    // Without --hosts, a lone null MX is still reported in the summary.
    EXPECT_NE(RunTool({"nullmx.mail.test", "127.0.0.121"})
                  .Summary.find("The domain accepts no mail (null MX).\n"),
              std::string::npos);
    const auto doc =
        nlohmann::json::parse(RunTool({"--json", "--hosts", "cname.mail.test", "127.0.0.121"}).Out);
    const auto& record = doc["servers"][0]["records"][0];
    EXPECT_EQ(record["alias_of"], "mx1.mail.test");
    EXPECT_EQ(record["problems"].size(), 1u);
}

TEST(Checks, UsageErrors) {
    // Conflicting options are refused with status 2, the usage error.
    EXPECT_EQ(RunTool({"--pane", "--auth", "x", "127.0.0.1"}).Status, 2);
    EXPECT_EQ(RunTool({"--hosts", "-t", "A", "x", "127.0.0.1"}).Status, 2);
}

} // namespace

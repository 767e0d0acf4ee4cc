// What a reader is told of each answer and moment: NXDOMAIN, no records or none at all, a
// domain that does not exist where its mail hosts were to be checked, and times of another day.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "Times.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <sstream>

using namespace TestDns;

namespace {

TNameServerScript NxDomain() {
    return AnswerWith([](const std::string& q) { return ReplyWithCounts(q, 1, 0, "", 0x8183); });
}

TNameServerScript NoData() {
    return AnswerWith([](const std::string& q) { return ReplyWithCounts(q, 1, 0, "", 0x8180); });
}

TEST(AnswerKinds, EachBlockSaysWhatKindOfAnswerItWas) {
    const TFakeNameServer nx1("127.105.2.1", NxDomain());
    const TFakeNameServer nx2("127.105.2.2", NxDomain());
    const TFakeNameServer empty("127.105.2.3", NoData());
    const TFakeNameServer quiet("127.105.2.4", Silent());
    const struct {
        std::vector<std::string> Args;
        std::string Out;
        std::string Summary; // its first line
        int Status;
    } rows[] = {
        {{"x.test", "127.105.2.1", "127.105.2.2"},
         "DNS: 127.105.2.1  (NXDOMAIN)\n\nDNS: 127.105.2.2  (NXDOMAIN)\n\n",
         "Agreement: 2 of 2 servers say the domain does not exist (NXDOMAIN)\n",
         0},
        {{"-t", "TXT", "x.test", "127.105.2.3"},
         "DNS: 127.105.2.3  (no records)\n\n",
         "Agreement: 1 of 1 servers give the same records\n",
         0},
        {{"x.test", "127.105.2.1", "127.105.2.3"},
         "DNS: 127.105.2.1  (NXDOMAIN)\n\nDNS: 127.105.2.3  (no records)\n\n",
         "No clear majority: 2 answers among 2 servers, the largest given by 1 each\n",
         3},
        {{"x.test", "127.105.2.4", "127.105.2.4"},
         "DNS: 127.105.2.4\n\n",
         "No server gave an answer\n",
         1},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"--timeout", "300"};
        args.insert(args.end(), row.Args.begin(), row.Args.end());
        const TRun run = RunTool(args);
        EXPECT_EQ(run.Out, row.Out) << row.Args.back();
        EXPECT_EQ(run.Summary.substr(0, run.Summary.find('\n') + 1), row.Summary) << run.Summary;
        EXPECT_EQ(run.Status, row.Status) << run.Summary;
        EXPECT_EQ(run.Summary.find("Agreement: 0"), std::string::npos) << run.Summary;
    }
}

// Where the mail hosts were to be checked, a domain that does not exist is the problem
// mx-nxdomain; a plain run only reports it.
TEST(AnswerKinds, ADomainThatDoesNotExistIsAProblemWhenItsMailIsChecked) {
    const TFakeNameServer nx1("127.105.2.1", NxDomain());
    const TFakeNameServer nx2("127.105.2.2", NxDomain());
    const std::string problem =
        "Problem: MX: the domain does not exist (NXDOMAIN): mail to it cannot be delivered\n";
    for (const char* mode : {"--hosts", "--mail"}) {
        const TRun run =
            RunTool({mode, "--timeout", "300", "x.test", "127.105.2.1", "127.105.2.2"});
        EXPECT_EQ(run.Status, 3) << mode << run.Summary;
        EXPECT_NE(run.Summary.find(problem), std::string::npos) << mode << run.Summary;
        EXPECT_EQ(run.Summary.find(problem), run.Summary.rfind(problem)) << "said once";
        const auto doc = nlohmann::json::parse(
            RunTool({"--json", mode, "--timeout", "300", "x.test", "127.105.2.1", "127.105.2.2"})
                .Out);
        const auto& findings = std::string(mode) == "--mail" ? doc["mail"]["mx"]["findings"]
                                                             : doc["summary"]["findings"];
        ASSERT_EQ(findings.size(), 1u) << mode << doc.dump();
        EXPECT_EQ(findings[0]["code"], "mx-nxdomain") << mode;
    }
    EXPECT_EQ(RunTool({"--timeout", "300", "x.test", "127.105.2.1", "127.105.2.2"}).Status, 0);
}

} // namespace

namespace {

// A time is said with its date once it falls on another day than now, in UTC.
TEST(Times, ADateOnceTheTimeIsNotToday) {
    const std::time_t now = 1797519600; // 2026-12-17 15:00:00 UTC
    const std::pair<long, const char*> rows[] = {
        {0, "15:00 UTC"},
        {3600, "16:00 UTC"},
        {8 * 3600 + 59 * 60 + 59, "23:59 UTC"},
        {9 * 3600, "2026-12-18 00:00 UTC"},
        {86400, "2026-12-18 15:00 UTC"},
        {-16 * 3600, "2026-12-16 23:00 UTC"},
        {15 * 86400, "2027-01-01 15:00 UTC"},
    };
    for (const auto& [offset, text] : rows) {
        EXPECT_EQ(ClockText(now + offset, now), text) << offset;
    }
    EXPECT_EQ(WithoutClock("for at most 1d (until 2026-12-18 15:00 UTC)\n"),
              "for at most 1d (until HH:MM UTC)\n");

    // An old answer a day long is kept until tomorrow, and the line says which day.
    const TFakeNameServer day("127.105.2.5", AnswerWith([](const std::string& q) {
                                  return Reply(
                                      q, {Record(Pointer(12), 15, MxData(10, "old.x"), 1, 86400)});
                              }));
    const std::time_t tomorrow = std::time(nullptr) + 86400;
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&tomorrow));
    std::ostringstream out;
    std::ostringstream err;
    RunLookup({"tarnelo-lookup", "--expect", "new.x", "x.test", "127.105.2.5"}, out, err);
    EXPECT_NE(out.str().find(std::string("Old answers can stay cached for at most 1d (until ") +
                             date + " "),
              std::string::npos)
        << out.str();
}

} // namespace

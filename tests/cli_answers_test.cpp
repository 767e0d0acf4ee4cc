// What a reader is told of each answer and moment: NXDOMAIN, no records or none at all, a
// domain that does not exist where its mail hosts were to be checked, and times of another day.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "RecordForms.h"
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

namespace {

std::string Strings(const std::vector<std::string>& strings) {
    std::string rdata;
    for (const std::string& s : strings) {
        rdata += static_cast<char>(s.size()) + s;
    }
    return rdata;
}

TNameServerScript Txt(const std::vector<std::string>& strings) {
    return AnswerWith([strings](const std::string& q) {
        return Reply(q, {Record(Pointer(12), 16, Strings(strings), 1, 300)});
    });
}

// A long record is shortened where a line shows what differs, and whole in JSON, where a
// TXT record also reads as its strings joined.
TEST(Repetition, LongRecordsAreShortenedInDiffersLinesOnly) {
    const std::string first(60, 'a');
    const std::string second = std::string(30, 'b') + "\"end";
    const TFakeNameServer short1("127.105.3.1", Txt({"v=spf1 -all"}));
    const TFakeNameServer short2("127.105.3.2", Txt({"v=spf1 -all"}));
    const TFakeNameServer long3("127.105.3.3", Txt({first, second}));
    const std::vector<std::string> args = {"-t",          "TXT",         "x.test",
                                           "127.105.3.1", "127.105.3.2", "127.105.3.3"};
    // "aaa…" "bbb…\"end": 62 + 1 + 36 characters as shown, \" being one.
    const std::string shown = "\"" + first + "\" \"" + std::string(30, 'b') + "\\\"end\"";
    const TRun run = RunTool(args);
    EXPECT_NE(run.Summary.find("Differs: 127.105.3.3: missing \"v=spf1 -all\"; extra \"" +
                               std::string(39, 'a') + "\u2026" + std::string(7, 'b') +
                               "\\\"end\" (99 characters); cached for up to 5m more\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_NE(run.Out.find(shown + "\n"), std::string::npos) << "the block shows it whole";

    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    const auto doc = nlohmann::json::parse(RunTool(json).Out);
    EXPECT_EQ(doc["summary"]["differs"][0]["differs"]["extra"][0], shown);
    EXPECT_EQ(doc["servers"][2]["records"][0], shown);
    EXPECT_EQ(doc["servers"][2]["text"][0], first + second);
    EXPECT_EQ(doc["servers"][0]["text"][0], "v=spf1 -all");
}

TEST(Repetition, ShortRecordKeepsEscapesWhole) {
    const std::string eighty(80, 'x');
    EXPECT_EQ(ShortRecord(eighty), eighty) << "80 characters stay";
    EXPECT_EQ(ShortRecord(eighty + "y"),
              std::string(40, 'x') + "\x85" + std::string(11, 'x') + "y (81 characters)");
    // \DDD and \X count as one character each and are never cut.
    const std::string escaped =
        std::string(39, 'x') + "\\255" + std::string(40, 'x') + "\\\"" + std::string(11, 'z');
    EXPECT_EQ(ShortRecord(escaped),
              std::string(39, 'x') + "\\255\x85\\\"" + std::string(11, 'z') + " (92 characters)");
    EXPECT_EQ(UnquotedText("\"a\\\"b\" \"\\\\c\\010\""), "a\"b\\\\c\\010");
}

// The same problem of the zone's answer at every server is said once, naming them.
TEST(Repetition, AZoneLevelMailHostProblemIsSaidOnce) {
    const auto literal = AnswerWith([](const std::string& q) {
        return Reply(q, {Record(Pointer(12), 15, MxData(10, "192.0.2.1"), 1, 300)});
    });
    const TFakeNameServer one("127.105.3.4", literal);
    const TFakeNameServer two("127.105.3.5", literal);
    const TRun run =
        RunTool({"--hosts", "--timeout", "300", "x.test", "127.105.3.4", "127.105.3.5"});
    EXPECT_EQ(run.Status, 3);
    const size_t at = run.Summary.find("Problem: ");
    ASSERT_NE(at, std::string::npos) << run.Summary;
    EXPECT_EQ(run.Summary.substr(at, run.Summary.find('\n', at) - at),
              "Problem: 127.105.3.4, 127.105.3.5: 192.0.2.1: an address written as a host name: "
              "mail servers look it up as a name and find nothing");
    EXPECT_EQ(run.Summary.find("Problem: ", at + 1), std::string::npos) << run.Summary;
}

} // namespace

namespace {

// A mail host with a terminal control in its name, TLSA records no server validated, and a TTL
// with its top bit set.
std::string WeirdHostReply(const std::string& q) {
    const std::string host = "\x1b[m.weird.test";
    switch (QuestionType(q)) {
    case 15:
        return Reply(q, {Record(Pointer(12), 15, MxData(10, host), 1, 0x80000001u)});
    case 1:
        return Reply(q, {Record(Pointer(12), 1, std::string("\xc0\x00\x02\x19", 4), 1, 300)});
    case 52:
        return Reply(
            q, {Record(Pointer(12), 52, std::string("\x03\x01\x01", 3) + std::string(32, '\x11'))});
    default:
        return ReplyWithCounts(q, 1, 0, "", 0x8180);
    }
}

TEST(EscapedOnce, AHostIsEscapedWhereItsTextIsMadeAndATopBitTtlIsZero) {
    const TFakeNameServer server("127.105.4.1", AnswerWith(WeirdHostReply));
    const TRun run =
        RunTool({"--mail", "--no-smtp", "--timeout", "300", "weird.test", "127.105.4.1"});
    EXPECT_NE(run.Out.find("\\027[m.weird.test"), std::string::npos) << run.Out;
    EXPECT_NE(run.Summary.find("Problem: DANE: \\027[m.weird.test: TLSA records that no server "
                               "validated"),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Summary.find("\\\\027"), std::string::npos) << run.Summary;
    EXPECT_EQ(run.Summary.find('\x1b'), std::string::npos);

    const auto doc = nlohmann::json::parse(
        RunTool({"--json", "--mail", "--no-smtp", "--timeout", "300", "weird.test", "127.105.4.1"})
            .Out);
    const auto& findings = doc["mail"]["dane"]["findings"];
    ASSERT_FALSE(findings.empty()) << doc["mail"].dump();
    EXPECT_EQ(findings[0]["text"].get<std::string>().rfind("\\027[m.weird.test: ", 0), 0u)
        << findings[0];
    // RFC 2181 §8: the top bit set reads as 0, not as 68 years.
    EXPECT_EQ(doc["servers"][0]["ttl"], 0);

    // Every server agrees at once, and the watch still ends with the DANE problem's status.
    const TRun watch = RunTool({"--watch", "--interval", "1", "--until", "3s", "--mail",
                                "--no-smtp", "--timeout", "300", "weird.test", "127.105.4.1"});
    EXPECT_EQ(watch.Status, 3) << watch.Out << watch.Summary;
}

} // namespace

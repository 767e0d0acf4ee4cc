// tarnelo-lookup: the same pane as the window, statuses and exit codes, order under -j, the
// dns.txt default and usage errors.

#include "CodePage.h"
#include "DisplayCases.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "Lookup.h"
#include "LookupRun.h"
#include "MailFixture.h"
#include "RealNameServer.h"

#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace TestDns;
namespace fs = std::filesystem;

namespace {

// The tests of the output hold in both modes: the default and the window's pane.
class LookupModes : public ::testing::TestWithParam<const char*> {
protected:
    static TRun Lookup(std::vector<std::string> args) {
        if (*GetParam() != '\0') {
            args.insert(args.begin(), GetParam());
        }
        return RunTool(std::move(args));
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, LookupModes, ::testing::Values("", "--pane"), [](const auto& info) {
    return std::string(*info.param == '\0' ? "Default" : "Pane");
});

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        text += l + "\n";
    }
    return text;
}

// In both modes the tool prints the same pane as the fixture expects, so only the exit status
// tells the two modes apart here.
TEST_P(LookupModes, PrintsWhatTheWindowShows) {
    TMailFixture servers(80);
    const TRun run = Lookup(
        {"--timeout", "300", "example.org", servers.Answering.Address(), servers.Quiet.Address()});
    EXPECT_EQ(run.Out, Lines(servers.ExpectedPane()));
    // The default mode also judges the hosts: a null MX mixed with hosts is a problem, and a
    // problem outranks a silent server.
    EXPECT_EQ(run.Status, *GetParam() == '\0' ? 3 : 1);
    // Standard error holds the one silent server's line, with the time limit given by --timeout.
    EXPECT_EQ(run.Err, "tarnelo-lookup: 127.0.0.81: no reply within 300 ms\n");
}

// The host server answers with the display cases, whose names hold bytes that must not reach the
// output raw; the TXT server's string begins with "DNS: ", the text that starts a server's block.
TEST_P(LookupModes, ServerTextCannotForgeALine) {
    TFakeNameServer hosts("127.0.0.88", AnswerWith(DisplayCasesReply));
    TFakeNameServer texts("127.0.0.89", AnswerWith([](const std::string& q) {
                              // The leading byte is the string's length, as a TXT string needs,
                              // and the rest is text that mimics a header line.
                              return Reply(
                                  q, {Record(Pointer(12), 16, FromHex("0E") + "DNS: 127.0.0.3")});
                          }));
    // The expected pane is the header, each case's Shown text turned from ANSI to UTF-8 in the
    // order the server gave it, then the blank line that ends the block.
    std::string expected = "DNS: 127.0.0.88\n";
    for (const TDisplayCase& row : HostDisplayCases()) {
        expected += AnsiToUtf8(row.Shown) + "\n";
    }
    EXPECT_EQ(Lookup({"example.org", hosts.Address()}).Out, expected + "\n");

    // The JSON must carry the same shown text per record, so the host names are escaped there in
    // the same way as in the pane.
    const auto doc = nlohmann::json::parse(Lookup({"--json", "example.org", hosts.Address()}).Out);
    const auto& records = doc["servers"][0]["records"];
    ASSERT_EQ(records.size(), HostDisplayCases().size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["host"], AnsiToUtf8(HostDisplayCases()[i].Shown))
            << HostDisplayCases()[i].Why;
    }
    // The default mode shows a TXT record as dig does, its strings in quotes.
    const bool pane = *GetParam() != '\0';
    // In the pane the space is written as the decimal escape \032, so the record's line cannot
    // start with "DNS: " and pass for the header of another server.
    EXPECT_EQ(Lookup({"-t", "TXT", "example.org", texts.Address()}).Out,
              pane ? "DNS: 127.0.0.89\nDNS:\\032127.0.0.3\n\n"
                   : "DNS: 127.0.0.89\n\"DNS: 127.0.0.3\"\n\n");
}

TEST_P(LookupModes, StatusPerServer) {
    // An empty answer with no error gives the status "ok".
    TFakeNameServer ok("127.0.0.82", AnswerWith([](const std::string& q) { return Reply(q, {}); }));
    TFakeNameServer nx("127.0.0.83", AnswerWith([](const std::string& q) {
                           // The low four bits of the flags 0x8183 are 3, the RCODE that the JSON
                           // reports as NXDOMAIN.
                           return ReplyWithCounts(q, 1, 0, "", 0x8183);
                       }));
    // Only the first 12 bytes of the query come back, a bare header, which the tool reports as
    // "short".
    TFakeNameServer shortReply("127.0.0.84",
                               AnswerWith([](const std::string& q) { return q.substr(0, 12); }));
    // A name under .invalid can never resolve, so the last server stays "unresolved" and is never
    // asked.
    const TRun run = Lookup({"--timeout=300", "--json", "example.org", "127.0.0.82", "127.0.0.83",
                             "127.0.0.84", "no-such-host.invalid"});
    // The default mode takes NXDOMAIN as an answer: one server says the domain has no mail
    // hosts, one that it does not exist, and neither is a majority.
    const bool pane = *GetParam() != '\0';
    EXPECT_EQ(run.Status, pane ? 1 : 3);
    const auto doc = nlohmann::json::parse(run.Out);
    ASSERT_EQ(doc["servers"].size(), 4u);
    EXPECT_EQ(doc["domain"], "example.org");
    EXPECT_EQ(doc["servers"][0]["status"], "ok");
    EXPECT_EQ(doc["servers"][1]["status"], "rcode");
    EXPECT_EQ(doc["servers"][1]["rcode"]["number"], 3);
    EXPECT_EQ(doc["servers"][1]["rcode"]["name"], "NXDOMAIN");
    EXPECT_EQ(doc["servers"][2]["status"], "short");
    EXPECT_EQ(doc["servers"][3]["status"], "unresolved");
    // Only the pane mode reports NXDOMAIN on standard error; the default mode counts it as an
    // answer.
    EXPECT_EQ(run.Err.find("127.0.0.83: the server answered RCODE 3 NXDOMAIN") != std::string::npos,
              pane);
    EXPECT_NE(run.Err.find("127.0.0.84: the reply was too short"), std::string::npos);
    EXPECT_NE(run.Err.find("no-such-host.invalid: the server name does not resolve"),
              std::string::npos);
    // One server with an empty answer and nothing else gives status 0 in both modes.
    EXPECT_EQ(Lookup({"example.org", "127.0.0.82"}).Status, 0);
}

TEST_P(LookupModes, AgainstARealServer) {
    // The MX records are given with preference 20 before 5, and the expected output lists mx5
    // first, so the hosts are printed by rising preference.
    TRealNameServer server("127.0.0.87", {"--mx-host=example.test,mx20.example.test,20",
                                          "--mx-host=example.test,mx5.example.test,5",
                                          "--host-record=www.example.test,192.0.2.80"});
    const TRun mx = Lookup({"example.test", server.Address()});
    EXPECT_EQ(mx.Status, 0);
    EXPECT_EQ(mx.Out, Lines({"DNS: 127.0.0.87", "mx5.example.test", "mx20.example.test", ""}));
    const TRun a = Lookup({"-t", "a", "www.example.test", server.Address()});
    EXPECT_EQ(a.Out, Lines({"DNS: 127.0.0.87", "192.0.2.80", ""}));
    const auto doc =
        nlohmann::json::parse(Lookup({"--json", "example.test", server.Address()}).Out);
    EXPECT_EQ(doc["servers"][0]["records"][0]["preference"], 5);
}

TEST_P(LookupModes, JsonRecordsAndOtherTypes) {
    TFakeNameServer server(
        "127.0.0.85", AnswerWith([](const std::string& q) {
            if (QuestionType(q) == 16) {
                // The TXT record holds two strings, "v=sp" and "f1" followed by a tab, so the
                // output shows how strings are joined and how a control character is escaped.
                return Reply(
                    q, {Record(Pointer(12), 16, FromHex("04") + "v=sp" + FromHex("03") + "f1\t")});
            }
            // The MX records come in the order 20 then 5, and the JSON checks below expect them
            // sorted by preference.
            return Reply(q, {Record(Pointer(12), 15, MxData(20, "b")),
                             Record(Pointer(12), 15, MxData(5, "a"))});
        }));
    const auto doc = nlohmann::json::parse(Lookup({"--json", "example.org", "127.0.0.85"}).Out);
    const auto& records = doc["servers"][0]["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["preference"], 5);
    EXPECT_EQ(records[0]["host"], "a");
    EXPECT_EQ(records[1]["preference"], 20);
    EXPECT_GE(doc["servers"][0]["rtt_ms"].get<double>(), 0.0);

    // A record type is taken by name in either case or by its number, and all three give the same
    // output.
    for (const char* type : {"TXT", "txt", "16"}) {
        const TRun run = Lookup({"-t", type, "example.org", "127.0.0.85"});
        // The pane joins the strings and writes the tab as \009; the default mode quotes each
        // string apart, as dig does.
        EXPECT_EQ(run.Out, *GetParam() != '\0' ? "DNS: 127.0.0.85\nv=spf1\\009\n\n"
                                               : "DNS: 127.0.0.85\n\"v=sp\" \"f1\\009\"\n\n")
            << type;
    }
}

TEST_P(LookupModes, OrderStaysUnderParallelJobs) {
    // The first server answers last.
    std::vector<std::unique_ptr<TFakeNameServer>> servers;
    std::vector<std::string> args = {"-j", "4", "example.org"};
    for (int i = 0; i < 4; ++i) {
        // Server 0 waits 180 ms, server 1 120 ms, server 2 60 ms and server 3 not at all, so
        // replies arrive in the reverse of the argument order, yet the output keeps the argument
        // order.
        const int delay = (3 - i) * 60;
        const std::string host = "h" + std::to_string(i);
        servers.push_back(std::make_unique<TFakeNameServer>(
            "127.0.0." + std::to_string(90 + i), [delay, host](const std::string& q) {
                return std::vector<TScriptedDatagram>{
                    {Reply(q, {Record(Pointer(12), 15, MxData(1, host))}),
                     TScriptedDatagram::TFrom::Server, delay}};
            }));
        args.push_back(servers.back()->Address());
    }
    const TRun run = Lookup(args);
    // Four different answers: the default mode says the servers disagree.
    EXPECT_EQ(run.Status, *GetParam() == '\0' ? 3 : 0);
    EXPECT_EQ(run.Out, Lines({"DNS: 127.0.0.90", "h0", "", "DNS: 127.0.0.91", "h1", "",
                              "DNS: 127.0.0.92", "h2", "", "DNS: 127.0.0.93", "h3", ""}));
}

TEST_P(LookupModes, SilentServersInParallelCostOneTimeLimit) {
    // Nothing listens on these twenty addresses, so each one waits out the full 400 ms.
    std::vector<std::string> args = {"-j", "20", "--timeout", "400", "example.org"};
    for (int i = 0; i < 20; ++i) {
        args.push_back("127.0.0." + std::to_string(200 + i)); // nothing listens there
    }
    const auto start = std::chrono::steady_clock::now();
    const TRun run = Lookup(args);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(run.Status, 1);
    // Twenty limits run one after another would take 8000 ms; below 4000 ms shows that the waits
    // overlap under -j 20.
    EXPECT_LT(ms, 4000) << "twenty time limits would be 8000 ms";
}

class LookupInFolder : public ::testing::Test {
protected:
    // The relative dns.txt that the test writes and the tool reads both live in this fixture's
    // folder.
    TTempWorkingFolder FFolder{"tarnelo-cli"};
};

TEST_F(LookupInFolder, ServersComeFromDnsTxt) {
    TFakeNameServer server("127.0.0.86", AnswerWith([](const std::string& q) {
                               return Reply(q, {Record(Pointer(12), 15, MxData(1, "m"))});
                           }));
    // With no SERVER argument and no dns.txt the tool stops with a usage status of 2.
    const TRun none = RunTool({"example.org"});
    EXPECT_EQ(none.Status, 2);
    EXPECT_EQ(none.Err,
              "tarnelo-lookup: no SERVER given and no dns.txt in the working directory\n");
    // The temporary stream creates an empty dns.txt and closes it at the end of the statement,
    // before the tool runs.
    std::ofstream("dns.txt", std::ios::binary);
    const TRun empty = RunTool({"example.org"});
    EXPECT_EQ(empty.Status, 2);
    EXPECT_EQ(empty.Err, "tarnelo-lookup: dns.txt holds no servers\n");
    // A CRLF line ending, a last line with no newline and a repeated address; the tool must trim
    // the CR and ask the repeated server only once.
    std::ofstream("dns.txt", std::ios::binary) << "127.0.0.86\r\n127.0.0.86";
    const TRun run = RunTool({"example.org"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, Lines({"DNS: 127.0.0.86", "m", ""})) << "the same server, asked once";
}

// Each bad invocation must exit with status 2 and name its cause on standard error, while --help
// and --version print to standard output.
TEST(Lookup, UsageErrorsNameTheirCause) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus", "x"}, "unknown option '--bogus'"},
        {{"-t", "NOPE", "x"}, "invalid record type 'NOPE'"},
        {{"-t", "0", "x"}, "invalid record type '0'"},
        {{"--timeout", "-5", "x"}, "invalid time limit '-5'"},
        {{"-j", "0", "x"}, "invalid number of jobs '0'"},
        {{}, "missing DOMAIN"},
    };
    for (const auto& [args, message] : cases) {
        const TRun run = RunTool(args);
        EXPECT_EQ(run.Status, 2) << message;
        EXPECT_NE(run.Err.find(message), std::string::npos) << run.Err;
    }
    const TRun help = RunTool({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("Usage: tarnelo-lookup [OPTIONS] DOMAIN [SERVER...]"),
              std::string::npos);
    EXPECT_EQ(RunTool({"--version"}).Out, "tarnelo-lookup 1.0.0\n");
}

} // namespace

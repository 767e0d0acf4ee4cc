// tarnelo-lookup's default mode against real and fake servers: TCP after truncation, IPv6,
// ports, servers that refuse EDNS, internationalised names, decoys on IPv6 and TCP, TCP servers
// that never finish, and many silent servers in one time limit. Also the command line itself.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "FakeTransportServer.h"
#include "Lookup.h"
#include "LookupRun.h"
#include "RealNameServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

using namespace TestDns;
using TFrom = TScriptedDatagram::TFrom;

namespace {

// Runs the tool with the given arguments through RunTool and returns the TRun whose Status, Out,
// Err, Summary and Ms fields the tests read.
TRun Lookup(std::vector<std::string> args) {
    return RunTool(std::move(args));
}

// Counts newline characters only, so a last line without a newline is not counted; "DNS:
// x\nhost\n\n" counts 3, the form a block with one host takes.
size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads ARCOUNT, the big-endian 16-bit count in header bytes 10 and 11. The tests use it to tell a
// query that carries an EDNS OPT record (count 1) from one that does not (0). The query must be at
// least 12 bytes long.
uint16_t ArCount(const std::string& query) {
    return static_cast<uint16_t>((static_cast<unsigned char>(query[10]) << 8) |
                                 static_cast<unsigned char>(query[11]));
}

// Builds a reply with one MX record of preference 10. Its owner is a compression pointer to offset
// 12, where the question name starts, so it always names the asked domain. The default flags
// 0x8180 set QR, RD and RA with rcode 0, and 0x8380 adds the TC bit to mark the answer truncated.
std::string MxReply(const std::string& q, const std::string& host, uint16_t flags = 0x8180) {
    return Reply(q, {Record(Pointer(12), 15, MxData(10, host))}, flags);
}

// Sixty exchangers for one name are meant to overflow a single UDP datagram, so the JSON run must
// finish over TCP with all 60 records present.
TEST(CompleteAnswers, TruncatedAnswerIsCompletedOverTcp) {
    std::vector<std::string> args;
    for (int i = 0; i < 60; ++i) {
        args.push_back("--mx-host=big.test,mail-exchanger-" + std::to_string(i) + ".big.test," +
                       std::to_string(i));
    }
    TRealNameServer server("127.0.0.101", args);
    const TRun complete = Lookup({"--json", "big.test", server.Address()});
    EXPECT_EQ(complete.Status, 0) << complete.Err;
    const auto doc = nlohmann::json::parse(complete.Out);
    EXPECT_EQ(doc["servers"][0]["records"].size(), 60u);
    EXPECT_EQ(doc["servers"][0]["transport"], "tcp");

    // --pane keeps only what one datagram holds. All 60 hosts plus the DNS line and the closing
    // blank line would make 62 lines, so fewer lines show that the rest was not fetched.
    const TRun pane = Lookup({"--pane", "big.test", server.Address()});
    EXPECT_LT(LineCount(pane.Out), 62u) << "the window's one datagram holds only a part";
}

TEST(CompleteAnswers, TcpThatFailsKeepsThePartAndSaysSo) {
    // Every UDP answer here has the TC bit set, so the tool must turn to TCP for the full answer.
    const auto truncated = [](const std::string& q) { return MxReply(q, "part.example", 0x8380); };
    const std::pair<TFakeTcpServer::TBehaviour, const char*> cases[] = {
        {TFakeTcpServer::TBehaviour::NeverAnswer, "127.0.0.102"},
        {TFakeTcpServer::TBehaviour::PrefixThenStop, "127.0.0.103"},
    };
    // Each TCP failure mode gets its own address, so the fake servers of one case cannot answer
    // the next.
    for (const auto& [behaviour, address] : cases) {
        TFakeNameServer udp(address, AnswerWith(truncated));
        TFakeTcpServer tcp(address, 53, behaviour);
        const TRun run = Lookup({"--timeout", "400", "example.org", address});
        // Status 1 marks the failed server. The truncated part is still printed, and the reason
        // goes to standard error.
        EXPECT_EQ(run.Status, 1) << address;
        EXPECT_EQ(run.Out, std::string("DNS: ") + address + "\npart.example\n\n");
        EXPECT_NE(run.Err.find(std::string(address) + ": the answer was truncated"),
                  std::string::npos)
            << run.Err;
        EXPECT_LT(run.Ms, 2000) << "bounded by the time limit";
        EXPECT_EQ(tcp.Queries().size(), 1u);
    }
    // No TCP server at all: refused at once, the part still shown.
    TFakeNameServer udp("127.0.0.104", AnswerWith(truncated));
    const TRun refused = Lookup({"--json", "example.org", "127.0.0.104"});
    const auto doc = nlohmann::json::parse(refused.Out);
    // With nothing listening on TCP the status is "refused". The transport still reads tcp, and
    // the partial record from UDP is kept.
    EXPECT_EQ(doc["servers"][0]["status"], "refused");
    EXPECT_EQ(doc["servers"][0]["transport"], "tcp");
    EXPECT_EQ(doc["servers"][0]["records"][0]["host"], "part.example");
    EXPECT_NE(refused.Err.find("127.0.0.104: connection refused over TCP"), std::string::npos);
    EXPECT_EQ(refused.Status, 1);
}

TEST(CompleteAnswers, TcpTakesOnlyItsOwnReply) {
    TFakeNameServer udp("127.0.0.105",
                        AnswerWith([](const std::string& q) { return MxReply(q, "x", 0x8380); }));
    TFakeTcpServer tcp("127.0.0.105", 53, TFakeTcpServer::TBehaviour::Answer,
                       [](const std::string& q) {
                           // Flipping the low bit of byte 1 changes the message ID, so the first
                           // reply on the stream matches no query the tool sent. The tool must
                           // pass over it and take the second reply.
                           std::string otherId = MxReply(q, "forged.example");
                           otherId[1] = static_cast<char>(otherId[1] ^ 1);
                           return std::vector<std::string>{otherId, MxReply(q, "real.example")};
                       });
    const TRun run = Lookup({"example.org", "127.0.0.105"});
    EXPECT_EQ(run.Out, "DNS: 127.0.0.105\nreal.example\n\n");
    EXPECT_EQ(run.Status, 0);
}

TEST(CompleteAnswers, IPv6AndPorts) {
    // One server is on IPv6 loopback and one on IPv4, each on a non-default port. They are reached
    // through the bracketed [address]:port form and the plain address:port form.
    TRealNameServer v6("::1", {"--mx-host=six.test,mx.six.test,5"}, 5301);
    TRealNameServer v4("127.0.0.106", {"--mx-host=six.test,mx4.six.test,5"}, 5302);
    for (const char* server : {"[::1]:5301", "127.0.0.106:5302"}) {
        const TRun run = Lookup({"six.test", server});
        EXPECT_EQ(run.Status, 0) << server << run.Err;
        // Three lines are expected: the DNS line, the one host and the closing blank line.
        EXPECT_EQ(LineCount(run.Out), 3u) << run.Out;
    }
    const auto doc = nlohmann::json::parse(Lookup({"--json", "six.test", "[::1]:5301"}).Out);
    // The address is echoed as it was written, brackets and port included.
    EXPECT_EQ(doc["servers"][0]["address"], "[::1]:5301");
    EXPECT_EQ(doc["servers"][0]["records"][0]["host"], "mx.six.test");
    // Port 0 and an unclosed bracket are both rejected with status 2. A valid server comes before
    // them and still nothing is printed, so every server is checked before any output is produced.
    for (const char* bad : {"[::1]:0", "[::1"}) {
        const TRun run = Lookup({"--timeout", "300", "six.test", "[::1]:5301", bad});
        EXPECT_EQ(run.Status, 2) << bad;
        EXPECT_EQ(run.Out, "") << "nothing is asked";
        EXPECT_NE(run.Err.find(std::string("invalid server '") + bad + "'"), std::string::npos);
    }
}

TEST(CompleteAnswers, IPv6DecoysAreNotTaken) {
    // Three datagrams answer each query: one sent from another source port, one with its ID
    // flipped, and the real reply last after a delay of 20. Only the last one may be taken.
    TFakeUdpServer server("::1", 5303, [](const std::string& q) {
        std::string otherId = MxReply(q, "forged-id.example");
        otherId[1] = static_cast<char>(otherId[1] ^ 1);
        return std::vector<TScriptedDatagram>{{MxReply(q, "forged-port.example"), TFrom::OtherPort},
                                              {otherId, TFrom::Server},
                                              {MxReply(q, "real.example"), TFrom::Server, 20}};
    });
    const TRun run = Lookup({"example.org", "[::1]:5303"});
    EXPECT_EQ(run.Out, "DNS: [::1]:5303\nreal.example\n\n");
}

TEST(CompleteAnswers, ServerThatRefusesEdnsIsAskedWithout) {
    // A query that carries an OPT record gets back a bare 12-byte header with the refusal rcode in
    // its low bits. A query without one gets a real answer, so the tool must fall back to asking
    // without EDNS.
    for (const uint16_t refusal : {0x8181, 0x8184}) { // FORMERR, NOTIMP
        TFakeNameServer server("127.0.0.107", AnswerWith([refusal](const std::string& q) {
                                   return ArCount(q) > 0
                                              ? ReplyWithCounts(q, 0, 0, "", refusal).substr(0, 12)
                                              : MxReply(q, "mx.example");
                               }));
        const TRun run = Lookup({"example.org", server.Address()});
        EXPECT_EQ(run.Out, "DNS: 127.0.0.107\nmx.example\n\n") << refusal;
        // Exactly two queries are expected, one with EDNS and one without, and no further ones.
        ASSERT_EQ(server.Queries().size(), 2u);
        EXPECT_EQ(ArCount(server.Queries()[0]), 1) << "first with its OPT record";
        EXPECT_EQ(ArCount(server.Queries()[1]), 0);
    }
    // A 5-byte reply, shorter than a DNS header, given to the EDNS query also makes the tool ask
    // again without EDNS.
    TFakeNameServer garbage("127.0.0.108", AnswerWith([](const std::string& q) {
                                return ArCount(q) > 0 ? q.substr(0, 5) : MxReply(q, "mx.example");
                            }));
    EXPECT_EQ(Lookup({"example.org", garbage.Address()}).Out, "DNS: 127.0.0.108\nmx.example\n\n");
}

TEST(CompleteAnswers, InternationalisedDomainGoesOutAsItsALabel) {
    TFakeNameServer server("127.0.0.109", AnswerWith([](const std::string& q) {
                               return MxReply(q, "mx.xn--bcher-kva.example");
                           }));
    // The non-ASCII name must go on the wire in its ASCII-compatible form, which is checked
    // through the question name the server received.
    const TRun run = Lookup({"b\xC3\xBC"
                             "cher.example",
                             server.Address()});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(QuestionName(server.Queries().at(0)), "xn--bcher-kva.example");
    EXPECT_EQ(run.Out, "DNS: 127.0.0.109\nmx.xn--bcher-kva.example\n\n") << "hosts as received";

    // A name the tool cannot convert is rejected with status 2, and it is quoted in the error
    // exactly as given.
    const TRun bad = Lookup({"\xCC\x81"
                             "bc.example",
                             server.Address()});
    EXPECT_EQ(bad.Status, 2);
    EXPECT_NE(bad.Err.find("invalid domain name '\xCC\x81"
                           "bc.example'"),
              std::string::npos)
        << bad.Err;
}

TEST(CompleteAnswers, ManySilentServersCostOneTimeLimit) {
    std::vector<std::string> args = {"--timeout", "500", "example.org"};
    for (int i = 0; i < 500; ++i) {
        args.push_back("127.0." + std::to_string(2 + i / 250) + "." +
                       std::to_string(i % 250 + 1)); // nothing listens there
    }
    const TRun run = Lookup(args);
    EXPECT_EQ(run.Status, 1);
    // Each silent server still gets a two-line block, its DNS line and a blank line: 500 × 2 =
    // 1000.
    EXPECT_EQ(LineCount(run.Out), 1000u);
    // Waiting for the servers one after another would take 500 × 500 ms = 250 s, so staying under
    // 2.5 s shows they are all waited on together.
    EXPECT_LT(run.Ms, 2500) << "one time limit, not one per server";
}

TEST(CommandLine, OptionsAnywhereAndNamedAsGiven) {
    TFakeNameServer server(
        "127.0.0.110", AnswerWith([](const std::string& q) { return MxReply(q, "mx.example"); }));
    // An option given after the positional arguments still takes effect.
    const TRun late = Lookup({"example.org", "127.0.0.110", "--json"});
    EXPECT_EQ(late.Status, 0);
    EXPECT_EQ(nlohmann::json::parse(late.Out)["servers"].size(), 1u);

    const TRun dashes = Lookup({"--timeout", "300", "--", "example.org", "--json"});
    EXPECT_EQ(dashes.Out, "DNS: --json\n\n") << "after --, --json is a server";

    // Short options may be bundled, as in -xj2, and the first unknown letter is the one reported.
    // 65536 is one more than 65535, the largest job count accepted below.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-xj2", "x"}, "unknown option '-x'"},
        {{"--bogus=1", "x"}, "unknown option '--bogus'"},
        {{"x", "-t"}, "option '-t' needs a value"},
        {{"-j", "65536", "x"}, "invalid number of jobs '65536'"},
    };
    for (const auto& [args, message] : cases) {
        const TRun run = Lookup(args);
        EXPECT_EQ(run.Status, 2) << message;
        EXPECT_NE(run.Err.find(message), std::string::npos) << run.Err;
    }
    EXPECT_EQ(Lookup({"-j", "65535", "example.org", "127.0.0.110"}).Status, 0);
}

TEST(CommandLine, ServersFileSkipsCommentsAndEmptyLines) {
    TFakeNameServer server(
        "127.0.0.111", AnswerWith([](const std::string& q) { return MxReply(q, "mx.example"); }));
    const std::string list = testing::TempDir() + "tarnelo-servers.txt";
    // The list mixes a comment line, an empty line, a CRLF ending, a line of spaces and an entry
    // with a trailing comment. Two entries remain, and they name the same server because 53 is the
    // default port.
    std::ofstream(list) << "# servers\n\n127.0.0.111\r\n  \n127.0.0.111:53   # office\n";
    const TRun run = Lookup({"-f", list, "example.org"});
    EXPECT_EQ(run.Out, "DNS: 127.0.0.111\nmx.example\n\n") << "one server, asked once";
    // The trailing comment of the duplicate entry appears in parentheses in the summary's notice.
    EXPECT_NE(run.Summary.find("Listed twice: 127.0.0.111:53 (office) is the same server as "
                               "127.0.0.111, asked once\n"),
              std::string::npos)
        << run.Summary;
    // A list with only comments leaves no servers. This fails with status 2, the same as a file
    // that cannot be opened.
    std::ofstream(list) << "# nothing\n";
    EXPECT_EQ(Lookup({"--servers-file", list, "example.org"}).Status, 2);
    EXPECT_EQ(Lookup({"-f", "/nonexistent/list", "example.org"}).Status, 2);
}

TEST(CommandLine, ProgressOnATerminalOnlyAfterASecond) {
    TFakeNameServer quiet("127.0.0.113", Silent());
    // The progress line should appear only when the run outlasts a second: a 1500 ms limit against
    // a silent server shows it, and a 300 ms limit does not.
    for (const auto& [timeout, shown] : {std::pair{"1500", true}, std::pair{"300", false}}) {
        std::ostringstream out;
        std::ostringstream err;
        RunLookup({"tarnelo-lookup", "--timeout", timeout, "example.org", "127.0.0.113"}, out, err,
                  {true});
        const std::string text = err.str();
        EXPECT_EQ(text.find("\rtarnelo-lookup: asked 1 of 1, answered 0, failed 0, at most ") !=
                      std::string::npos,
                  shown)
            << timeout << ": " << text;
        if (shown) {
            EXPECT_NE(text.find("\r\033[K"), std::string::npos) << "the line is cleared";
        }
    }
}

TEST(CommandLine, AWriteErrorIsReported) {
    TFakeNameServer server(
        "127.0.0.112", AnswerWith([](const std::string& q) { return MxReply(q, "mx.example"); }));
    for (const char* mode : {"--json", "--pane"}) {
        // Writes to /dev/full fail for lack of space. In both output modes the tool must notice
        // the failed write and exit with 2.
        std::ofstream full("/dev/full");
        std::ostringstream err;
        EXPECT_EQ(RunLookup({"tarnelo-lookup", mode, "example.org", "127.0.0.112"}, full, err), 2);
        EXPECT_NE(err.str().find("cannot write to standard output"), std::string::npos);
    }
}

} // namespace

namespace {

TEST(Retransmission, ALostDatagramCostsARetryNotAnAnswer) {
    // Drops the first datagram of every query; answers the same query when it comes again.
    auto seen = std::make_shared<std::set<std::string>>();
    // The set is keyed by the first two bytes, the message ID, so a resend with the same ID is
    // recognised. The shared pointers make every copy of the handler share this state, and the
    // mutex stops concurrent calls from racing on the set.
    auto mutex = std::make_shared<std::mutex>();
    TFakeNameServer lossy("127.0.0.114", [seen, mutex](const std::string& q) {
        const std::lock_guard lock(*mutex);
        if (seen->insert(q.substr(0, 2)).second) {
            return std::vector<TScriptedDatagram>{};
        }
        return std::vector<TScriptedDatagram>{{MxReply(q, "mx.example")}};
    });
    // With one try, the single lost datagram leaves no answer, which gives status 1.
    const TRun once = Lookup({"--tries", "1", "--timeout", "600", "example.org", "127.0.0.114"});
    EXPECT_EQ(once.Status, 1) << "one datagram, lost";
    // With the default number of tries, the second send of the same query is answered.
    const TRun thrice = Lookup({"--timeout", "600", "example.org", "127.0.0.114"});
    EXPECT_EQ(thrice.Status, 0) << thrice.Err;
    EXPECT_EQ(thrice.Out, "DNS: 127.0.0.114\nmx.example\n\n");
    const auto queries = lossy.Queries();
    const auto ports = lossy.QueryPorts();
    // The first run left one query, and the second run left the dropped query and its resend, so
    // there are 3 in all.
    ASSERT_EQ(queries.size(), 3u) << "one, then the lost one and its resend";
    EXPECT_EQ(queries[1], queries[2]) << "the same query, identifier and all";
    EXPECT_EQ(ports[1], ports[2]) << "from the same socket";
    // Try counts outside 1 to 10 are rejected with status 2.
    EXPECT_EQ(Lookup({"--tries", "0", "x.test", "127.0.0.114"}).Status, 2);
    EXPECT_EQ(Lookup({"--tries", "11", "x.test", "127.0.0.114"}).Status, 2);
}

} // namespace

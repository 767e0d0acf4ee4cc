// The default mode against servers that try to stall or skew a run: endless TCP streams, EDNS
// version refusals, header-only errors; a mail host whose name holds an 8-bit byte; and the
// record types people check, served by NSD and compared with kdig's short form.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "FakeTransportServer.h"
#include "Kdig.h"
#include "LookupRun.h"
#include "RealNameServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

using namespace TestDns;

namespace {

// Reads the additional-record count, a big-endian 16-bit field in bytes 10 and 11 of the DNS
// header. An EDNS query carries its OPT record there, so a result of 0 means the query went out
// without EDNS. The query must hold at least the 12-byte header.
uint16_t ArCount(const std::string& query) {
    return static_cast<uint16_t>((static_cast<unsigned char>(query[10]) << 8) |
                                 static_cast<unsigned char>(query[11]));
}

// Builds an answer to q with one MX record: the owner is a compression pointer to offset 12 (the
// question name), type 15, preference 10. The default flags 0x8180 mean a response with recursion
// desired and available and RCODE 0. Passing 0x8380 also sets the TC bit (0x0200), so the reply
// reads as truncated.
std::string MxReply(const std::string& q, const std::string& host, uint16_t flags = 0x8180) {
    return Reply(q, {Record(Pointer(12), 15, MxData(10, host))}, flags);
}

// Each UDP server answers with TC set, which sends the tool to TCP at the same address, where the
// stream never yields a usable answer. The run must still end near its own time limit and still
// hear the other server.
TEST(HostileServers, AnEndlessStreamCostsItsOwnDeadlineOnly) {
    // Zero-length messages, and whole messages with another identifier.
    const std::pair<const char*, std::function<std::vector<std::string>(const std::string&)>>
        streams[] = {
            {"127.0.0.141", [](const std::string&) { return std::vector<std::string>{""}; }},
            {"127.0.0.142",
             [](const std::string& q) {
                 // Keeps the query's 12-byte header and adds two bytes, then flips the low bit of
                 // the identifier's second byte (for example 0x1234 becomes 0x1235). The result is
                 // a whole message that matches no outstanding query.
                 std::string other = q.substr(0, 12) + "xx";
                 other[1] = static_cast<char>(other[1] ^ 1);
                 return std::vector<std::string>{other};
             }},
        };
    // A plainly answering server listed after the stalled one. Its "ok" result shows that the
    // stream held up only its own server.
    TFakeNameServer healthy("127.0.0.143", [](const std::string& q) {
        return std::vector<TScriptedDatagram>{
            {MxReply(q, "mx.example"), TScriptedDatagram::TFrom::Server, 300}};
    });
    for (const auto& [address, script] : streams) {
        // This truncated UDP answer is all the tool can keep for this server, which is why the
        // status is "truncated" and the record is part.example.
        TFakeNameServer udp(address, AnswerWith([](const std::string& q) {
                                return MxReply(q, "part.example", 0x8380);
                            }));
        // The TCP side on port 53 sends what the script yields for each query, in the Stream
        // behaviour the hostile cases rely on.
        TFakeTcpServer tcp(address, 53, TFakeTcpServer::TBehaviour::Stream, script);
        const TRun run =
            RunTool({"--json", "--timeout", "2000", "example.org", address, healthy.Address()});
        // With a 2000 ms timeout, the 3500 ms bound leaves room for start-up. A stream that kept
        // extending the deadline would push the run past it.
        EXPECT_LT(run.Ms, 3500) << address << ": the run ends with its time limit";
        const auto doc = nlohmann::json::parse(run.Out);
        EXPECT_EQ(doc["servers"][0]["status"], "truncated") << address;
        EXPECT_EQ(doc["servers"][0]["records"][0]["host"], "part.example");
        EXPECT_EQ(doc["servers"][1]["status"], "ok") << address << ": the healthy one is heard";
        // Exit status 1 is expected while one server gives only a truncated answer.
        EXPECT_EQ(run.Status, 1);
    }
}

TEST(HostileServers, ErrorsFromTheHeaderAndExtendedRcodes) {
    // BADVERS to a query with EDNS: asked again without it.
    TFakeNameServer badvers("127.0.0.144", AnswerWith([](const std::string& q) {
                                // Only the retry without EDNS (ARCOUNT 0) gets the real MX answer.
                                // Any query with an OPT record gets the BADVERS reply below.
                                if (ArCount(q) == 0) {
                                    return MxReply(q, "mx.example");
                                }
                                // The header is given one answer count and no records. Setting
                                // byte 11 to 1 makes ARCOUNT 1 for the OPT record appended next.
                                std::string r = ReplyWithCounts(q, 1, 0, "", 0x8180);
                                r[11] = 1;
                                // OPT record fields: root name 00, type 0x0029 (41), class 0x04D0
                                // (UDP size 1232), extended RCODE byte 01, version 00, flags and
                                // RDLENGTH zero. Combined with header RCODE 0, this gives (1 << 4)
                                // | 0 = 16, BADVERS.
                                return r + FromHex("00 0029 04D0 01 00 0000 0000");
                            }));
    // A 12-byte FORMERR, with EDNS and without.
    TFakeNameServer formerr("127.0.0.145", AnswerWith([](const std::string& q) {
                                // Copies the query's identifier, then flags 0x8181 (RCODE 1,
                                // FORMERR) and four zero counts. The message has no question
                                // section and no OPT record, whether or not the query used EDNS.
                                return q.substr(0, 2) + FromHex("8181 0000 0000 0000 0000");
                            }));
    // RCODE 4080: all the extended bits.
    TFakeNameServer extended("127.0.0.146", AnswerWith([](const std::string& q) {
                                 std::string r = ReplyWithCounts(q, 1, 0, "", 0x8180);
                                 r[11] = 1;
                                 // The same OPT layout with extended RCODE byte 0xFF. (0xFF << 4)
                                 // | 0 gives 4080, the largest value a header RCODE of 0 allows.
                                 return r + FromHex("00 0029 04D0 FF 00 0000 0000");
                             }));
    const TRun run = RunTool(
        {"--json", "example.org", badvers.Address(), formerr.Address(), extended.Address()});
    const auto doc = nlohmann::json::parse(run.Out);
    EXPECT_EQ(doc["servers"][0]["status"], "ok");
    EXPECT_EQ(doc["servers"][0]["records"][0]["host"], "mx.example");
    // Exactly two queries reach this server: the first with EDNS and one retry without it.
    ASSERT_EQ(badvers.Queries().size(), 2u);
    EXPECT_EQ(ArCount(badvers.Queries()[1]), 0) << "the second without EDNS";
    EXPECT_EQ(doc["servers"][1]["status"], "rcode");
    EXPECT_EQ(doc["servers"][1]["rcode"]["name"], "FORMERR");
    EXPECT_EQ(doc["servers"][2]["status"], "rcode");
    EXPECT_EQ(doc["servers"][2]["rcode"]["number"], 4080);
    // The FORMERR also appears on standard error, with the server address, the number and the
    // name.
    EXPECT_NE(run.Err.find("127.0.0.145: the server answered RCODE 1 FORMERR"), std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Status, 1);
}

// The zone served to NSD. The decimal escape \233 puts a single byte of value 233 into the mail
// host's label. TYPE65280 uses the generic \# form with 3 bytes of data.
const char* TypesZone = R"(@ IN SOA ns1 hostmaster 2026121601 3600 600 86400 300
@ IN NS ns1
ns1 IN A 127.0.0.147
@ IN MX 10 caf\233.mail
caf\233.mail IN A 127.0.0.9
@ IN TXT "v=spf1 ip4:192.0.2.0/24 -all" "second \"quoted\" string"
@ IN AAAA 2001:db8::25
@ IN CAA 0 issue "ca.example.net"
_25._tcp.mx IN TLSA 3 1 1 0C72AC70B745AC19998811B131D662C9AC69DBDBE7CB23E5B514B56664C5D3D6
_sip._udp IN SRV 10 60 5060 sip.types.test.
@ IN NAPTR 100 10 "u" "E2U+sip" "!^.*$!sip:info@types.test!" .
@ IN SSHFP 4 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
@ IN CDS 12345 13 2 3ECF6E6A1A61A7C0F9F9B86E4D8B4D2A3F8B4B2B6C0B0A4F5F6E7D8C9B0A1B2C
@ IN DNSKEY 257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==
@ IN SVCB 1 . alpn=h2,h3 port=8443
@ IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.1
@ IN URI 10 1 "https://types.test/"
@ IN LOC 42 21 54 N 71 06 18 W -24m 30m
@ IN OPENPGPKEY AQIDBA==
@ IN SPF "v=spf1 -all"
@ IN TYPE65280 \# 3 010203
)";

class ServedTypes : public ::testing::Test {
protected:
    TRealNameServer FServer{"127.0.0.147", TRealNameServer::TZones{{"types.test", TypesZone}}};
};

TEST_F(ServedTypes, TextFormsAreThoseOfKdig) {
    const std::pair<const char*, const char*> cases[] = {
        {"A", "ns1.types.test"},
        {"AAAA", "types.test"},
        {"NS", "types.test"},
        {"SOA", "types.test"},
        {"TXT", "types.test"},
        {"SPF", "types.test"},
        {"CAA", "types.test"},
        {"TLSA", "_25._tcp.mx.types.test"},
        {"SRV", "_sip._udp.types.test"},
        {"NAPTR", "types.test"},
        {"SSHFP", "types.test"},
        {"CDS", "types.test"},
        {"DNSKEY", "types.test"},
        {"SVCB", "types.test"},
        {"HTTPS", "types.test"},
        {"URI", "types.test"},
        {"OPENPGPKEY", "types.test"},
        {"TYPE65280", "types.test"},
    };
    // kdig's short form is the reference for each type. The tool's output must be the "DNS:" line,
    // that text, and an empty line. The ASSERT stops the loop if kdig gives nothing, so an empty
    // string can never count as a match.
    for (const auto& [type, name] : cases) {
        const std::string expected = Kdig("127.0.0.147", type, name);
        ASSERT_FALSE(expected.empty()) << type << ": kdig gave nothing";
        const TRun run = RunTool({"-t", type, name, "127.0.0.147"});
        EXPECT_EQ(run.Status, 0) << type << run.Err;
        EXPECT_EQ(run.Out, "DNS: 127.0.0.147\n" + expected + "\n") << type;
    }
    // kdig writes LOC in a form of its own; this is dig's.
    EXPECT_EQ(RunTool({"-t", "LOC", "types.test", "127.0.0.147"}).Out,
              "DNS: 127.0.0.147\n42 21 54.000 N 71 6 18.000 W -24.00m 30m 10000m 10m\n\n");
}

TEST_F(ServedTypes, TheTtlIsTheOneKdigSees) {
    // kdig's answer section: owner, TTL, class, type, data.
    std::istringstream answer(Kdig("127.0.0.147", "TXT", "types.test", "+noall +answer"));
    std::string owner;
    unsigned ttl = 0;
    // The first two fields of kdig's answer line are the owner and the TTL. The ASSERT below
    // catches a failed read, which leaves ttl at 0.
    answer >> owner >> ttl;
    ASSERT_GT(ttl, 0u);
    const auto doc =
        nlohmann::json::parse(RunTool({"--json", "-t", "TXT", "types.test", "127.0.0.147"}).Out);
    EXPECT_EQ(doc["servers"][0]["ttl"], ttl);
}

TEST_F(ServedTypes, AMailHostWithAnEightBitByteIsAskedByItsLabels) {
    // --hosts looks up each mail host's address. The expected line shows the label byte printed as
    // the two bytes C3 A9, followed by two spaces and the A record's address.
    const TRun run = RunTool({"--hosts", "types.test", "127.0.0.147"});
    EXPECT_EQ(run.Out, "DNS: 127.0.0.147\ncaf\xC3\xA9.mail.types.test  127.0.0.9\n\n");
    EXPECT_EQ(run.Status, 0) << run.Summary;
}

} // namespace

namespace {

// Runs the program with standard error on a terminal, sends it signal after waitMs, and gives
// its exit status and what the terminal got.
std::pair<int, std::string> InterruptOnATerminal(int signal, int waitMs) {
    // openpty gives a terminal pair. The slave end becomes the child's standard error, and the
    // parent reads what was written there from the master end.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return {-1, "openpty failed"};
    }
    const pid_t child = ::fork();
    // In the child, standard output goes to /dev/null so only standard error reaches the terminal.
    // _exit(127) runs only if execl fails, which keeps the child out of the test framework's code.
    if (child == 0) {
        ::dup2(slave, STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(TARNELO_LOOKUP, TARNELO_LOOKUP, "--timeout", "5000", "example.org", "127.0.0.148",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    // The wait must be long enough for the progress line to appear but well short of the 5000 ms
    // timeout given to the program, so the signal arrives while it is still asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    ::kill(child, signal);
    // waitpid reaps the child before the terminal is drained, so everything it wrote is already in
    // the master's buffer.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string seen;
    char chunk[4096];
    pollfd p{master, POLLIN, 0};
    // Reads until 100 ms pass with no data or read returns 0 or an error, as happens once the
    // slave side has closed.
    while (::poll(&p, 1, 100) > 0) {
        const ssize_t got = ::read(master, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(got));
    }
    ::close(master);
    // A child killed by the signal, rather than exiting on its own, gives -1. The test therefore
    // requires the program to catch the signal and exit with a status of its own.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}

TEST(Signals, TheProgressLineIsClearedAndTheStatusNamesTheSignal) {
    const TFakeNameServer quiet("127.0.0.148", Silent());
    // The expected statuses follow the 128 + signal number convention: SIGINT is 2, giving 130,
    // and SIGTERM is 15, giving 143. The silent server keeps the single query waiting.
    for (const auto& [signal, expected] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        const auto [status, terminal] = InterruptOnATerminal(signal, 1600);
        EXPECT_EQ(status, expected) << terminal;
        ASSERT_NE(terminal.find("asked 1 of 1"), std::string::npos) << "the progress line was up";
        // The last four bytes must be a carriage return followed by ESC [K, which erases to the
        // end of the line. Nothing may be written after the progress line is cleared.
        EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K") << "and is cleared last";
    }
}

} // namespace

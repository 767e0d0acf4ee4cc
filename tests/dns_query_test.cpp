// Query against the tests' own name server on loopback port 53: which datagrams are accepted,
// what a failure leaves behind, and the mail-host order of FindMailServers.

#include "DNSsend.h"
#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "MailServers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

using namespace TestDns;
using TFrom = TScriptedDatagram::TFrom;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock cannot skew the result. The count is
// truncated to whole milliseconds. That truncation, plus scheduling slack, is why the timing
// checks below allow 10 ms under each limit, for example 390 for a 400 ms timeout.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Builds a reply to the given query with one MX answer per pair, in the order given. Each answer's
// owner is a compression pointer to offset 12, where the question name starts right after the
// 12-byte header, so every answer belongs to the queried name. The preference is cut to 16 bits.
std::string MxReply(const std::string& query, const std::vector<std::pair<int, std::string>>& mx) {
    std::vector<std::string> answers;
    for (const auto& [pref, host] : mx) {
        answers.push_back(Record(Pointer(12), 15, MxData(static_cast<uint16_t>(pref), host)));
    }
    return Reply(query, answers);
}

// Copies the datagram and flips the lowest bit of byte 1, the low byte of the 16-bit identifier in
// the first two bytes. The result always carries a different identifier (0x1234 becomes 0x1235)
// and is otherwise the same. The datagram must hold at least two bytes.
std::string OtherId(const std::string& datagram) {
    std::string d = datagram;
    d[1] = static_cast<char>(d[1] ^ 0x01);
    return d;
}

// Only a datagram from the server's own address and port, with the query's identifier and enough
// bytes, may be taken as the answer. The list then shows each MX as "preference,host".
TEST(Query, AcceptsOnlyTheServersOwnReply) {
    // Every kind of decoy first, then the reply; the decoys carry another MX so a wrong
    // acceptance shows in the list.
    TFakeNameServer server("127.0.0.21", [](const std::string& q) {
        const std::string good = MxReply(q, {{10, "mail.example.org"}});
        const std::string bad = MxReply(q, {{1, "forged.example.org"}});
        // Order sent: the forged reply from another port, then from another address, then with a
        // changed identifier, then an empty datagram, then a one-byte datagram. The real reply
        // follows 20 ms later, so every decoy is already waiting when the query reads.
        return std::vector<TScriptedDatagram>{
            {bad, TFrom::OtherPort}, {bad, TFrom::OtherAddress},      {OtherId(bad), TFrom::Server},
            {"", TFrom::Server},     {q.substr(0, 1), TFrom::Server}, {good, TFrom::Server, 20},
        };
    });
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    TStringList list;
    // ASSERT stops the test here, so the list is never compared after a failed query.
    ASSERT_TRUE(dns.Query("example.org", 15, list));
    EXPECT_EQ(list.Items(), std::vector<std::string>{"10,mail.example.org"});
    // The buffer keeps the accepted reply, and its first word, the identifier, must match that of
    // the query the server received.
    EXPECT_EQ(DecodeWord(dns.MessageBuffer(), 0), DecodeWord(server.Queries().at(0), 0));
}

TEST(Query, ASignalDoesNotCutTheWaitShort) {
    TFakeNameServer server("127.0.0.29", Silent());
    // Zero-initialised, so sa_flags lacks SA_RESTART and the mask is empty. The handler does
    // nothing; its only effect is to interrupt the wait.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction old {};
    ::sigaction(SIGALRM, &action, &old); // no SA_RESTART: the wait sees EINTR
    // it_interval stays zero, so the timer fires once, 100 ms in, well inside the 400 ms wait.
    itimerval timer{};
    timer.it_value.tv_usec = 100000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    dns.SetTimeoutMs(400);
    TStringList list;
    const auto start = Clock::now();
    EXPECT_FALSE(dns.Query("example.org", 15, list));
    // Had the EINTR ended the wait, the query would return after about 100 ms. The wait must
    // resume until the full 400 ms have passed.
    EXPECT_GE(MillisecondsSince(start), 390);
    EXPECT_EQ(dns.LastOutcome(), TQueryOutcome::TimedOut);
    ::sigaction(SIGALRM, &old, nullptr);
}

TEST(Query, DecoysNeverExtendTheDeadline) {
    // A decoy every 50 ms for longer than the time limit, and never the reply.
    TFakeNameServer server("127.0.0.22", [](const std::string& q) {
        std::vector<TScriptedDatagram> flood;
        // 30 decoys 50 ms apart keep traffic coming for about 1500 ms, well past the 400 ms limit.
        for (int i = 0; i < 30; ++i) {
            flood.push_back({OtherId(q), TFrom::Server, 50});
        }
        return flood;
    });
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    dns.SetTimeoutMs(400);
    TStringList list;
    const auto start = Clock::now();
    EXPECT_FALSE(dns.Query("example.org", 15, list));
    const long long elapsed = MillisecondsSince(start);
    // The deadline counts from the start of the query. If each decoy restarted it, the query would
    // run until the flood ended, about 1500 ms plus another 400, which the upper bound of 1200
    // rules out.
    EXPECT_GE(elapsed, 390);
    EXPECT_LT(elapsed, 1200);
    // A rejected decoy is not kept in the buffer, so it stays empty when no reply was accepted.
    EXPECT_TRUE(dns.MessageBuffer().empty());
    EXPECT_EQ(dns.LastOutcome(), TQueryOutcome::TimedOut);
}

TEST(Query, FailuresLeaveEmptyListAndKeepResponseCode) {
    // The callback runs once per query received, so round picks the behaviour for the first,
    // second and third query of the one object.
    int round = 0;
    TFakeNameServer server("127.0.0.23", [&round](const std::string& q) {
        ++round;
        std::vector<TScriptedDatagram> out;
        if (round == 1) {
            out.push_back({ReplyWithCounts(q, 1, 0, "", 0x8182)}); // SERVFAIL
        } else if (round == 2) {
            // Keeps the query's identifier so it passes the identifier check. After that come 11
            // zero bytes, one more than the header needs but too few for a question, so the reply
            // is judged too short.
            out.push_back({q.substr(0, 2) + std::string(11, '\0')}); // 13 bytes
        }
        return out; // round 3: silent
    });
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    dns.SetTimeoutMs(300);
    TStringList list;

    // The stale entry shows that a failed query empties the list rather than leaving old items in
    // it.
    list.Add("stale");
    EXPECT_FALSE(dns.Query("example.org", 15, list));
    EXPECT_EQ(dns.ResponseCode(), 2);
    EXPECT_EQ(list.Count(), 0);

    list.Add("stale");
    EXPECT_FALSE(dns.Query("example.org", 15, list));
    EXPECT_EQ(dns.MessageBuffer().size(), 13u);
    EXPECT_EQ(dns.LastOutcome(), TQueryOutcome::TooShort);
    // The 13-byte datagram's header carries RCODE 0, yet the code from round 1 remains, so a
    // too-short reply does not replace it.
    EXPECT_EQ(dns.ResponseCode(), 2);
    EXPECT_EQ(list.Count(), 0);

    EXPECT_FALSE(dns.Query("example.org", 15, list));
    EXPECT_EQ(dns.ResponseCode(), 2) << "a query that got no reply leaves the last RCODE";
    EXPECT_TRUE(dns.MessageBuffer().empty());
}

TEST(Query, ReverseNameAndLargeReplies) {
    TFakeNameServer server("127.0.0.24", [](const std::string& q) {
        std::vector<std::string> answers;
        // Owned by the reverse name and of type MX, with decoys of other owner and type; padded
        // with TXT records so that the datagram is far beyond 512 bytes.
        answers.push_back(Record(Pointer(12), 15, MxData(5, "mx.example.org")));
        // The owner here is the text name, not the reverse name in the question, so this MX must
        // be left out.
        answers.push_back(Record(Name("10.1.2.3"), 15, MxData(1, "wrong-owner")));
        answers.push_back(Record(Pointer(12), 12, Name("ptr.example.org")));
        // Each TXT record is 2 owner bytes, 10 bytes of type, class, TTL and length, and 201 bytes
        // of RDATA: 213 bytes in all. Forty of them make 8520 bytes, which is what the size check
        // below needs.
        for (int i = 0; i < 40; ++i) {
            answers.push_back(
                Record(Pointer(12), 16, std::string(1, '\xC8') + std::string(200, 't')));
        }
        answers.push_back(Record(Pointer(12), 15, MxData(7, "last.example.org")));
        return std::vector<TScriptedDatagram>{{Reply(q, answers, 0x8380)}};
    });
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    TStringList list;
    ASSERT_TRUE(dns.Query("10.1.2.3", 15, list));
    // A dotted-quad query name is sent with its four numbers reversed and in-addr.arpa appended.
    EXPECT_EQ(QuestionName(server.Queries().at(0)), "3.2.1.10.in-addr.arpa");
    EXPECT_EQ(QuestionType(server.Queries().at(0)), 15);
    EXPECT_GT(dns.MessageBuffer().size(), 8000u);
    // Only the two MX records owned by the question name appear: the wrong owner and the record of
    // type 12 are left out.
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"5,mx.example.org", "7,last.example.org"}));
}

TEST(Query, LateReplyToEarlierQueryIsDiscarded) {
    int round = 0;
    TFakeNameServer server("127.0.0.25", [&round](const std::string& q) {
        ++round;
        if (round == 1) {
            return std::vector<TScriptedDatagram>{}; // answered late, below
        }
        return std::vector<TScriptedDatagram>{
            {MxReply(q, {{20, "second.example.org"}}), TFrom::Server, 50}};
    });
    TDNSSend dns;
    dns.SetServerHost(server.Address());
    dns.SetTimeoutMs(200);
    TStringList list;
    // The server sends nothing for the first query, so this query times out after 200 ms.
    EXPECT_FALSE(dns.Query("example.org", 15, list));
    // The first query's reply arrives now and waits in the socket.
    server.SendToLastClient(MxReply(server.Queries().at(0), {{1, "late.example.org"}}));
    dns.SetTimeoutMs(2000);
    ASSERT_TRUE(dns.Query("example.org", 15, list));
    const auto ports = server.QueryPorts();
    ASSERT_EQ(ports.size(), 2u);
    // This shared socket is what brings the late datagram to the second query at all.
    EXPECT_EQ(ports[0], ports[1]) << "one socket serves every query of the object";
    // With equal identifiers the late reply would pass the identifier check, so the test can prove
    // nothing and skips rather than fails.
    if (DecodeWord(server.Queries()[0], 0) == DecodeWord(server.Queries()[1], 0)) {
        GTEST_SKIP() << "both queries drew the same identifier";
    }
    EXPECT_EQ(list.Items(), std::vector<std::string>{"20,second.example.org"});
}

// Each server answers with its own MX, so the list shows which address the query went to after
// SetServerHost changed.
TEST(Query, ServerHostIsResolvedAnewEachTime) {
    TFakeNameServer first("127.0.0.26", AnswerWith([](const std::string& q) {
                              return MxReply(q, {{1, "a"}});
                          }));
    TFakeNameServer second("127.0.0.27", AnswerWith([](const std::string& q) {
                               return MxReply(q, {{2, "b"}});
                           }));
    TDNSSend dns;
    TStringList list;
    dns.SetServerHost(first.Address());
    ASSERT_TRUE(dns.Query("example.org", 15, list));
    EXPECT_EQ(list.Get(0), "1,a");
    dns.SetServerHost(second.Address());
    ASSERT_TRUE(dns.Query("example.org", 15, list));
    EXPECT_EQ(list.Get(0), "2,b");
}

TEST(Query, NothingGoesOutToUnusableDestinations) {
    TFakeNameServer server("127.0.0.28", Silent());
    // The third text is 12 bytes long: the server's address, a NUL, then 'x'. No query may reach
    // the server, so the text is judged as a whole and not cut at the NUL. The .invalid name never
    // resolves.
    for (const std::string& host : std::vector<std::string>{
             "255.255.255.255", "no-such-host.invalid", std::string("127.0.0.28\0x", 12)}) {
        TDNSSend dns;
        dns.SetServerHost(host);
        dns.SetTimeoutMs(200);
        TStringList list;
        list.Add("stale");
        const auto start = Clock::now();
        EXPECT_FALSE(dns.Query("example.org", 15, list)) << host;
        // Even with no destination to send to, the query waits out its full timeout instead of
        // returning at once.
        EXPECT_GE(MillisecondsSince(start), 190) << host;
        EXPECT_EQ(list.Count(), 0);
        EXPECT_TRUE(dns.MessageBuffer().empty());
    }
    // Not one of the three hosts led to a datagram reaching the server.
    EXPECT_TRUE(server.Queries().empty());
    TDNSSend dns;
    dns.SetServerHost("no-such-host.invalid");
    // A zero timeout makes the failed query return quickly. Only the recorded outcome is checked,
    // not the return value.
    dns.SetTimeoutMs(0);
    TStringList list;
    dns.Query("x", 15, list);
    EXPECT_EQ(dns.LastOutcome(), TQueryOutcome::Unresolved);
}

// Each case gives the host and service texts and the expected address (host order), port and
// resolved flag.
TEST(Socket, DestinationFromServerAndServiceTexts) {
    struct TCase {
        std::string Host, Service;
        uint32_t Address; // host order
        uint16_t Port;
        bool Resolved;
    };
    const TCase cases[] = {
        {"127.0.0.9", "domain", 0x7F000009, 53, true},
        {"127.0.0.9", "5353", 0x7F000009, 5353, true},
        {"127.0.0.9", "no-such-service", 0x7F000009, 0, true},
        {"localhost", "domain", 0x7F000001, 53, true},
        {"255.255.255.255", "domain", 0xFFFFFFFF, 53, true},
        {"", "domain", 0xFFFFFFFF, 53, false},
    };
    // One socket serves every case, so each SetDestination overwrites the last.
    TUdpSocket socket;
    for (const auto& c : cases) {
        socket.SetDestination(c.Host, c.Service);
        // The socket keeps address and port in network order, hence ntohl and ntohs.
        EXPECT_EQ(ntohl(socket.DestAddress()), c.Address) << c.Host;
        EXPECT_EQ(ntohs(socket.DestPort()), c.Port) << c.Service;
        EXPECT_EQ(socket.DestinationResolved(), c.Resolved) << c.Host;
        EXPECT_EQ(socket.LastError(), 0);
    }
}

TEST(Query, NewObjectDefaults) {
    TDNSSend dns;
    EXPECT_EQ(dns.TimeoutMs(), 5000);
    EXPECT_EQ(dns.ServerHost(), "localhost");
    EXPECT_EQ(dns.ResponseCode(), 0);
    EXPECT_TRUE(dns.MessageBuffer().empty());
    // The socket is already open once the object is constructed, before any query.
    EXPECT_TRUE(dns.UdpSocket().IsValid());
}

// One scenario: Label names it, Mx is what the server answers, and Hosts is the order
// FindMailServers must return.
struct TOrderCase {
    const char* Label;
    std::vector<std::pair<int, std::string>> Mx;
    std::vector<std::string> Hosts;
};

TEST(FindMailServers, PreferenceOrder) {
    // Hosts are sorted by numeric preference. Equal preferences are then sorted by host text with
    // case ignored, and a host that is a leading part of another comes first. Duplicates, commas
    // and empty hosts pass through unchanged, and each item is the bare host, without its
    // preference.
    const TOrderCase cases[] = {
        {"numeric, not text order",
         {{10, "ten"}, {5, "five"}, {20, "twenty"}},
         {"five", "ten", "twenty"}},
        {"0 first, 65535 last",
         {{65535, "max"}, {0, "zero"}, {100, "mid"}},
         {"zero", "mid", "max"}},
        {"equal preference by host, case ignored",
         {{10, "beta"}, {10, "Alpha"}, {10, "gamma"}},
         {"Alpha", "beta", "gamma"}},
        {"a leading part comes first",
         {{5, "mail.example"}, {5, "mail"}},
         {"mail", "mail.example"}},
        {"duplicates kept", {{10, "same"}, {10, "same"}}, {"same", "same"}},
        {"comma inside a host kept", {{2, "b,c"}, {1, "a"}}, {"a", "b,c"}},
        {"empty host", {{9, ""}, {3, "x"}}, {"x", ""}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string address = "127.0.0." + std::to_string(30 + n++);
        // The callback captures its own copy of the scenario's records.
        const auto mx = c.Mx;
        TFakeNameServer server(
            address, AnswerWith([mx](const std::string& q) {
                std::vector<std::string> answers;
                // The RDATA is built by hand: a 16-bit preference, then the whole host text as one
                // length-prefixed label, then the root byte. An empty host gives the root byte
                // alone. So "b,c", and even the dot in "mail.example", sit inside a single label.
                for (const auto& [pref, host] : mx) {
                    // A host given as one label holding commas, as a hostile server may send it.
                    answers.push_back(
                        Record(Pointer(12), 15,
                               Word(static_cast<uint16_t>(pref)) +
                                   (host.empty() ? std::string(1, '\0')
                                                 : std::string(1, static_cast<char>(host.size())) +
                                                       host + std::string(1, '\0'))));
                }
                return Reply(q, answers);
            }));
        TStringList result;
        // The stale entry shows the result list is replaced, not appended to.
        result.Add("stale");
        ASSERT_TRUE(FindMailServers(address, "example.org", result)) << c.Label;
        EXPECT_EQ(result.Items(), c.Hosts) << c.Label;
    }
}

TEST(FindMailServers, FailuresAndEmptyAnswers) {
    // The reply carries no answer and header flags 0x8183; the test expects the lookup to fail.
    TFakeNameServer nx("127.0.0.40", AnswerWith([](const std::string& q) {
                           return ReplyWithCounts(q, 1, 0, "", 0x8183);
                       }));
    TFakeNameServer cname(
        "127.0.0.41", AnswerWith([](const std::string& q) {
            // The MX is owned by the alias's target, not by the queried name. The lookup succeeds
            // with an empty list, so the alias is not followed.
            return Reply(q, {Record(Pointer(12), 5, Name("target.example.net")),
                             Record(Name("target.example.net"), 15, MxData(10, "mx.example.net"))});
        }));
    TFakeNameServer silent("127.0.0.42", Silent());
    TStringList result;
    result.Add("stale");
    EXPECT_FALSE(FindMailServers(nx.Address(), "example.org", result));
    EXPECT_EQ(result.Count(), 0);
    result.Add("stale");
    EXPECT_TRUE(FindMailServers(cname.Address(), "example.org", result));
    EXPECT_EQ(result.Count(), 0);
    TLookupReport report;
    result.Add("stale");
    // The {300} argument gives a 300 ms limit, as the RoundTripMs check shows. The report records
    // how the query ended and how long it took.
    EXPECT_FALSE(FindMailServers(silent.Address(), "example.org", result, {300}, &report));
    EXPECT_EQ(result.Count(), 0);
    EXPECT_EQ(report.Outcome, TQueryOutcome::TimedOut);
    EXPECT_GE(report.RoundTripMs, 290);
}

} // namespace

// The exchange rules without sockets: which datagram is the reply, for the window's rule and
// the command line's stricter one.

#include "DnsBytes.h"
#include "Exchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <tuple>

using namespace TestDns;

namespace {

// The port is taken in host order and stored with htons, and Length is set to the sockaddr_in6
// size so the endpoint compares and prints as IPv6.
TEndpoint V6(const char* text, uint16_t port) {
    TEndpoint e;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.Address);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
    sin6->sin6_port = htons(port);
    e.Length = sizeof *sin6;
    return e;
}

// A datagram is accepted only when its sender matches the server in family, address and port, and
// its first two bytes equal the query's identifier. Nothing after the identifier is checked, so
// two bytes alone, or the query echoed back, pass. Anything under two bytes is discarded.
TEST(ExchangeRules, TheWindowTakesAddressPortAndIdentifier) {
    const TQueryMessage query = BuildQuery("example.org", 15);
    const TEndpoint server = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53));
    const std::string good = Reply(query.Bytes, {});
    std::string otherId = good;
    // Flipping the lowest bit of the second identifier byte changes the identifier and nothing
    // else.
    otherId[1] = static_cast<char>(otherId[1] ^ 1);
    using V = TVerdict;
    const std::tuple<const char*, std::string, TEndpoint, V> cases[] = {
        {"the reply", good, server, V::Accept},
        {"from another port", good, TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(54)),
         V::Discard},
        {"from another address", good, TEndpoint::IPv4(inet_addr("192.0.2.54"), htons(53)),
         V::Discard},
        {"from IPv6", good, V6("::1", 53), V::Discard},
        {"another identifier", otherId, server, V::Discard},
        {"empty", "", server, V::Discard},
        {"one byte", good.substr(0, 1), server, V::Discard},
        {"the identifier alone", good.substr(0, 2), server, V::Accept},
        {"the query itself", query.Bytes, server, V::Accept},
    };
    for (const auto& [why, datagram, from, verdict] : cases) {
        EXPECT_EQ(JudgeDatagram(query, datagram, from, server), verdict) << why;
    }
    // Equality compares the IPv6 address as well as the port, and Text puts the address in
    // brackets before the port.
    const TEndpoint v6 = V6("2001:db8::53", 5353);
    EXPECT_TRUE(v6 == V6("2001:db8::53", 5353));
    EXPECT_FALSE(v6 == V6("2001:db8::54", 5353));
    EXPECT_EQ(v6.Text(), "[2001:db8::53]:5353");
}

// The default mode's exchange, step by step, without sockets: each event is built against the
// query the machine has out at that moment.
struct TEvent {
    // Datagram comes from the server, FromElsewhere from the same address on port 5353, and Stream
    // is one message on the TCP channel. StreamFailed and Deadline carry no bytes.
    enum TKind { Datagram, FromElsewhere, Stream, StreamFailed, Deadline } Kind;
    // The bytes are built from the query the machine holds at that moment, because a resend
    // replaces the query. It is null for events without bytes.
    std::function<std::string(const std::string& query)> Bytes;
    TAction Expected;
};

// The low four bits of the RCODE go into the header flags.
std::string WithRcode(const std::string& q, int rcode, uint16_t flags = 0x8180) {
    std::string r = ReplyWithCounts(q, 1, 0, "", static_cast<uint16_t>(flags | (rcode & 15)));
    if (rcode > 15) {
        // The OPT record carries the upper eight bits.
        r[11] = 1;
        // The OPT record is root name 00, type 0x0029, class 0x04D0, then a TTL whose first byte
        // is rcode >> 4. For example, 16 gives header RCODE 0 and TTL byte 01, and 4080 gives
        // header 0 and TTL byte FF.
        r += FromHex("00 0029 04D0") + Word(static_cast<uint16_t>((rcode >> 4) << 8)) +
             FromHex("0000 0000");
    }
    return r;
}

// Flags 0x8380 give the same answer with TC set.
std::string Mx(const std::string& q, uint16_t flags = 0x8180) {
    return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.example.org"))}, flags);
}

TEST(ExchangeSteps, EveryWayAnExchangeEnds) {
    using A = TAction;
    using E = TEvent;
    using S = TExchangeStatus;
    // The header-only reply keeps the query's identifier, sets the given RCODE, and leaves all
    // four counts zero, making it 12 bytes.
    const auto header = [](int rcode) {
        return [rcode](const std::string& q) {
            return q.substr(0, 2) + Word(static_cast<uint16_t>(0x8180 | rcode)) +
                   FromHex("0000 0000 0000 0000");
        };
    };
    struct TCase {
        const char* Why;
        std::vector<TEvent> Events;
        S Status;
        int Rcode;
        bool OverTcp;
        bool EdnsDropped;
    };
    // A bad first reply sent over EDNS leads to one resend without EDNS (SendUdp with EdnsDropped
    // set), and the second reply decides. A TC reply starts TCP, and a stream message with the
    // wrong identifier is waited past. SERVFAIL and extended RCODEs end at once, and a deadline
    // ends with TimedOut.
    const TCase cases[] = {
        {"an answer",
         {{E::Datagram, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         false,
         false},
        {"a decoy from elsewhere, then the answer",
         {{E::FromElsewhere, [](auto& q) { return Mx(q); }, A::Wait},
          {E::Datagram, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         false,
         false},
        {"another identifier is not ours",
         {{E::Datagram,
           [](auto& q) { return std::string(1, static_cast<char>(q[0] ^ 1)) + Mx(q).substr(1); },
           A::Wait},
          {E::Deadline, nullptr, A::Done}},
         S::TimedOut,
         0,
         false,
         false},
        {"truncated: over TCP",
         {{E::Datagram, [](auto& q) { return Mx(q, 0x8380); }, A::StartTcp},
          {E::Stream, [](auto& q) { return q.substr(0, 1) + "x"; }, A::Wait},
          {E::Stream, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         true,
         false},
        {"truncated, TCP fails: the part is kept",
         {{E::Datagram, [](auto& q) { return Mx(q, 0x8380); }, A::StartTcp},
          {E::StreamFailed, nullptr, A::Done}},
         S::Truncated,
         0,
         true,
         false},
        {"truncated, TCP runs out of time",
         {{E::Datagram, [](auto& q) { return Mx(q, 0x8380); }, A::StartTcp},
          {E::Deadline, nullptr, A::Done}},
         S::Truncated,
         0,
         true,
         false},
        {"FORMERR: once without EDNS",
         {{E::Datagram, [](auto& q) { return WithRcode(q, 1); }, A::SendUdp},
          {E::Datagram, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         false,
         true},
        {"NOTIMP twice: the second stands",
         {{E::Datagram, [](auto& q) { return WithRcode(q, 4); }, A::SendUdp},
          {E::Datagram, [](auto& q) { return WithRcode(q, 4); }, A::Done}},
         S::ErrorRcode,
         4,
         false,
         true},
        {"BADVERS: once without EDNS",
         {{E::Datagram, [](auto& q) { return WithRcode(q, 16); }, A::SendUdp},
          {E::Datagram, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         false,
         true},
        {"an extended RCODE is an error",
         {{E::Datagram, [](auto& q) { return WithRcode(q, 4080); }, A::Done}},
         S::ErrorRcode,
         4080,
         false,
         false},
        {"garbage: once without EDNS, then malformed",
         {{E::Datagram, [](auto& q) { return q.substr(0, 2) + std::string(20, '\xFF'); },
           A::SendUdp},
          {E::Datagram, [](auto& q) { return q.substr(0, 2) + std::string(20, '\xFF'); }, A::Done}},
         S::Malformed,
         0,
         false,
         true},
        {"a header-only FORMERR",
         {{E::Datagram, header(1), A::SendUdp}, {E::Datagram, header(1), A::Done}},
         S::ErrorRcode,
         1,
         false,
         true},
        {"a header-only SERVFAIL",
         {{E::Datagram, header(2), A::Done}},
         S::ErrorRcode,
         2,
         false,
         false},
        {"a NOERROR header alone is too short",
         {{E::Datagram, header(0), A::SendUdp}, {E::Datagram, header(0), A::Done}},
         S::TooShort,
         0,
         false,
         true},
        {"another question",
         {{E::Datagram,
           [](auto& q) {
               // This is a well-formed reply to a query for example.com, given the current query's
               // identifier, so only the question differs.
               return Reply(BuildQuery("example.com", 15).Bytes, {}).replace(0, 2, q.substr(0, 2));
           },
           A::SendUdp},
          {E::Deadline, nullptr, A::Done}},
         S::TimedOut,
         0,
         false,
         true},
        {"the query itself comes back",
         {{E::Datagram, [](auto& q) { return q; }, A::SendUdp},
          {E::Datagram, [](auto& q) { return q; }, A::Done}},
         S::Malformed,
         0,
         false,
         true},
        {"records cut short",
         {{E::Datagram,
           [](auto& q) {
               const std::string r = Mx(q);
               // Dropping the last three bytes cuts the MX record short while the header still
               // counts it.
               return r.substr(0, r.size() - 3);
           },
           A::SendUdp},
          {E::Datagram, [](auto& q) { return Mx(q); }, A::Done}},
         S::Ok,
         0,
         false,
         true},
        {"silence", {{E::Deadline, nullptr, A::Done}}, S::TimedOut, 0, false, false},
    };
    const TEndpoint server = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53));
    // This endpoint differs from the server only by port.
    const TEndpoint elsewhere = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(5353));
    for (const TCase& c : cases) {
        TExchangeMachine machine({"example.org", 15, true, false, {}});
        // Start must come first; in the datagram channel it asks for a UDP send.
        ASSERT_EQ(machine.Start(), TAction::SendUdp) << c.Why;
        for (const TEvent& e : c.Events) {
            // The query is re-read for each event because a SendUdp step may have replaced it.
            const std::string& q = machine.Query().Bytes;
            // Every event kind in the switch assigns got; the initial Wait only keeps it
            // initialised.
            TAction got = TAction::Wait;
            switch (e.Kind) {
            case E::Datagram:
                got = machine.OnDatagram(e.Bytes(q), server, server);
                break;
            case E::FromElsewhere:
                got = machine.OnDatagram(e.Bytes(q), elsewhere, server);
                break;
            case E::Stream:
                got = machine.OnStreamMessage(e.Bytes(q));
                break;
            case E::StreamFailed:
                got = machine.OnStreamFailed();
                break;
            case E::Deadline:
                got = machine.OnDeadline();
                break;
            }
            EXPECT_EQ(got, e.Expected) << c.Why;
        }
        const TExchangeResult& r = machine.Result();
        EXPECT_EQ(r.Status, c.Status) << c.Why;
        EXPECT_EQ(r.Rcode, c.Rcode) << c.Why;
        EXPECT_EQ(r.OverTcp, c.OverTcp) << c.Why;
        EXPECT_EQ(r.EdnsDropped, c.EdnsDropped) << c.Why;
    }
}

TEST(ExchangeSteps, TheRetryWithoutEdnsIsANewQuery) {
    TExchangeMachine machine({"example.org", 15, true, false, {}});
    machine.Start();
    const TQueryMessage first = machine.Query();
    // Byte 11 is the low byte of ARCOUNT.
    EXPECT_EQ(first.Bytes[11], 1) << "an OPT record";
    ASSERT_EQ(machine.OnDatagram(WithRcode(first.Bytes, 1),
                                 TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53)),
                                 TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53))),
              TAction::SendUdp);
    EXPECT_EQ(machine.Query().Bytes[11], 0) << "no OPT record";
    // The OPT record is 1 name byte + 2 type + 2 class + 4 TTL + 2 RDLENGTH = 11 bytes, which is
    // exactly what the resend loses.
    EXPECT_EQ(machine.Query().Bytes.size() + 11, first.Bytes.size());
}

// DNSSEC's DO and CD bits, and the channels that are streams from the start (TLS, HTTPS).
TEST(ExchangeSteps, SignaturesAndChannelsOfTheirOwn) {
    const TEndpoint server = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53));
    const TQuestion dnssec{"example.org", 15, true, false, {}, true};
    // Bytes 2 and 3 of the query form the 16-bit flags word.
    const auto flags = [](const TExchangeMachine& m) {
        return (static_cast<unsigned char>(m.Query().Bytes[2]) << 8) |
               static_cast<unsigned char>(m.Query().Bytes[3]);
    };
    {
        TExchangeMachine m(dnssec);
        m.Start();
        const std::string& q = m.Query().Bytes;
        // The last six bytes of the OPT record are its TTL, with 0x8000 (the DO bit) in its second
        // half, followed by RDLENGTH 0.
        EXPECT_EQ(ToHex(q.substr(q.size() - 6)), ToHex(FromHex("0000 8000 0000"))) << "DO set";
        EXPECT_EQ(flags(m) & 0x0010, 0) << "CD clear at first";
    }
    {
        TExchangeMachine m({"example.org", 15, true, false, {}});
        m.Start();
        // Without the DNSSEC field, a SERVFAIL ends the exchange with no further query.
        ASSERT_EQ(m.OnDatagram(WithRcode(m.Query().Bytes, 2), server, server), TAction::Done)
            << "no second question without DNSSEC";
    }
    {
        // A stream channel starts over TCP, ignores retry timers, and repeats the question on the
        // same stream after a SERVFAIL.
        TExchangeMachine m(dnssec, TChannelKind::Stream);
        ASSERT_EQ(m.Start(), TAction::StartTcp);
        EXPECT_EQ(m.OnRetry(), TAction::Wait) << "a stream has no datagrams to repeat";
        ASSERT_EQ(m.OnStreamMessage(WithRcode(m.Query().Bytes, 2)), TAction::SendStream)
            << "asked again on the same stream";
        ASSERT_EQ(m.OnStreamFailed(), TAction::Done);
        EXPECT_EQ(m.Result().Status, TExchangeStatus::ErrorRcode)
            << "no later answer: the SERVFAIL stands";
        EXPECT_EQ(m.Result().Rcode, 2);
    }
    {
        TExchangeMachine m(dnssec, TChannelKind::Stream);
        m.Start();
        ASSERT_EQ(m.OnStreamFailed(), TAction::Done);
        // A stream failure before any message yields SocketError with a non-empty reason.
        EXPECT_EQ(m.Result().Status, TExchangeStatus::SocketError);
        EXPECT_FALSE(m.Result().Reason.empty());
    }
    {
        TExchangeMachine m(dnssec, TChannelKind::Stream);
        m.Start();
        // OnChannelFailed records the status and reason it is given, as they are.
        m.OnChannelFailed(TExchangeStatus::Tls, "certificate is not trusted");
        EXPECT_EQ(m.Result().Status, TExchangeStatus::Tls);
        EXPECT_EQ(m.Result().Reason, "certificate is not trusted");
    }
    for (const bool good : {true, false}) {
        TExchangeMachine m(dnssec, TChannelKind::Https);
        ASSERT_EQ(m.Start(), TAction::StartTcp);
        // Over HTTPS the query carries identifier 0, and a body that is not a DNS message ends
        // with Http status.
        EXPECT_EQ(m.Query().Id, 0) << "identifier 0 over HTTPS";
        ASSERT_EQ(m.OnStreamMessage(good ? Mx(m.Query().Bytes) : std::string("<html>")),
                  TAction::Done);
        EXPECT_EQ(m.Result().Status, good ? TExchangeStatus::Ok : TExchangeStatus::Http);
    }
}

// An RRSIG over type by key 1 of example.org, its signature bytes made up: the machine reads
// that signatures came, never checks them.
std::string Rrsig(uint16_t type) {
    // The fields follow RRSIG order: type covered, two bytes 0D 02, original TTL 300, expiration,
    // inception 0, key tag 1, signer name, and 64 filler bytes of signature.
    return Record(Pointer(12), 46,
                  Word(type) + FromHex("0D 02") + Long(300) + Long(0x7FFFFFFF) + Long(0) + Word(1) +
                      Name("example.org") + std::string(64, '\x5A'));
}

// Failed validation takes two SERVFAILs without CD and an answer with CD that carries
// signatures; a SERVFAIL once is asked again as it was, and what comes later decides.
TEST(ExchangeSteps, FailedValidationNeedsTwoServFailsAndSignaturesWithCd) {
    const TEndpoint server = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53));
    using S = TExchangeStatus;
    using F = std::function<std::string(const std::string&)>;
    const F servFail = [](const std::string& q) { return WithRcode(q, 2); };
    const F answer = [](const std::string& q) { return Mx(q); };
    const F signedAnswer = [](const std::string& q) {
        return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.example.org")), Rrsig(15)});
    };
    // NXDOMAIN, its denial signed in the authority section.
    const F signedDenial = [](const std::string& q) {
        // The signature goes in as authority data with RCODE 3 in the flags.
        std::string r = ReplyWithCounts(q, 1, 0, Rrsig(6), 0x8183);
        // Byte 9 is the low byte of NSCOUNT, so the RRSIG is counted in the authority section.
        r[9] = 1;
        return r;
    };
    const F nxDomain = [](const std::string& q) { return WithRcode(q, 3); };
    // A null reply function stands for a deadline; the loop calls OnDeadline for it.
    const F deadline = nullptr;
    struct TCase {
        const char* Why;
        std::vector<F> Replies;
        S Status;
        int Rcode;
        bool Bogus;
    };
    const TCase cases[] = {
        {"once, then the answer", {servFail, answer}, S::Ok, 0, false},
        {"once, then NXDOMAIN", {servFail, nxDomain}, S::ErrorRcode, 3, false},
        {"once, then no reply", {servFail, deadline}, S::ErrorRcode, 2, false},
        {"twice, then a signed answer", {servFail, servFail, signedAnswer}, S::Ok, 0, true},
        {"twice, then a signed denial", {servFail, servFail, signedDenial}, S::ErrorRcode, 3, true},
        {"twice, then an unsigned answer", {servFail, servFail, answer}, S::ErrorRcode, 2, false},
        {"twice, then an unsigned NXDOMAIN",
         {servFail, servFail, nxDomain},
         S::ErrorRcode,
         2,
         false},
        {"three times", {servFail, servFail, servFail}, S::ErrorRcode, 2, false},
        {"twice, then no reply", {servFail, servFail, deadline}, S::ErrorRcode, 2, false},
    };
    for (const TCase& c : cases) {
        // The sixth field set to true is what this test and the next ones call DNSSEC.
        TExchangeMachine m({"example.org", 15, true, false, {}, true});
        m.Start();
        for (size_t k = 0; k < c.Replies.size(); ++k) {
            const std::string& q = m.Query().Bytes;
            // The CD bit is 0x10 of flags byte 3; only the third query, k == 2, may carry it.
            EXPECT_EQ((static_cast<unsigned char>(q[3]) & 0x10) != 0, k == 2)
                << c.Why << ": CD only on the third query";
            const TAction a =
                c.Replies[k] ? m.OnDatagram(c.Replies[k](q), server, server) : m.OnDeadline();
            // Each reply before the last leads to another UDP query, and the last ends the
            // exchange.
            EXPECT_EQ(a, k + 1 < c.Replies.size() ? TAction::SendUdp : TAction::Done) << c.Why;
        }
        const TExchangeResult& r = m.Result();
        EXPECT_EQ(r.Status, c.Status) << c.Why;
        EXPECT_EQ(r.Rcode, c.Rcode) << c.Why;
        // CheckingDisabled is reported only where the CD query's answer carried signatures.
        EXPECT_EQ(r.CheckingDisabled, c.Bogus) << c.Why;
        EXPECT_TRUE(r.Reason.empty()) << c.Why;
    }
}

// MediaTypeOf keeps the text before the first ';' and trims spaces and tabs after it. Leading
// spaces and letter case are kept.
TEST(ExchangeRules, TheMediaTypeOfAContentType) {
    const std::pair<const char*, const char*> cases[] = {
        {"application/dns-message", "application/dns-message"},
        {"Application/DNS-Message; charset=x", "Application/DNS-Message"},
        {"text/html  ;q=1", "text/html"},
        {"text/plain\t; charset=utf-8", "text/plain"},
        {" text/plain", " text/plain"},
        {";", ""},
        {"", ""},
    };
    for (const auto& [contentType, type] : cases) {
        EXPECT_EQ(MediaTypeOf(contentType), type) << contentType;
    }
}

// Only status 200 with media type application/dns-message, matched without regard to case, and a
// body that is not too long counts as a reply. Any other response ends with Http status and one of
// the reasons in the table.
TEST(ExchangeSteps, AnHttpsResponseIsAReplyOnlyWhenItCarriesADnsMessage) {
    const std::tuple<long, const char*, bool, const char*> cases[] = {
        {200, "application/dns-message", false, ""},
        {200, "APPLICATION/dns-message ; x=y", false, ""},
        {200, "application/dns-message", true, "the response is longer than a DNS message can be"},
        {503, "application/dns-message", false, "HTTP status 503"},
        {200, "text/html; charset=utf-8", false,
         "the content type is \"text/html\", not application/dns-message"},
        {200, "", false, "the content type is missing, not application/dns-message"},
    };
    for (const auto& [status, type, tooLong, reason] : cases) {
        TExchangeMachine m({"example.org", 15, true, false, {}}, TChannelKind::Https);
        m.Start();
        const std::string body = Mx(m.Query().Bytes);
        ASSERT_EQ(m.OnHttpsResponse(status, type, tooLong, body), TAction::Done) << type;
        // An empty expected reason stands for success.
        EXPECT_EQ(m.Result().Status, *reason == '\0' ? TExchangeStatus::Ok : TExchangeStatus::Http);
        EXPECT_EQ(m.Result().Reason, reason);
    }
}

TEST(ExchangeRules, QueryWithAndWithoutEdns) {
    const TQueryMessage plain = BuildQuery("example.org", 15);
    // The options {true, 1232} add an OPT record of class 0x04D0 (1232) and set ARCOUNT to 1.
    const TQueryMessage edns = BuildQuery("example.org", 15, {true, 1232});
    const TQueryMessage noRecursion = BuildQuery("example.org", 15, {false, 0});
    EXPECT_EQ(ToHex(plain.Bytes.substr(2)), ToHex(FromHex("0100 0001 0000 0000 0000") +
                                                  Name("example.org") + FromHex("000F 0001")));
    EXPECT_EQ(ToHex(edns.Bytes.substr(2)),
              ToHex(FromHex("0100 0001 0000 0000 0001") + Name("example.org") +
                    FromHex("000F 0001  00 0029 04D0 0000 0000 0000")));
    // The options {false, 0} leave the flags word 0000, so RD is clear.
    EXPECT_EQ(ToHex(noRecursion.Bytes.substr(2, 2)), "00 00");
    // A dotted quad becomes its reversed in-addr.arpa name before the query is built.
    EXPECT_EQ(BuildQuery("10.1.2.3", 15).QueryName, "3.2.1.10.in-addr.arpa");
}

} // namespace

// The exchange rules without sockets: which datagram is the reply, for the window's rule and
// the command line's stricter one.

#include "DnsBytes.h"
#include "Exchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace TestDns;

namespace {

TEndpoint V6(const char* text, uint16_t port) {
    TEndpoint e;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.Address);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
    sin6->sin6_port = htons(port);
    e.Length = sizeof *sin6;
    return e;
}

TEST(ExchangeRules, WhichDatagramIsTheReply) {
    const TQueryMessage query = BuildQuery("example.org", 15);
    const TEndpoint server = TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(53));
    const std::string good = Reply(query.Bytes, {});
    std::string otherId = good;
    otherId[1] = static_cast<char>(otherId[1] ^ 1);
    const std::string otherQuestion =
        Reply(BuildQuery("example.com", 15).Bytes, {}).replace(0, 2, good.substr(0, 2));
    const std::string otherType =
        Reply(BuildQuery("example.org", 16).Bytes, {}).replace(0, 2, good.substr(0, 2));
    const std::string formErrWithoutQuestion =
        good.substr(0, 2) + FromHex("8181 0000 0000 0000 0000");
    using V = TVerdict;
    struct TCase {
        const char* Why;
        std::string Datagram;
        TEndpoint From;
        V Window;
        V Strict;
    };
    const TCase cases[] = {
        {"the reply", good, server, V::Accept, V::Accept},
        {"from another port", good, TEndpoint::IPv4(inet_addr("192.0.2.53"), htons(54)), V::Discard,
         V::Discard},
        {"from another address", good, TEndpoint::IPv4(inet_addr("192.0.2.54"), htons(53)),
         V::Discard, V::Discard},
        {"from IPv6", good, V6("::1", 53), V::Discard, V::Discard},
        {"another identifier", otherId, server, V::Discard, V::Discard},
        {"empty", "", server, V::Discard, V::Discard},
        {"one byte", good.substr(0, 1), server, V::Discard, V::Discard},
        {"the identifier alone", good.substr(0, 2), server, V::Accept, V::Fail},
        {"another question", otherQuestion, server, V::Accept, V::Fail},
        {"another type", otherType, server, V::Accept, V::Fail},
        {"the query itself", query.Bytes, server, V::Accept, V::Fail},
        {"an error without a question", formErrWithoutQuestion, server, V::Accept, V::Accept},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(JudgeDatagram(query, c.Datagram, c.From, server, TStrictness::AddressAndId),
                  c.Window)
            << c.Why;
        EXPECT_EQ(
            JudgeDatagram(query, c.Datagram, c.From, server, TStrictness::AddressIdAndQuestion),
            c.Strict)
            << c.Why;
    }
    EXPECT_EQ(JudgeStreamMessage(query, otherId, TStrictness::AddressIdAndQuestion), V::Discard);
    EXPECT_EQ(JudgeStreamMessage(query, good, TStrictness::AddressIdAndQuestion), V::Accept);
    const TEndpoint v6 = V6("2001:db8::53", 5353);
    EXPECT_TRUE(v6 == V6("2001:db8::53", 5353));
    EXPECT_FALSE(v6 == V6("2001:db8::54", 5353));
    EXPECT_EQ(v6.Text(), "[2001:db8::53]:5353");
}

TEST(ExchangeRules, QueryWithAndWithoutEdns) {
    const TQueryMessage plain = BuildQuery("example.org", 15);
    const TQueryMessage edns = BuildQuery("example.org", 15, {true, 1232});
    const TQueryMessage noRecursion = BuildQuery("example.org", 15, {false, 0});
    EXPECT_EQ(ToHex(plain.Bytes.substr(2)), ToHex(FromHex("0100 0001 0000 0000 0000") +
                                                  Name("example.org") + FromHex("000F 0001")));
    EXPECT_EQ(ToHex(edns.Bytes.substr(2)),
              ToHex(FromHex("0100 0001 0000 0000 0001") + Name("example.org") +
                    FromHex("000F 0001  00 0029 04D0 0000 0000 0000")));
    EXPECT_EQ(ToHex(noRecursion.Bytes.substr(2, 2)), "00 00");
    EXPECT_EQ(BuildQuery("10.1.2.3", 15).QueryName, "3.2.1.10.in-addr.arpa");
}

} // namespace

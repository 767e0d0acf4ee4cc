// End to end against a real name server (dnsmasq), started here and ended by its PID.

#include "DNSsend.h"
#include "MailServers.h"
#include "RealNameServer.h"

#include <gtest/gtest.h>

namespace {

TEST(RealServer, MailHostsInPreferenceOrder) {
    TRealNameServer server("127.0.0.60", {"--mx-host=example.test,mx20.example.test,20",
                                          "--mx-host=example.test,mx5.example.test,5",
                                          "--mx-host=example.test,mx10.example.test,10",
                                          "--txt-record=example.test,v=spf1 -all"});
    TStringList hosts;
    ASSERT_TRUE(FindMailServers(server.Address(), "example.test", hosts));
    EXPECT_EQ(hosts.Items(), (std::vector<std::string>{"mx5.example.test", "mx10.example.test",
                                                       "mx20.example.test"}));

    TDNSSend dns;
    dns.SetServerHost(server.Address());
    TStringList lines;
    ASSERT_TRUE(dns.Query("EXAMPLE.test.", 16, lines));
    EXPECT_EQ(lines.Items(), std::vector<std::string>{"v=spf1 -all"});

    // A name the server does not know: refused or empty, never an answer line.
    const bool ok = dns.Query("unknown.test", 15, lines);
    EXPECT_EQ(lines.Count(), 0);
    if (!ok) {
        EXPECT_NE(dns.ResponseCode(), 0);
    }
}

} // namespace

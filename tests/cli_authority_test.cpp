// The walk to a zone's authoritative servers against hostile referrals: how many addresses one
// name may make it ask, and the one budget of time the whole walk has.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

using namespace TestDns;

namespace {

// Addresses that take queries on port 53 and never answer, and say which of them were asked.
class TSilentServers {
public:
    explicit TSilentServers(const std::vector<std::string>& addresses) : FAddresses(addresses) {
        for (const std::string& a : addresses) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            sin.sin_addr.s_addr = ::inet_addr(a.c_str());
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                throw std::runtime_error("cannot bind " + a + ":53");
            }
            FFds.push_back(fd);
        }
    }
    TSilentServers(const TSilentServers&) = delete;
    TSilentServers& operator=(const TSilentServers&) = delete;
    ~TSilentServers() {
        for (const int fd : FFds) {
            ::close(fd);
        }
    }
    // The addresses that got a query since the last call.
    std::vector<std::string> Asked() {
        std::vector<std::string> asked;
        for (size_t i = 0; i < FFds.size(); ++i) {
            char buffer[512];
            bool any = false;
            while (::recv(FFds[i], buffer, sizeof buffer, 0) > 0) {
                any = true;
            }
            if (any) {
                asked.push_back(FAddresses[i]);
            }
        }
        return asked;
    }

private:
    std::vector<std::string> FAddresses;
    std::vector<int> FFds;
};

std::vector<std::string> Addresses(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

// A referral of zone to servers, each NS name with its glue (A records), in that order.
std::string Referral(const std::string& query, const std::string& zone,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& servers) {
    std::string body;
    size_t glue = 0;
    for (const auto& [name, addresses] : servers) {
        body += Record(Name(zone), 2, Name(name), 1, 3600);
    }
    for (const auto& [name, addresses] : servers) {
        for (const std::string& a : addresses) {
            const uint32_t address = ::inet_addr(a.c_str());
            body += Record(Name(name), 1, std::string(reinterpret_cast<const char*>(&address), 4),
                           1, 3600);
            ++glue;
        }
    }
    std::string r = ReplyWithCounts(query, 1, 0, body, 0x8000);
    r[8] = static_cast<char>(servers.size() >> 8);
    r[9] = static_cast<char>(servers.size() & 0xFF);
    r[10] = static_cast<char>(glue >> 8);
    r[11] = static_cast<char>(glue & 0xFF);
    return r;
}

TEST(WalkBounds, OneNameWithAHundredSilentAddressesCostsOneTimeLimit) {
    const std::vector<std::string> glue = Addresses("127.103.1.", 100);
    TSilentServers silent(glue);
    const TFakeNameServer parent("127.103.0.11", AnswerWith([&](const std::string& q) {
                                     return Referral(q, "flood.test", {{"ns.flood.test", glue}});
                                 }));
    const TRun run =
        RunTool({"--timeout", "200", "--auth-via", "127.103.0.11", "flood.test", "127.103.0.11"});
    EXPECT_EQ(silent.Asked(), std::vector<std::string>(glue.begin(), glue.begin() + 4))
        << "the first 4, in the order given";
    EXPECT_LT(run.Ms, 1500) << "the 4 at once, not 100 time limits in turn";
    EXPECT_NE(run.Summary.find("No authoritative answer: "), std::string::npos) << run.Summary;
    EXPECT_NE(run.Summary.find("Skipped: ns.flood.test: 96 of its 100 addresses; the first 4 "
                               "were asked\n"),
              std::string::npos)
        << run.Summary;
    const auto doc = nlohmann::json::parse(RunTool({"--json", "--timeout", "200", "--auth-via",
                                                    "127.103.0.11", "flood.test", "127.103.0.11"})
                                               .Out);
    EXPECT_EQ(doc["authoritative"]["capped"],
              nlohmann::json::parse(R"([{"server": "ns.flood.test", "addresses": 100,
                                         "asked": 4}])"));
}

TEST(WalkBounds, TheWholeWalkHasSixteenTimeLimits) {
    // Twenty names of one silent address each, from each of three listed servers the walk
    // starts at in turn: sixty time limits in all without the budget.
    std::vector<std::pair<std::string, std::vector<std::string>>> servers;
    for (int i = 1; i <= 20; ++i) {
        servers.push_back(
            {"ns" + std::to_string(i) + ".slow.test", {"127.103.2." + std::to_string(i)}});
    }
    TSilentServers silent(Addresses("127.103.2.", 20));
    const auto refer =
        AnswerWith([&](const std::string& q) { return Referral(q, "slow.test", servers); });
    const TFakeNameServer a("127.103.0.21", refer);
    const TFakeNameServer b("127.103.0.22", refer);
    const TFakeNameServer c("127.103.0.23", refer);
    const TRun run = RunTool({"--timeout", "200", "--auth", "slow.test", "127.103.0.21",
                              "127.103.0.22", "127.103.0.23"});
    EXPECT_GE(run.Ms, 16 * 200);
    EXPECT_LT(run.Ms, 20 * 200) << "the budget, not one via's twenty names, nor sixty";
    EXPECT_NE(run.Summary.find("No authoritative answer: finding the servers of slow.test took "
                               "longer than 16 steps of 200 ms\n"),
              std::string::npos)
        << run.Summary;
    EXPECT_EQ(run.Status, 1);
}

} // namespace

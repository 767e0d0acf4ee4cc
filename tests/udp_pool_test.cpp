// The shared UDP sockets of the event loop, against many loopback servers of the test's own in
// 127.107.0.0/16: replies from elsewhere or with another exchange's identifier are not taken,
// a closed port is refused at once beside a thousand healthy servers, and the source ports
// spread over the pool as its sockets retire.

#include "DnsBytes.h"
#include "EventLoop.h"
#include "FakeNameServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TestDns;

std::string ServerAddress(size_t i) {
    return "127.107." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string MxReply(const std::string& query, const std::string& host) {
    return Reply(query, {Record(Pointer(12), 15, MxData(10, Name(host)))});
}

// count servers at ServerAddress(0 ...) port 53, served by one thread. Each query goes to
// onQuery with the server's number and its sender; by default each is answered with an MX
// record. The source port of every query is counted.
class TManyServers {
public:
    using TOnQuery = std::function<void(TManyServers&, size_t server, const std::string& query,
                                        const sockaddr_in& from)>;

    explicit TManyServers(size_t count, TOnQuery onQuery = {}) : FOnQuery(std::move(onQuery)) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < count; ++i) {
            FFds.push_back(BoundUdp(ServerAddress(i), 53, true));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FFds.back(), &ev);
        }
        FThread = std::thread([this] { Run(); });
    }
    TManyServers(const TManyServers&) = delete;
    TManyServers& operator=(const TManyServers&) = delete;
    ~TManyServers() {
        FStop = true;
        FThread.join();
        for (const int fd : FFds) {
            ::close(fd);
        }
        for (const auto& [server, fd] : FOtherPort) {
            ::close(fd);
        }
        ::close(FEpoll);
    }

    // From server's address and port, or from its address and another port.
    void Send(size_t server, const sockaddr_in& to, const std::string& bytes,
              bool otherPort = false) {
        int fd = FFds[server];
        if (otherPort) {
            auto [at, fresh] = FOtherPort.try_emplace(server, -1);
            if (fresh) {
                at->second = BoundUdp(ServerAddress(server), 5353, true);
            }
            fd = at->second;
        }
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    // The source port of each query, in the order they came.
    std::vector<uint16_t> Ports() const {
        const std::lock_guard lock(FMutex);
        return FPorts;
    }

private:
    void Run() {
        std::vector<epoll_event> events(256);
        char buffer[4096];
        while (!FStop) {
            const int n = ::epoll_wait(FEpoll, events.data(), 256, 20);
            for (int i = 0; i < n; ++i) {
                const size_t server = events[i].data.u64;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ssize_t got = 0;
                while ((got = ::recvfrom(FFds[server], buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length)) > 12) {
                    const std::string query(buffer, static_cast<size_t>(got));
                    {
                        const std::lock_guard lock(FMutex);
                        FPorts.push_back(ntohs(from.sin_port));
                    }
                    if (FOnQuery) {
                        FOnQuery(*this, server, query, from);
                    } else {
                        Send(server, from, MxReply(query, "mx.example"));
                    }
                    length = sizeof from;
                }
            }
        }
    }

    TOnQuery FOnQuery;
    int FEpoll = -1;
    std::vector<int> FFds;
    std::map<size_t, int> FOtherPort;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<uint16_t> FPorts;
    std::thread FThread;
};

TExchangeRequest Ask(const std::string& address, uint16_t port = 53) {
    TExchangeRequest request;
    request.Server = TEndpoint::IPv4(::inet_addr(address.c_str()), htons(port));
    request.Resolved = true;
    request.Ask.Name = "example.org";
    return request;
}

TExchangeRequest AskV6(const std::string& address, uint16_t port) {
    TExchangeRequest request = Ask("127.0.0.1");
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(request.Server.Address);
    sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr);
    request.Server.Length = sizeof sin6;
    return request;
}

std::vector<TExchangeOutcome> RunAll(const std::vector<TExchangeRequest>& requests,
                                     TLoopSettings settings) {
    std::vector<TExchangeOutcome> outcomes(requests.size());
    RunExchanges(requests, settings,
                 [&](size_t i, TExchangeOutcome&& outcome) { outcomes[i] = std::move(outcome); });
    return outcomes;
}

// The MX host an outcome's reply names.
std::string MxHost(const TExchangeOutcome& outcome) {
    for (const char* host : {"forged.example", "mx.example"}) {
        if (outcome.Result.Reply.Message.find(Name(host)) != std::string::npos) {
            return host;
        }
    }
    return "";
}

// Through a pool of one socket every exchange shares it; through the default pool each of these
// few has its own.
class SharedSockets : public testing::TestWithParam<size_t> {};

INSTANTIATE_TEST_SUITE_P(Pool, SharedSockets, testing::Values(1, 1024));

TEST_P(SharedSockets, RepliesFromAnotherPortOrWithAnotherExchangesIdentifierAreDropped) {
    // 0 answers from another port only; 1 sends, from its own address and port, a forged reply
    // with the identifier and question of 2's query to 2's socket and to its own asker; 2
    // answers truly after that; 3 and on answer at once.
    constexpr size_t OtherPort = 0, Echo = 1, Victim = 2;
    std::mutex mutex;
    std::map<size_t, std::pair<std::string, sockaddr_in>> held;
    auto onQuery = [&](TManyServers& s, size_t server, const std::string& query,
                       const sockaddr_in& from) {
        if (server == OtherPort) {
            s.Send(server, from, MxReply(query, "mx.example"), true);
            return;
        }
        if (server != Echo && server != Victim) {
            s.Send(server, from, MxReply(query, "mx.example"));
            return;
        }
        const std::lock_guard lock(mutex);
        held[server] = {query, from};
        if (held.size() < 2) {
            return;
        }
        const auto& [victimQuery, victimFrom] = held[Victim];
        const std::string forged = MxReply(victimQuery, "forged.example");
        s.Send(Echo, victimFrom, forged);
        s.Send(Echo, held[Echo].second, forged);
        s.Send(Victim, victimFrom, MxReply(victimQuery, "mx.example"));
    };
    TManyServers servers(20, onQuery);
    std::vector<TExchangeRequest> requests;
    for (size_t i = 0; i < 20; ++i) {
        requests.push_back(Ask(ServerAddress(i)));
    }
    // A question of its own, so the forgery cannot pass for the echo's reply even where the
    // two identifiers happen to be the same.
    requests[Victim].Ask.Name = "victim.example";
    TLoopSettings settings;
    settings.TimeoutMs = 600;
    settings.UdpSockets = GetParam();
    const auto outcomes = RunAll(requests, settings);
    EXPECT_EQ(outcomes[OtherPort].Result.Status, TExchangeStatus::TimedOut);
    EXPECT_EQ(outcomes[Echo].Result.Status, TExchangeStatus::TimedOut);
    ASSERT_EQ(outcomes[Victim].Result.Status, TExchangeStatus::Ok);
    EXPECT_EQ(MxHost(outcomes[Victim]), "mx.example");
    for (size_t i = 3; i < 20; ++i) {
        EXPECT_EQ(outcomes[i].Result.Status, TExchangeStatus::Ok) << i;
    }
}

TEST(ClosedPort, IsRefusedAtOnceBesideHealthyServers) {
    // Through one shared socket the error must find its own exchange among the others; that
    // socket's buffer holds a few hundred replies, so fewer servers answer there at once.
    const struct {
        size_t Width;
        size_t Healthy;
    } cases[] = {{1024, 1000}, {1, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pool of " + std::to_string(c.Width));
        TManyServers servers(c.Healthy);
        std::vector<TExchangeRequest> requests;
        for (size_t i = 0; i < c.Healthy; ++i) {
            requests.push_back(Ask(ServerAddress(i)));
        }
        // No one listens at either: each host answers with ICMP port unreachable.
        const size_t closedV4 = c.Healthy / 2;
        requests.insert(requests.begin() + static_cast<long>(closedV4), Ask("127.107.200.1"));
        requests.push_back(AskV6("::1", 5471));
        TLoopSettings settings;
        settings.TimeoutMs = 3000;
        settings.UdpSockets = c.Width;
        const auto outcomes = RunAll(requests, settings);
        for (const size_t closed : {closedV4, requests.size() - 1}) {
            EXPECT_EQ(outcomes[closed].Result.Status, TExchangeStatus::Refused) << closed;
            EXPECT_LT(outcomes[closed].RoundTripMs, 100) << closed;
        }
        size_t ok = 0;
        for (const auto& outcome : outcomes) {
            ok += outcome.Result.Status == TExchangeStatus::Ok ? 1 : 0;
        }
        EXPECT_EQ(ok, c.Healthy);
    }
}

TEST(PoolPorts, TenThousandInFlightGoOutFromAtLeast1024Ports) {
    TManyServers servers(10000);
    std::vector<TExchangeRequest> requests;
    for (size_t i = 0; i < 10000; ++i) {
        requests.push_back(Ask(ServerAddress(i)));
    }
    TLoopSettings settings;
    settings.TimeoutMs = 5000;
    const auto outcomes = RunAll(requests, settings);
    size_t ok = 0;
    for (const auto& outcome : outcomes) {
        ok += outcome.Result.Status == TExchangeStatus::Ok ? 1 : 0;
    }
    EXPECT_EQ(ok, 10000u);
    const auto ports = servers.Ports();
    ASSERT_GE(ports.size(), 10000u);
    const std::set<uint16_t> distinct(ports.begin(), ports.begin() + 10000);
    EXPECT_GE(distinct.size(), 1024u);
}

TEST(PoolPorts, ASocketTakesNoMoreThanAThousandQueries) {
    // One socket wide: each thousand queries go out from a port of their own.
    TManyServers servers(3500);
    std::vector<TExchangeRequest> requests;
    for (size_t i = 0; i < 3500; ++i) {
        requests.push_back(Ask(ServerAddress(i)));
    }
    TLoopSettings settings;
    settings.TimeoutMs = 300; // the ports are the point, not the answers
    settings.UdpSockets = 1;
    RunAll(requests, settings);
    std::map<uint16_t, size_t> perPort;
    for (const uint16_t port : servers.Ports()) {
        ++perPort[port];
    }
    EXPECT_EQ(perPort.size(), 4u);
    for (const auto& [port, queries] : perPort) {
        EXPECT_LE(queries, 1000u) << port;
    }
}

TEST(PoolPorts, OneAtATimeEachExchangeHasAPortOfItsOwn) {
    // As a walk asks: a server that learns the port of one query must not learn the next's.
    TManyServers servers(20);
    std::vector<TExchangeRequest> requests;
    for (size_t i = 0; i < 20; ++i) {
        requests.push_back(Ask(ServerAddress(i)));
    }
    TLoopSettings settings;
    settings.MaxInFlight = 1;
    RunAll(requests, settings);
    const auto ports = servers.Ports();
    ASSERT_EQ(ports.size(), 20u);
    // The kernel picks each at random, so two may happen to meet; one shared socket gives one.
    EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(), 15u);
}

TEST(PoolIdentifiers, ExchangesWithOneServerThroughOneSocketNeverShareOne) {
    // Every query is held until all have come, then each is answered: were two in flight with
    // the same identifier through one socket, one reply would end both and the other none.
    constexpr size_t Count = 200;
    std::mutex mutex;
    std::vector<std::pair<std::string, sockaddr_in>> held;
    std::set<std::pair<uint16_t, uint16_t>> portAndId;
    auto onQuery = [&](TManyServers& s, size_t server, const std::string& query,
                       const sockaddr_in& from) {
        const std::lock_guard lock(mutex);
        held.emplace_back(query, from);
        portAndId.insert(
            {ntohs(from.sin_port), static_cast<uint16_t>(static_cast<unsigned char>(query[0]) << 8 |
                                                         static_cast<unsigned char>(query[1]))});
        if (held.size() == Count) {
            for (const auto& [q, to] : held) {
                s.Send(server, to, MxReply(q, "mx.example"));
            }
        }
    };
    TManyServers servers(1, onQuery);
    const std::vector<TExchangeRequest> requests(Count, Ask(ServerAddress(0)));
    TLoopSettings settings;
    settings.TimeoutMs = 3000;
    settings.UdpSockets = 1;
    const auto outcomes = RunAll(requests, settings);
    for (size_t i = 0; i < Count; ++i) {
        EXPECT_EQ(outcomes[i].Result.Status, TExchangeStatus::Ok) << i;
    }
    EXPECT_EQ(portAndId.size(), Count);
}

TEST(PoolRetries, GoOutThroughTheSocketOfTheFirstSend) {
    // Each server lets the first datagram of a query go unanswered and answers the next.
    constexpr size_t Count = 40;
    std::mutex mutex;
    std::map<size_t, std::vector<uint16_t>> ports;
    auto onQuery = [&](TManyServers& s, size_t server, const std::string& query,
                       const sockaddr_in& from) {
        const std::lock_guard lock(mutex);
        ports[server].push_back(ntohs(from.sin_port));
        if (ports[server].size() == 2) {
            s.Send(server, from, MxReply(query, "mx.example"));
        }
    };
    TManyServers servers(Count, onQuery);
    std::vector<TExchangeRequest> requests;
    for (size_t i = 0; i < Count; ++i) {
        requests.push_back(Ask(ServerAddress(i)));
    }
    TLoopSettings settings;
    settings.TimeoutMs = 900;
    settings.Tries = 3;
    const auto outcomes = RunAll(requests, settings);
    for (size_t i = 0; i < Count; ++i) {
        EXPECT_EQ(outcomes[i].Result.Status, TExchangeStatus::Ok) << i;
        const std::lock_guard lock(mutex);
        ASSERT_EQ(ports[i].size(), 2u) << i;
        EXPECT_EQ(ports[i][0], ports[i][1]) << i;
    }
}

} // namespace

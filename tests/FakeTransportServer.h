#pragma once

// The tests' own servers for the command line's transports: UDP on any address family and port
// (with decoys from another port), and TCP with RFC 7766 framing that can also accept and never
// answer, or send a length prefix and stop.

#include "FakeNameServer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TFakeUdpServer {
public:
    TFakeUdpServer(const std::string& address, uint16_t port, TNameServerScript script);
    TFakeUdpServer(const TFakeUdpServer&) = delete;
    TFakeUdpServer& operator=(const TFakeUdpServer&) = delete;
    ~TFakeUdpServer();
    std::vector<std::string> Queries() const;

private:
    void Run();
    TNameServerScript FScript;
    int FFd = -1;
    int FOtherPortFd = -1;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FQueries;
    std::thread FThread;
};

class TFakeTcpServer {
public:
    // Stream sends the script's messages over and over until the client goes or the server ends.
    enum class TBehaviour { Answer, NeverAnswer, PrefixThenStop, Stream };
    // script gives the messages to send back for a query, each framed with its length.
    TFakeTcpServer(const std::string& address, uint16_t port, TBehaviour behaviour,
                   std::function<std::vector<std::string>(const std::string& query)> script = {});
    TFakeTcpServer(const TFakeTcpServer&) = delete;
    TFakeTcpServer& operator=(const TFakeTcpServer&) = delete;
    ~TFakeTcpServer();
    std::vector<std::string> Queries() const;

private:
    void Run();
    TBehaviour FBehaviour;
    std::function<std::vector<std::string>(const std::string&)> FScript;
    int FListenFd = -1;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FQueries;
    std::thread FThread;
};

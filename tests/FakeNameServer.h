#pragma once

// A name server of the tests' own on 127.0.0.N port 53: it reads each query and answers with
// scripted datagrams, optionally sending decoys from another port or another address first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TScriptedDatagram {
    enum class TFrom { Server, OtherPort, OtherAddress };
    std::string Bytes;
    TFrom From = TFrom::Server;
    int DelayMs = 0;
};

// A UDP socket bound to address:port (0: any port), or an exception that says why not.
int BoundUdp(const std::string& address, uint16_t port, bool nonBlocking = false);

using TNameServerScript = std::function<std::vector<TScriptedDatagram>(const std::string& query)>;

class TFakeNameServer {
public:
    // address is 127.0.0.N; the decoy address is 127.0.1.N.
    TFakeNameServer(const std::string& address, TNameServerScript script);
    TFakeNameServer(const TFakeNameServer&) = delete;
    TFakeNameServer& operator=(const TFakeNameServer&) = delete;
    ~TFakeNameServer();

    const std::string& Address() const { return FAddress; }
    std::vector<std::string> Queries() const;
    std::vector<uint16_t> QueryPorts() const;

    // Sends bytes from the server's own address and port to the last client seen.
    void SendToLastClient(const std::string& bytes);

private:
    void Run();

    std::string FAddress;
    TNameServerScript FScript;
    int FServerFd = -1;
    int FOtherPortFd = -1;
    int FOtherAddressFd = -1;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FQueries;
    std::vector<uint16_t> FPorts;
    uint32_t FLastClientAddr = 0;
    uint16_t FLastClientPort = 0;
    std::thread FThread;
};

// Waits up to 20 ms for a query on fd and takes it with its sender; false when none came.
bool ReceiveQuery(int fd, std::string& query, void* from, unsigned& fromLength);

// Sends the script's datagrams to a client, each after its delay, from the socket its From
// names (otherAddressFd may be -1 where there is none).
void PlayScript(const std::vector<TScriptedDatagram>& datagrams, const void* to, unsigned toLength,
                int serverFd, int otherPortFd, int otherAddressFd);

// A reply script that answers every query with the same reply builder.
TNameServerScript AnswerWith(std::function<std::string(const std::string& query)> reply);
// Never answers.
TNameServerScript Silent();

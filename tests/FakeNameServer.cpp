/*
 * Runs a scripted DNS server for tests on its own thread. The constructor binds three UDP sockets:
 * the server's port 53, a second port on the same address, and port 53 on a decoy address. It then
 * starts Run, which takes each query through ReceiveQuery and records it with its sender under
 * FMutex. Run then hands the script's datagrams to PlayScript, which picks the socket each one
 * leaves from. Queries, QueryPorts and SendToLastClient read that shared state from the test's
 * thread.
 */
#include "FakeNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

// Port 0 lets the system pick a free port. SO_REUSEADDR is set before bind, so suites can bind the
// same address again soon after an earlier server.
int BoundUdp(const std::string& address, uint16_t port, bool nonBlocking) {
    const int fd =
        ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = ::inet_addr(address.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) +
                                 " (tests need root for port 53)");
    }
    return fd;
}

namespace {

std::string DecoyAddress(const std::string& address) {
    const size_t last = address.rfind('.');
    return "127.0.1." + address.substr(last + 1);
}

} // namespace

TFakeNameServer::TFakeNameServer(const std::string& address, TNameServerScript script)
    : FAddress(address), FScript(std::move(script)) {
    FServerFd = BoundUdp(address, 53);
    FOtherPortFd = BoundUdp(address, 0);
    FOtherAddressFd = BoundUdp(DecoyAddress(address), 53);
    // The thread starts only after all three sockets exist, since Run uses them at once.
    FThread = std::thread([this] { Run(); });
}

// Run sees FStop within one 20 ms poll, plus any script delays still playing. The sockets are
// closed only after join, so the thread never uses a closed descriptor.
TFakeNameServer::~TFakeNameServer() {
    FStop = true;
    FThread.join();
    ::close(FServerFd);
    ::close(FOtherPortFd);
    ::close(FOtherAddressFd);
}

// Returns a copy taken under the lock, since Run appends from its own thread.
std::vector<std::string> TFakeNameServer::Queries() const {
    const std::lock_guard lock(FMutex);
    return FQueries;
}

std::vector<uint16_t> TFakeNameServer::QueryPorts() const {
    const std::lock_guard lock(FMutex);
    return FPorts;
}

// Copies the client address under the lock and sends outside it. Before any query arrives, the
// address and port are both zero.
void TFakeNameServer::SendToLastClient(const std::string& bytes) {
    sockaddr_in to{};
    {
        const std::lock_guard lock(FMutex);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = FLastClientAddr;
        to.sin_port = FLastClientPort;
    }
    ::sendto(FServerFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void TFakeNameServer::Run() {
    while (!FStop) {
        sockaddr_in from{};
        unsigned fromLen = sizeof from;
        std::string query;
        // A false return is usually a 20 ms timeout, which lets the loop check FStop regularly.
        if (!ReceiveQuery(FServerFd, query, &from, fromLen)) {
            continue;
        }
        {
            const std::lock_guard lock(FMutex);
            FQueries.push_back(query);
            // The port is stored in host order for tests' checks, and in network order for
            // SendToLastClient.
            FPorts.push_back(ntohs(from.sin_port));
            FLastClientAddr = from.sin_addr.s_addr;
            FLastClientPort = from.sin_port;
        }
        // The script and its delays run on this thread, so a slow script holds up the next query.
        PlayScript(FScript(query), &from, fromLen, FServerFd, FOtherPortFd, FOtherAddressFd);
    }
}

// from must hold fromLength bytes; on success, fromLength becomes the sender address's real
// length. The 64 KiB buffer fits any UDP datagram.
bool ReceiveQuery(int fd, std::string& query, void* from, unsigned& fromLength) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) {
        return false;
    }
    std::vector<char> buffer(65536);
    socklen_t length = fromLength;
    const ssize_t got =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, static_cast<sockaddr*>(from), &length);
    if (got < 0) {
        return false;
    }
    fromLength = length;
    query.assign(buffer.data(), static_cast<size_t>(got));
    return true;
}

void PlayScript(const std::vector<TScriptedDatagram>& datagrams, const void* to, unsigned toLength,
                int serverFd, int otherPortFd, int otherAddressFd) {
    // Every datagram goes to the same client and only the sending socket changes, so the client
    // can be tested on whether it checks a reply's source.
    for (const TScriptedDatagram& d : datagrams) {
        if (d.DelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(d.DelayMs));
        }
        int fd = serverFd;
        if (d.From == TScriptedDatagram::TFrom::OtherPort) {
            fd = otherPortFd;
        } else if (d.From == TScriptedDatagram::TFrom::OtherAddress) {
            fd = otherAddressFd;
        }
        ::sendto(fd, d.Bytes.data(), d.Bytes.size(), 0, static_cast<const sockaddr*>(to), toLength);
    }
}

// Gives a script sending one datagram per query, from the server socket, with no delay.
TNameServerScript AnswerWith(std::function<std::string(const std::string& query)> reply) {
    return [reply = std::move(reply)](const std::string& query) {
        return std::vector<TScriptedDatagram>{{reply(query)}};
    };
}

TNameServerScript Silent() {
    return [](const std::string&) { return std::vector<TScriptedDatagram>{}; };
}

/*
 * Provides fake UDP and TCP servers for tests on any numeric address and port. TFakeUdpServer
 * follows the name server's loop through ReceiveQuery and PlayScript, but has no decoy address.
 * TFakeTcpServer serves one connection at a time: it reads one length-prefixed query, records it,
 * then acts by its behaviour. It either answers and closes, holds the connection silent, sends a
 * bare prefix, or floods repeated answers. Both servers stop through an atomic flag checked
 * between 20 ms polls, and each destructor joins the thread before closing the sockets.
 */
#include "FakeTransportServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

// The numeric flags keep getaddrinfo from doing any lookup. The unset family accepts IPv4 and IPv6
// alike, and the first result is copied into storage large enough for either.
sockaddr_storage Numeric(const std::string& address, uint16_t port, socklen_t& length) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
        throw std::runtime_error("not a numeric address: " + address);
    }
    sockaddr_storage storage{};
    std::memcpy(&storage, result->ai_addr, result->ai_addrlen);
    length = result->ai_addrlen;
    ::freeaddrinfo(result);
    return storage;
}

// The socket's family follows the parsed address, so "::1" yields an IPv6 socket.
int Bound(const std::string& address, uint16_t port, int type) {
    socklen_t length = 0;
    const sockaddr_storage where = Numeric(address, port, length);
    const int fd = ::socket(where.ss_family, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        throw std::runtime_error("cannot bind " + address + " port " + std::to_string(port));
    }
    return fd;
}

// True only when poll reports the descriptor ready; a timeout or error gives false.
bool Readable(int fd, int ms) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1;
}

} // namespace

TFakeUdpServer::TFakeUdpServer(const std::string& address, uint16_t port, TNameServerScript script)
    : FScript(std::move(script)) {
    FFd = Bound(address, port, SOCK_DGRAM);
    FOtherPortFd = Bound(address, 0, SOCK_DGRAM);
    FThread = std::thread([this] { Run(); });
}

TFakeUdpServer::~TFakeUdpServer() {
    FStop = true;
    FThread.join();
    ::close(FFd);
    ::close(FOtherPortFd);
}

std::vector<std::string> TFakeUdpServer::Queries() const {
    const std::lock_guard lock(FMutex);
    return FQueries;
}

void TFakeUdpServer::Run() {
    while (!FStop) {
        sockaddr_storage from{};
        unsigned fromLen = sizeof from;
        std::string query;
        if (!ReceiveQuery(FFd, query, &from, fromLen)) {
            continue;
        }
        {
            const std::lock_guard lock(FMutex);
            FQueries.push_back(query);
        }
        // Passes -1 for the decoy address, which this server lacks; the other-port socket still
        // lets scripts reply from a different port.
        PlayScript(FScript(query), &from, fromLen, FFd, FOtherPortFd, -1);
    }
}

TFakeTcpServer::TFakeTcpServer(const std::string& address, uint16_t port, TBehaviour behaviour,
                               std::function<std::vector<std::string>(const std::string&)> script)
    : FBehaviour(behaviour), FScript(std::move(script)) {
    FListenFd = Bound(address, port, SOCK_STREAM);
    ::listen(FListenFd, 16);
    FThread = std::thread([this] { Run(); });
}

TFakeTcpServer::~TFakeTcpServer() {
    FStop = true;
    FThread.join();
    ::close(FListenFd);
}

std::vector<std::string> TFakeTcpServer::Queries() const {
    const std::lock_guard lock(FMutex);
    return FQueries;
}

void TFakeTcpServer::Run() {
    std::vector<int> held; // connections kept open without an answer
    while (!FStop) {
        if (!Readable(FListenFd, 20)) {
            continue;
        }
        const int conn = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        std::string in;
        char chunk[4096];
        // Reads until the two-byte prefix plus that many bytes have arrived, the peer closes, or a
        // second passes with no data. For example, 00 1D followed by 29 bytes makes 31 bytes and
        // ends the read.
        while (!FStop && Readable(conn, 1000)) {
            const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
            if (got <= 0) {
                break;
            }
            in.append(chunk, static_cast<size_t>(got));
            if (in.size() >= 2 && in.size() >= 2u + ((static_cast<unsigned char>(in[0]) << 8) |
                                                     static_cast<unsigned char>(in[1]))) {
                break;
            }
        }
        // The query is what follows the prefix; an empty or prefix-only read gives an empty
        // string.
        const std::string query = in.size() > 2 ? in.substr(2) : std::string();
        {
            const std::lock_guard lock(FMutex);
            FQueries.push_back(query);
        }
        if (FBehaviour == TBehaviour::NeverAnswer) {
            // Held connections stay open until Run ends, so the client sees neither an answer nor
            // a close.
            held.push_back(conn);
            continue;
        }
        if (FBehaviour == TBehaviour::PrefixThenStop) {
            // Sends a prefix announcing 256 bytes and then nothing more, so the client waits for a
            // message that never comes.
            const char prefix[] = {0x01, 0x00};
            ::send(conn, prefix, sizeof prefix, MSG_NOSIGNAL);
            held.push_back(conn);
            continue;
        }
        if (FBehaviour == TBehaviour::Stream) {
            std::string burst;
            // Repeats the script's framed messages until the burst holds at least 64 KiB.
            while (burst.size() < 65536) {
                for (const std::string& message : FScript(query)) {
                    burst += static_cast<char>(message.size() >> 8);
                    burst += static_cast<char>(message.size() & 0xFF);
                    burst += message;
                }
            }
            // Sends without blocking whenever the socket is writable. EAGAIN just waits for the
            // next poll, while any other error, such as the client having gone, ends the stream.
            while (!FStop) {
                pollfd p{conn, POLLOUT, 0};
                if (::poll(&p, 1, 20) <= 0) {
                    continue;
                }
                if (::send(conn, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    break;
                }
            }
            ::close(conn);
            continue;
        }
        // Each message gets its two-byte big-endian length, so a 300-byte message starts with 01
        // 2C. The connection closes after the last message.
        for (const std::string& message : FScript(query)) {
            std::string framed;
            framed += static_cast<char>(message.size() >> 8);
            framed += static_cast<char>(message.size() & 0xFF);
            framed += message;
            ::send(conn, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
    }
    // Connections held without an answer close only once the server stops.
    for (const int fd : held) {
        ::close(fd);
    }
}

#pragma once

#include "Exchange.h"
#include "PeerTable.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

// The UDP sockets the exchanges of one loop share: unconnected, each on a port the kernel chose
// at random, IPv4 and IPv6 apart, with the ICMP errors of their datagrams queued for reading.
// Which exchange a datagram or an error belongs to is found by (socket, server address and
// port, identifier); the pool keeps that mapping and nothing of the exchanges themselves.

class TUdpPool {
public:
    // Below this many sockets per family, a new exchange gets a socket of its own; at this
    // many, it shares one picked at random, so that port and identifier together stay hard to
    // guess (RFC 5452) while the loop holds a bounded number of descriptors. A pool made
    // narrower closes each socket with its last exchange.
    static constexpr size_t DefaultWidth = 1024;
    // A socket takes no new exchange once this many queries were bound to it (a retry is the
    // same query again; a question asked anew without EDNS is a new one).
    static constexpr unsigned QueriesPerSocket = 1000;

    // watch registers a newly opened socket's descriptor under the socket's number.
    TUdpPool(size_t width, std::function<bool(int fd, uint32_t socket)> watch);
    TUdpPool(const TUdpPool&) = delete;
    TUdpPool& operator=(const TUdpPool&) = delete;
    ~TUdpPool();

    // Binds the exchange in slot, asking server with identifier id, to a socket through which
    // no other exchange in flight asks server with that identifier; nothing (errno set) when
    // no socket can be had.
    std::optional<uint32_t> Bind(const TEndpoint& server, uint16_t id, uint32_t slot);
    // Moves a bound exchange to a new identifier, on the same socket while that one has the
    // identifier free for server; the socket it is bound to afterwards, or nothing (errno set).
    std::optional<uint32_t> Rebind(uint32_t socket, const TEndpoint& server, uint16_t oldId,
                                   uint16_t newId, uint32_t slot);
    void Unbind(uint32_t socket, const TEndpoint& server, uint16_t id);

    // The slot of the exchange that asked from with identifier id through socket.
    std::optional<uint32_t> Find(uint32_t socket, const TEndpoint& from, uint16_t id) const;
    // The slots of every exchange asking from through socket.
    std::vector<uint32_t> FindAll(uint32_t socket, const TEndpoint& from) const;

    // The descriptor of a socket still open, or -1.
    int Fd(uint32_t socket) const noexcept;
    // Sockets opened so far, retired ones included.
    size_t Opened() const noexcept { return FOpened; }

private:
    struct TSocket;
    struct TFamily {
        std::vector<uint32_t> Active; // sockets that take new exchanges
    };
    std::optional<uint32_t> Pick(const TEndpoint& server, uint16_t id);
    std::optional<uint32_t> Open(int family);
    void Retire(TFamily& family, size_t at);
    bool Holds(uint32_t socket, const TEndpoint& server, uint16_t id) const;
    TFamily& FamilyOf(int family) noexcept { return family == AF_INET6 ? FV6 : FV4; }

    size_t FWidth;
    std::function<bool(int, uint32_t)> FWatch;
    std::vector<std::unique_ptr<TSocket>> FSockets;
    std::vector<uint32_t> FFree; // numbers of closed sockets, for the next to open
    TFamily FV4;
    TFamily FV6;
    TPeerTable FPeers;
    std::minstd_rand FRandom;
    size_t FOpened = 0;
};

TPeerKey PeerKeyOf(uint32_t socket, const TEndpoint& peer) noexcept;

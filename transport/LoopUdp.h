#pragma once

#include "UdpPool.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class TLoopCore;

// The loop's UDP side: the exchanges' datagrams go out through the shared pool in batches, one
// system call per socket and turn of the loop; what comes in is read in batches as well and
// handed to the exchange it belongs to, and a closed port's ICMP error refuses its exchange.
class TUdpSide {
public:
    // width: the pool's sockets per family (see TUdpPool).
    TUdpSide(TLoopCore& loop, size_t width);
    // Queues the query to go out at the next Flush, binding the exchange to a socket the first
    // time; a retry goes through the same socket.
    void SendUdp(uint32_t slot);
    // Sends what is queued.
    void Flush();
    // The pool's socket is ready.
    void OnReady(uint32_t socket, uint32_t events);
    // The exchange asking server leaves UDP (for TCP, or for good): what comes for it now is
    // dropped.
    void Release(uint32_t slot, const TEndpoint& server);
    size_t SocketsOpened() const noexcept { return FPool.Opened(); }

private:
    struct TBinding {
        uint32_t Socket = 0;
        uint16_t Id = 0;
        bool Bound = false;
    };
    struct TPending {
        uint32_t Slot;
        size_t Index;
    };
    struct TQueue {
        std::vector<TPending> Pending;
        bool Listed = false;  // among the queues to flush
        bool Blocked = false; // the socket's buffer is full: it waits to be writable
    };

    TBinding& BindingOf(uint32_t slot);
    TQueue& QueueOf(uint32_t socket);
    void FlushSocket(uint32_t socket);
    struct TBatch;
    // Fills batch with the queries from pending[at] on that still go through socket.
    void Gather(uint32_t socket, const std::vector<TPending>& pending, size_t& at, TBatch& batch);
    void ReadDatagrams(uint32_t socket);
    void Deliver(uint32_t socket, const sockaddr_storage& from, socklen_t length,
                 std::string_view datagram);
    // Reads the socket's error queue; whether there was anything in it.
    bool ReadErrors(uint32_t socket);
    void Refuse(uint32_t socket, const sockaddr_storage& to, socklen_t length,
                std::string_view payload);

    TLoopCore& FLoop;
    TUdpPool FPool;
    std::vector<TBinding> FBindings; // by slot
    std::vector<TQueue> FQueues;     // by socket
    std::vector<uint32_t> FListed;   // sockets with queries queued
    std::vector<char> FBuffers;      // the batch of datagrams one read takes
};

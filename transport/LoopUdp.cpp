#include "LoopUdp.h"

#include "LoopCore.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Per readiness, at most this many datagrams are taken from one socket, so no peer can hold
// the loop while the others' deadlines pass.
constexpr int DatagramBudget = 16;

} // namespace

void TUdpSide::SendUdp(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    if (x.Socket.Get() < 0) {
        x.Socket.Reset(
            ::socket(x.Server.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
        // A connected socket hears the ICMP error of a closed port: refused at once, not at
        // the deadline. Datagrams from elsewhere were never the reply anyway.
        if (x.Socket.Get() < 0 ||
            ::connect(x.Socket.Get(), x.Server.Sockaddr(), x.Server.Length) != 0 ||
            !FLoop.Watch(x, slot, EPOLLIN, EPOLL_CTL_ADD)) {
            FLoop.FailWithErrno(slot);
            return;
        }
    }
    const std::string& bytes = x.Machine.Query().Bytes;
    ssize_t sent = 0;
    do {
        sent = ::send(x.Socket.Get(), bytes.data(), bytes.size(), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == ECONNREFUSED) {
        FLoop.Act(slot, x.Machine.OnRefused()); // an earlier send's ICMP error
    } else if (sent < 0) {
        FLoop.FailWithErrno(slot);
    }
}

void TUdpSide::ReadDatagrams(uint32_t slot) {
    std::vector<char>& buffer = FLoop.Buffer();
    for (int budget = DatagramBudget; budget > 0; --budget) {
        TExchange& x = FLoop.At(slot);
        TEndpoint from;
        from.Length = sizeof from.Address;
        const ssize_t got = ::recvfrom(x.Socket.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from.Address), &from.Length);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECONNREFUSED) {
                FLoop.Act(slot, x.Machine.OnRefused());
            }
            return; // nothing more to read
        }
        const std::string_view datagram(buffer.data(),
                                        std::min(static_cast<size_t>(got), buffer.size()));
        const TAction action = x.Machine.OnDatagram(datagram, from, x.Server);
        if (action != TAction::Wait) {
            FLoop.Act(slot, action);
            return;
        }
    }
}

#include "LoopUdp.h"

#include "LoopCore.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Datagrams one sendmmsg takes.
constexpr size_t SendBatchSize = 64;
// Datagrams one recvmmsg takes, and the batches read per readiness of one socket, so no peer
// can hold the loop while the others' deadlines pass.
constexpr size_t ReadBatch = 16;
constexpr int ReadRounds = 4;
// Room for any datagram: a reply longer than its buffer would be misread as cut short.
constexpr size_t DatagramRoom = 65536;
// Errors taken from one socket's error queue per turn.
constexpr int ErrorBudget = 64;

TEndpoint EndpointOf(const sockaddr_storage& address, socklen_t length) {
    TEndpoint e;
    e.Address = address;
    e.Length = length;
    return e;
}

uint16_t IdOf(std::string_view message) {
    return static_cast<uint16_t>(static_cast<unsigned char>(message[0]) << 8 |
                                 static_cast<unsigned char>(message[1]));
}

} // namespace

TUdpSide::TUdpSide(TLoopCore& loop, size_t width)
    : FLoop(loop), FPool(width, [this](int fd, uint32_t socket) {
          return FLoop.WatchUdp(fd, socket, EPOLLIN, EPOLL_CTL_ADD);
      }) {}

TUdpSide::TBinding& TUdpSide::BindingOf(uint32_t slot) {
    if (slot >= FBindings.size()) {
        FBindings.resize(slot + 1);
    }
    return FBindings[slot];
}

TUdpSide::TQueue& TUdpSide::QueueOf(uint32_t socket) {
    if (socket >= FQueues.size()) {
        FQueues.resize(socket + 1);
    }
    return FQueues[socket];
}

void TUdpSide::SendUdp(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    TBinding& binding = BindingOf(slot);
    const uint16_t id = x.Machine.Query().Id;
    std::optional<uint32_t> socket;
    if (!binding.Bound) {
        socket = FPool.Bind(x.Server, id, slot);
    } else if (binding.Id != id) {
        // Asked again without EDNS: a new identifier, on the same socket where it is free.
        socket = FPool.Rebind(binding.Socket, x.Server, binding.Id, id, slot);
    } else {
        socket = binding.Socket;
    }
    if (!socket) {
        binding.Bound = false;
        FLoop.FailWithErrno(slot);
        return;
    }
    binding = {*socket, id, true};
    TQueue& queue = QueueOf(*socket);
    queue.Pending.push_back({slot, x.Index});
    if (!queue.Listed && !queue.Blocked) {
        queue.Listed = true;
        FListed.push_back(*socket);
    }
}

void TUdpSide::Release(uint32_t slot, const TEndpoint& server) {
    if (slot >= FBindings.size() || !FBindings[slot].Bound) {
        return;
    }
    TBinding& binding = FBindings[slot];
    binding.Bound = false;
    FPool.Unbind(binding.Socket, server, binding.Id);
    if (FPool.Fd(binding.Socket) < 0) {
        // A retired socket closed with its last exchange; its number may be opened again.
        TQueue& queue = QueueOf(binding.Socket);
        queue.Pending.clear();
        queue.Blocked = false;
    }
}

void TUdpSide::Flush() {
    std::vector<uint32_t> listed;
    listed.swap(FListed);
    for (const uint32_t socket : listed) {
        FQueues[socket].Listed = false;
        if (!FQueues[socket].Blocked) {
            FlushSocket(socket);
        }
    }
}

struct TUdpSide::TBatch {
    std::array<mmsghdr, SendBatchSize> Messages{};
    std::array<iovec, SendBatchSize> Parts{};
    std::array<size_t, SendBatchSize> Positions{}; // in the pending list
    size_t Count = 0;
};

void TUdpSide::Gather(uint32_t socket, const std::vector<TPending>& pending, size_t& at,
                      TBatch& batch) {
    batch.Count = 0;
    for (; at < pending.size() && batch.Count < SendBatchSize; ++at) {
        const TPending& p = pending[at];
        if (!FLoop.Live(p.Slot, p.Index) || !FBindings[p.Slot].Bound ||
            FBindings[p.Slot].Socket != socket) {
            continue; // ended, or moved to another socket, since it was queued
        }
        const TExchange& x = FLoop.At(p.Slot);
        const std::string& bytes = x.Machine.Query().Bytes;
        const size_t k = batch.Count++;
        batch.Parts[k] = {const_cast<char*>(bytes.data()), bytes.size()};
        msghdr& header = batch.Messages[k].msg_hdr;
        header = {};
        header.msg_name = const_cast<sockaddr*>(x.Server.Sockaddr());
        header.msg_namelen = x.Server.Length;
        header.msg_iov = &batch.Parts[k];
        header.msg_iovlen = 1;
        batch.Positions[k] = at;
    }
}

void TUdpSide::FlushSocket(uint32_t socket) {
    std::vector<TPending> pending;
    pending.swap(FQueues[socket].Pending);
    TBatch batch;
    size_t at = 0;
    int errorRounds = 0;
    while (at < pending.size()) {
        const int fd = FPool.Fd(socket);
        Gather(socket, pending, at, batch);
        if (fd < 0 || batch.Count == 0) {
            return; // nothing left to send through it
        }
        const int sent =
            ::sendmmsg(fd, batch.Messages.data(), static_cast<unsigned>(batch.Count), 0);
        if (sent > 0) {
            at = batch.Positions[static_cast<size_t>(sent) - 1] + 1;
            errorRounds = 0;
            continue;
        }
        at = batch.Positions[0];
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The socket's buffer is full: the rest goes when it is writable again.
            TQueue& queue = FQueues[socket];
            queue.Pending.insert(queue.Pending.begin(), pending.begin() + static_cast<long>(at),
                                 pending.end());
            queue.Blocked = true;
            FLoop.WatchUdp(fd, socket, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        // Either this datagram's own error, or one an ICMP error left on the shared socket for
        // another exchange: the error queue tells, and the send is tried once more.
        const int error = errno;
        if (ReadErrors(socket) && ++errorRounds < 4) {
            continue;
        }
        const TPending p = pending[at++];
        errorRounds = 0;
        if (FLoop.Live(p.Slot, p.Index)) {
            errno = error;
            FLoop.FailWithErrno(p.Slot);
        }
    }
}

void TUdpSide::OnReady(uint32_t socket, uint32_t events) {
    if ((events & EPOLLERR) != 0 && FPool.Fd(socket) >= 0) {
        ReadErrors(socket);
    }
    if ((events & EPOLLIN) != 0 && FPool.Fd(socket) >= 0) {
        ReadDatagrams(socket);
    }
    if ((events & EPOLLOUT) != 0 && FPool.Fd(socket) >= 0 && QueueOf(socket).Blocked) {
        FQueues[socket].Blocked = false;
        FLoop.WatchUdp(FPool.Fd(socket), socket, EPOLLIN, EPOLL_CTL_MOD);
        FlushSocket(socket);
    }
}

void TUdpSide::ReadDatagrams(uint32_t socket) {
    if (FBuffers.empty()) {
        FBuffers.resize(ReadBatch * DatagramRoom);
    }
    std::array<mmsghdr, ReadBatch> messages{};
    std::array<iovec, ReadBatch> parts{};
    std::array<sockaddr_storage, ReadBatch> senders{};
    for (int round = 0; round < ReadRounds; ++round) {
        const int fd = FPool.Fd(socket);
        if (fd < 0) {
            return;
        }
        for (size_t i = 0; i < ReadBatch; ++i) {
            parts[i] = {FBuffers.data() + i * DatagramRoom, DatagramRoom};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, messages.data(), ReadBatch, MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An ICMP error pending on the socket comes before its datagrams: read it, and
            // the datagrams after it.
            if (errno != EAGAIN && errno != EWOULDBLOCK && ReadErrors(socket)) {
                continue;
            }
            return;
        }
        for (int i = 0; i < got; ++i) {
            const size_t length = std::min<size_t>(messages[i].msg_len, DatagramRoom);
            Deliver(
                socket, senders[i], messages[i].msg_hdr.msg_namelen,
                std::string_view(FBuffers.data() + static_cast<size_t>(i) * DatagramRoom, length));
        }
        if (static_cast<size_t>(got) < ReadBatch) {
            return;
        }
    }
}

void TUdpSide::Deliver(uint32_t socket, const sockaddr_storage& from, socklen_t length,
                       std::string_view datagram) {
    if (datagram.size() < 2) {
        return;
    }
    // From another address or port, or with an identifier no exchange of this server asked
    // through this socket: not a reply at all.
    const TEndpoint sender = EndpointOf(from, length);
    const auto slot = FPool.Find(socket, sender, IdOf(datagram));
    if (!slot) {
        return;
    }
    TExchange& x = FLoop.At(*slot);
    const TAction action = x.Machine.OnDatagram(datagram, sender, x.Server);
    if (action != TAction::Wait) {
        FLoop.Act(*slot, action);
    }
}

bool TUdpSide::ReadErrors(uint32_t socket) {
    bool any = false;
    for (int budget = ErrorBudget; budget > 0; --budget) {
        const int fd = FPool.Fd(socket);
        if (fd < 0) {
            break;
        }
        sockaddr_storage to{};
        char payload[512];
        alignas(cmsghdr) char control[512];
        iovec part{payload, sizeof payload};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &message, MSG_ERRQUEUE);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        any = true;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            const bool error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!error) {
                continue;
            }
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            // Port unreachable from the server's host: no one listens there.
            const bool icmp = e.ee_origin == SO_EE_ORIGIN_ICMP || e.ee_origin == SO_EE_ORIGIN_ICMP6;
            if (icmp && e.ee_errno == ECONNREFUSED) {
                Refuse(
                    socket, to, message.msg_namelen,
                    std::string_view(payload, std::min(static_cast<size_t>(got), sizeof payload)));
            }
        }
    }
    return any;
}

void TUdpSide::Refuse(uint32_t socket, const sockaddr_storage& to, socklen_t length,
                      std::string_view payload) {
    // The error quotes the datagram it answers: its identifier names the exchange. A host that
    // quotes too little refuses every exchange asking it through this socket.
    const TEndpoint server = EndpointOf(to, length);
    std::vector<uint32_t> slots;
    if (payload.size() >= 2) {
        if (const auto slot = FPool.Find(socket, server, IdOf(payload))) {
            slots.push_back(*slot);
        }
    } else {
        slots = FPool.FindAll(socket, server);
    }
    for (const uint32_t slot : slots) {
        if (slot < FBindings.size() && FBindings[slot].Bound && FBindings[slot].Socket == socket) {
            FLoop.Act(slot, FLoop.At(slot).Machine.OnRefused());
        }
    }
}

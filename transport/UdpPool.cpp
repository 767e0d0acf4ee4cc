#include "UdpPool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

struct TUdpPool::TSocket {
    TSocket(int fd, int family) : Fd(fd), Family(family) {}
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    ~TSocket() { ::close(Fd); }
    int Fd;
    int Family;
    unsigned Queries = 0;
    unsigned Bound = 0; // exchanges in flight through it
    bool Retired = false;
};

TPeerKey PeerKeyOf(uint32_t socket, const TEndpoint& peer) noexcept {
    TPeerKey key;
    key.Socket = socket;
    key.Port = peer.Port();
    key.Family = static_cast<uint8_t>(peer.Family());
    if (peer.Family() == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(peer.Address);
        std::memcpy(key.Address.data(), &sin.sin_addr, sizeof sin.sin_addr);
    } else if (peer.Family() == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(peer.Address);
        std::memcpy(key.Address.data(), &sin6.sin6_addr, sizeof sin6.sin6_addr);
    }
    return key;
}

TUdpPool::TUdpPool(size_t width, std::function<bool(int, uint32_t)> watch)
    : FWidth(std::max<size_t>(width, 1)), FWatch(std::move(watch)),
      FRandom(std::random_device{}()) {}

TUdpPool::~TUdpPool() = default;

std::optional<uint32_t> TUdpPool::Open(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return std::nullopt;
    }
    const int one = 1;
    // Unconnected, the socket hears a closed port's ICMP error only through its error queue.
    const bool ready = family == AF_INET6
                           ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                                 ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one) == 0
                           : ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0;
    if (family == AF_INET) {
        // A query is far below any path's MTU. Sent with DF it needs no fragment identifier,
        // which the kernel otherwise draws from a keyed hash for every datagram of an
        // unconnected socket; a kernel without the option just keeps drawing.
        const int probe = IP_PMTUDISC_PROBE;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    }
    uint32_t number = 0;
    if (!FFree.empty()) {
        number = FFree.back();
        FFree.pop_back();
    } else {
        number = static_cast<uint32_t>(FSockets.size());
        FSockets.emplace_back();
    }
    FSockets[number] = std::make_unique<TSocket>(fd, family);
    // The kernel picks a random ephemeral port at the first send; binding to port 0 now makes
    // the port the socket's for its whole life.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!ready || ::bind(fd, reinterpret_cast<sockaddr*>(&any), length) != 0 ||
        !FWatch(fd, number)) {
        const int error = errno;
        FSockets[number].reset();
        FFree.push_back(number);
        errno = error;
        return std::nullopt;
    }
    FamilyOf(family).Active.push_back(number);
    ++FOpened;
    return number;
}

void TUdpPool::Retire(TFamily& family, size_t at) {
    const uint32_t number = family.Active[at];
    family.Active[at] = family.Active.back();
    family.Active.pop_back();
    TSocket& socket = *FSockets[number];
    socket.Retired = true;
    if (socket.Bound == 0) {
        FSockets[number].reset();
        FFree.push_back(number);
    }
}

std::optional<uint32_t> TUdpPool::Pick(const TEndpoint& server, uint16_t id) {
    TFamily& family = FamilyOf(server.Family());
    if (family.Active.size() < FWidth) {
        if (const auto opened = Open(server.Family())) {
            return opened;
        }
        if (family.Active.empty()) {
            return std::nullopt;
        }
    }
    // A few random picks find a socket with the identifier free for this server: collisions
    // need the same server twice among the exchanges of one socket.
    for (int attempt = 0; attempt < 8 && !family.Active.empty(); ++attempt) {
        const size_t at = FRandom() % family.Active.size();
        const uint32_t number = family.Active[at];
        if (FSockets[number]->Queries >= QueriesPerSocket) {
            Retire(family, at);
            if (const auto opened = Open(server.Family())) {
                return opened;
            }
            continue;
        }
        if (!Holds(number, server, id)) {
            return number;
        }
    }
    return Open(server.Family());
}

std::optional<uint32_t> TUdpPool::Bind(const TEndpoint& server, uint16_t id, uint32_t slot) {
    const auto number = Pick(server, id);
    if (number) {
        ++FSockets[*number]->Bound;
        ++FSockets[*number]->Queries;
        FPeers.Insert(PeerKeyOf(*number, server), id, slot);
    }
    return number;
}

std::optional<uint32_t> TUdpPool::Rebind(uint32_t socket, const TEndpoint& server, uint16_t oldId,
                                         uint16_t newId, uint32_t slot) {
    if (oldId == newId) {
        return socket;
    }
    if (!Holds(socket, server, newId)) {
        FPeers.Rename(PeerKeyOf(socket, server), oldId, newId);
        ++FSockets[socket]->Queries;
        return socket;
    }
    const auto moved = Bind(server, newId, slot);
    const int error = errno;
    Unbind(socket, server, oldId);
    errno = error;
    return moved;
}

void TUdpPool::Unbind(uint32_t socket, const TEndpoint& server, uint16_t id) {
    FPeers.Erase(PeerKeyOf(socket, server), id);
    TSocket& s = *FSockets[socket];
    if (--s.Bound > 0) {
        return;
    }
    // A narrower pool serves a loop that never has many exchanges in flight: each exchange
    // gets a fresh socket, and so a fresh port, as if there were none to share.
    if (!s.Retired && FWidth < DefaultWidth) {
        std::vector<uint32_t>& active = FamilyOf(s.Family).Active;
        active.erase(std::find(active.begin(), active.end(), socket));
        s.Retired = true;
    }
    if (s.Retired) {
        FSockets[socket].reset();
        FFree.push_back(socket);
    }
}

bool TUdpPool::Holds(uint32_t socket, const TEndpoint& server, uint16_t id) const {
    return Find(socket, server, id).has_value();
}

std::optional<uint32_t> TUdpPool::Find(uint32_t socket, const TEndpoint& from, uint16_t id) const {
    return FPeers.Find(PeerKeyOf(socket, from), id);
}

std::vector<uint32_t> TUdpPool::FindAll(uint32_t socket, const TEndpoint& from) const {
    return FPeers.FindAll(PeerKeyOf(socket, from));
}

int TUdpPool::Fd(uint32_t socket) const noexcept {
    return socket < FSockets.size() && FSockets[socket] ? FSockets[socket]->Fd : -1;
}

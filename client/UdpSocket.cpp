/*
 * Wraps one IPv4 UDP socket: the constructor opens it, SetDestination turns host and service into
 * a network-order address and port, SendDatagram sends to them, and ReceiveDatagram polls for and
 * reads one whole datagram. Every call records its outcome in FLastError instead of throwing;
 * callers combine it with IsValid, DestinationResolved and DestPort to tell why an exchange
 * failed.
 */
#include "UdpSocket.h"

#include "DnsProtocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

namespace {

// Callers set errno to 0 before the call, so a failure that left errno unset still yields a
// non-zero code.
int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// Port of a service for one protocol, in network order; 0 when the database has none.
// getservbyname is not reentrant, and lookups may run on several threads at once.
uint16_t LookupServicePort(const std::string& service) {
    // The UDP protocol name comes from the protocol database and is then passed to
    // getservbyname_r.
    std::array<char, 1024> protoBuf{};
    protoent proto{};
    protoent* protoResult = nullptr;
    if (getprotobynumber_r(IPPROTO_UDP, &proto, protoBuf.data(), protoBuf.size(), &protoResult) !=
            0 ||
        protoResult == nullptr) {
        return 0;
    }
    std::array<char, 4096> servBuf{};
    servent serv{};
    servent* servResult = nullptr;
    if (getservbyname_r(service.c_str(), protoResult->p_name, &serv, servBuf.data(), servBuf.size(),
                        &servResult) != 0 ||
        servResult == nullptr) {
        return 0;
    }
    // s_port is already in network order, so it is returned unconverted.
    return static_cast<uint16_t>(servResult->s_port);
}

// Only text that is wholly a decimal number counts: "53" gives htons(53), while "53x" and "" give
// 0.
uint16_t ServiceAsNumber(const std::string& service) {
    long value = 0;
    const char* first = service.data();
    const char* last = first + service.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) {
        value = 0;
    }
    return htons(static_cast<uint16_t>(value));
}

} // namespace

TUdpSocket::TUdpSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    errno = 0;
    FHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    FLastError = FHandle < 0 ? ErrnoOr(EINVAL) : 0;
}

TUdpSocket::~TUdpSocket() {
    if (FHandle >= 0) {
        ::shutdown(FHandle, SHUT_RDWR);
        ::close(FHandle);
    }
}

void TUdpSocket::SetDestination(const std::string& host, const std::string& service) {
    uint16_t port = 0;
    // An embedded zero byte skips the database, since c_str would cut the name short;
    // ServiceAsNumber then stops at that byte and gives 0.
    if (service.find('\0') == std::string::npos) {
        port = LookupServicePort(service);
    }
    if (port == 0) {
        port = ServiceAsNumber(service);
    }
    FDestPort = port;

    // Each call starts unresolved at the all-ones address, so a failed resolution never keeps the
    // previous destination.
    FDestAddress = INADDR_NONE;
    FDestResolved = false;
    // A name with a zero byte inside would be cut short by the C calls: refuse it whole.
    if (host.find('\0') != std::string::npos) {
        FLastError = 0;
        return;
    }
    // This address equals INADDR_NONE, which inet_addr also returns on error, so it is matched as
    // text before that check.
    if (host == "255.255.255.255") {
        FDestResolved = true;
    } else {
        const in_addr_t numeric = ::inet_addr(host.c_str());
        if (numeric != INADDR_NONE) {
            FDestAddress = numeric;
            FDestResolved = true;
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* result = nullptr;
            // Only the first IPv4 result is taken.
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
                for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
                    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
                        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                        FDestAddress = sin->sin_addr.s_addr;
                        FDestResolved = true;
                        break;
                    }
                }
            }
            if (result != nullptr) {
                ::freeaddrinfo(result);
            }
        }
    }
    // Reset whether or not the host resolved; DestinationResolved carries that result.
    FLastError = 0;
}

void TUdpSocket::SendDatagram(const std::string& data) {
    if (FHandle < 0) {
        FLastError = EBADF;
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = FDestAddress;
    to.sin_port = FDestPort;
    ssize_t sent = 0;
    // Retried only when a signal interrupts the send.
    do {
        errno = 0;
        sent = ::sendto(FHandle, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    FLastError = sent < 0 ? ErrnoOr(EIO) : 0;
}

bool TUdpSocket::ReceiveDatagram(int timeoutMs, std::string& data, uint32_t& fromAddress,
                                 uint16_t& fromPort) {
    data.clear();
    if (FHandle < 0) {
        FLastError = DnsProtocol::ErrorTimedOut;
        return false;
    }
    pollfd pfd{FHandle, POLLIN, 0};
    // A signal does not end the wait: it goes on for the time that is left.
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll restarted after EINTR waits only the rest: 500 ms
    // asked and a signal at 300 ms gives a second poll of 200 ms. A negative timeout polls with
    // -1.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int ready = 0;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        ready = ::poll(&pfd, 1, wait);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ready <= 0) {
        // A wait that fails is reported like a time-out.
        FLastError = DnsProtocol::ErrorTimedOut;
        return false;
    }
    int pending = 0;
    // FIONREAD sizes the buffer to the pending datagram so it is read whole; a zero-byte datagram
    // succeeds with empty data.
    if (::ioctl(FHandle, FIONREAD, &pending) != 0 || pending < 0) {
        FLastError = DnsProtocol::ErrorConnReset;
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(pending));
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    errno = 0;
    // MSG_TRUNC reports the datagram's true size, so a count that fell short is seen.
    const ssize_t got = ::recvfrom(FHandle, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
        FLastError =
            (errno == EAGAIN || errno == EWOULDBLOCK) ? DnsProtocol::ErrorConnReset : ErrnoOr(EIO);
        return false;
    }
    // A datagram larger than the buffer is refused rather than returned cut short.
    if (static_cast<size_t>(got) > buffer.size()) {
        FLastError = EMSGSIZE;
        return false;
    }
    data.assign(buffer.data(), static_cast<size_t>(got));
    fromAddress = from.sin_addr.s_addr;
    fromPort = from.sin_port;
    FLastError = 0;
    return true;
}

// Before the first send the socket is unbound, so getsockname reports port 0.
uint16_t TUdpSocket::LocalPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

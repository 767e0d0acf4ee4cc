#pragma once

#include "Message.h"

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// The rules of one exchange, without any I/O: which datagram is the reply. The window's
// blocking TDNSSend::Query and the command line's event loop both judge by these.

// An IPv4 or IPv6 address with its port.
struct TEndpoint {
    sockaddr_storage Address{};
    socklen_t Length = 0;

    // addressNet and portNet in network byte order.
    static TEndpoint IPv4(uint32_t addressNet, uint16_t portNet);
    int Family() const noexcept { return Address.ss_family; }
    uint16_t Port() const noexcept; // host order
    const sockaddr* Sockaddr() const noexcept {
        return reinterpret_cast<const sockaddr*>(&Address);
    }
    // "192.0.2.1:53", "[2001:db8::1]:53".
    std::string Text() const;
};

// Same family, address and port.
bool operator==(const TEndpoint& a, const TEndpoint& b) noexcept;

enum class TVerdict {
    Accept,  // the reply
    Discard, // not the reply: wait on within the same deadline
    Fail,    // the server's answer to this query, but unusable: the exchange ends with it
};

enum class TStrictness {
    // The sender's address and port and the identifier, nothing more.
    AddressAndId,
    // Also the question asked: a reply must echo it, unless it is an error reply without any;
    // one that does not is the server's unusable answer (Fail).
    AddressIdAndQuestion,
};

// Judges a datagram from from while waiting for the reply to query sent to server.
TVerdict JudgeDatagram(const TQueryMessage& query, std::string_view datagram, const TEndpoint& from,
                       const TEndpoint& server, TStrictness strictness);

// Judges a message read from the exchange's own stream connection to the server.
TVerdict JudgeStreamMessage(const TQueryMessage& query, std::string_view message,
                            TStrictness strictness);

#include "Exchange.h"

#include "DnsProtocol.h"
#include "RecordText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace DnsProtocol;

TEndpoint TEndpoint::IPv4(uint32_t addressNet, uint16_t portNet) {
    TEndpoint e;
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.Address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addressNet;
    sin->sin_port = portNet;
    e.Length = sizeof(sockaddr_in);
    return e;
}

uint16_t TEndpoint::Port() const noexcept {
    if (Family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&Address)->sin_port);
    }
    if (Family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_port);
    }
    return 0;
}

std::string TEndpoint::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Address)->sin_addr, text,
                  sizeof text);
        return std::string(text) + ":" + std::to_string(Port());
    }
    if (Family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_addr, text,
                  sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(Port());
    }
    return "?";
}

bool operator==(const TEndpoint& a, const TEndpoint& b) noexcept {
    if (a.Family() != b.Family() || a.Port() != b.Port()) {
        return false;
    }
    if (a.Family() == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&a.Address)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b.Address)->sin_addr.s_addr;
    }
    if (a.Family() == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6*>(&a.Address)->sin6_addr;
        const auto& y = reinterpret_cast<const sockaddr_in6*>(&b.Address)->sin6_addr;
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return false;
}

namespace {

bool HasQueryId(const TQueryMessage& query, std::string_view message) {
    return message.size() >= 2 && DecodeWord(message, OffsetId) == query.Id;
}

// From the server with the query's identifier, it is a reply to this query; it is usable only
// when it answers what was asked (or is an error reply that carries no question).
TVerdict JudgeQuestion(const TQueryMessage& query, std::string_view message) {
    if (message.size() < HeaderSize) {
        return TVerdict::Fail;
    }
    const TWireReader reader(message);
    const unsigned qdcount = reader.Word(OffsetQdCount);
    const int rcode = reader.Word(OffsetFlags) & RcodeMask;
    if (qdcount == 0 && rcode != 0) {
        return TVerdict::Accept;
    }
    if (qdcount != 1 || (reader.Word(OffsetFlags) & FlagsResponse) == 0) {
        return TVerdict::Fail;
    }
    size_t position = HeaderSize;
    std::string name;
    DecodeNameInto(reader, position, name);
    const bool same = OwnerMatches(name, query.QueryName) && reader.Word(position) == query.Type &&
                      reader.Word(position + 2) == ClassIn && position + 4 <= message.size();
    return same ? TVerdict::Accept : TVerdict::Fail;
}

} // namespace

TVerdict JudgeDatagram(const TQueryMessage& query, std::string_view datagram, const TEndpoint& from,
                       const TEndpoint& server, TStrictness strictness) {
    if (!(from == server) || !HasQueryId(query, datagram)) {
        return TVerdict::Discard;
    }
    return JudgeStreamMessage(query, datagram, strictness);
}

TVerdict JudgeStreamMessage(const TQueryMessage& query, std::string_view message,
                            TStrictness strictness) {
    if (!HasQueryId(query, message)) {
        return TVerdict::Discard;
    }
    if (strictness == TStrictness::AddressAndId) {
        return TVerdict::Accept;
    }
    return JudgeQuestion(query, message);
}

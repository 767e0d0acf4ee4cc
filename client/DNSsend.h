#pragma once

#include "Message.h"
#include "StringLists.h"
#include "UdpSocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Why the last Query ended as it did; finer than its Boolean result.
enum class TQueryOutcome {
    NotAsked,
    Ok,
    NoSocket,
    Unresolved,
    NoPort,
    TimedOut,
    SocketError,
    TooShort,
    ErrorRcode,
    Truncated,
};

// Asks one DNS server one question over UDP. Never throws for a network condition.
class TDNSSend {
public:
    TDNSSend();
    TDNSSend(const TDNSSend&) = delete;
    TDNSSend& operator=(const TDNSSend&) = delete;
    ~TDNSSend();

    int TimeoutMs() const noexcept { return FTimeoutMs; }
    void SetTimeoutMs(int value) noexcept { FTimeoutMs = value; }
    const std::string& ServerHost() const noexcept { return FServerHost; }
    void SetServerHost(const std::string& value) { FServerHost = value; }
    int ResponseCode() const noexcept { return FResponseCode; }

    // Clears list, then appends the text of every answer record owned by the query name with the
    // asked type, in reply order. True when a reply of at least 14 bytes with RCODE 0 came.
    bool Query(const std::string& name, uint16_t type, TStrings& list);

    // Takes reply as the accepted datagram and runs the checks and decoding that follow its
    // arrival. queryName is the name as it went into the question.
    bool DecodeReply(const std::string& reply, const std::string& queryName, uint16_t type,
                     TStrings& list);

    static std::string QueryNameFor(const std::string& name) { return ::QueryNameFor(name); }

    std::string EncodeName(std::string_view name) const { return EncodeDomainName(name); }
    std::string BuildHeader() const;
    std::string BuildQuestion(std::string_view name, uint16_t type) const;
    // Read MessageBuffer from position, which they advance past what they read.
    std::string DecodeName(size_t& position) const;
    std::string DecodeRecord(size_t& position, std::string_view queryName,
                             uint16_t queryType) const;

    const std::string& MessageBuffer() const noexcept { return FMessageBuffer; }
    TQueryOutcome LastOutcome() const noexcept { return FLastOutcome; }
    TUdpSocket& UdpSocket() noexcept { return *FUdpSocket; }

private:
    int FTimeoutMs = 0;
    std::string FServerHost;
    int FResponseCode = 0;
    std::string FMessageBuffer;
    std::unique_ptr<TUdpSocket> FUdpSocket;
    TQueryOutcome FLastOutcome = TQueryOutcome::NotAsked;
};

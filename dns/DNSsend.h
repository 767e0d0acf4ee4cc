#pragma once

#include "StringLists.h"
#include "UdpSocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

std::string EncodeWord(uint16_t value);
// 0 unless both bytes offset and offset + 1 lie inside the message.
uint16_t DecodeWord(std::string_view message, size_t offset) noexcept;
// Only digits and exactly three dots; nothing more is checked.
bool IsDottedQuad(std::string_view text);
std::string ReverseDottedName(std::string_view text);

// Why the last Query ended as it did; finer than its Boolean result.
enum class TQueryOutcome {
    NotAsked,
    Ok,
    NoSocket,
    Unresolved,
    TimedOut,
    SocketError,
    TooShort,
    ErrorRcode,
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

    // The name asked for: the reverse name for a dotted quad, otherwise the name itself.
    static std::string QueryNameFor(const std::string& name);

    std::string EncodeName(std::string_view name) const;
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

// Puts MX answer lines ("preference,host") in preference order, then host order without regard
// to case: each preference is padded to five digits in place first.
void SortMailLines(TStringList& lines);

struct TLookupSettings {
    int TimeoutMs = 5000;
};

struct TLookupReport {
    TQueryOutcome Outcome = TQueryOutcome::NotAsked;
    int ResponseCode = 0;
    double RoundTripMs = 0;
    // For mail hosts: the padded, sorted answer lines the hosts were cut from.
    std::vector<std::string> SortedLines;
};

// One query of any type to server with a fresh client: the matching records' texts in reply
// order, and how the query went.
bool LookupRecords(const std::string& server, const std::string& name, uint16_t type,
                   TStrings& lines, const TLookupSettings& settings = {},
                   TLookupReport* report = nullptr);

// The mail hosts of domain as server sees them, lowest preference first. result is emptied first;
// false when no usable reply came.
bool FindMailServers(const std::string& server, const std::string& domain, TStrings& result,
                     const TLookupSettings& settings = {}, TLookupReport* report = nullptr);

/*
 * Sends one DNS question over UDP to the configured server and turns the accepted reply into
 * record texts. Query builds the header and question into FMessageBuffer, sends it through the
 * owned socket, then reads datagrams until JudgeDatagram accepts one or the deadline passes;
 * DecodeReply then keeps that reply in FMessageBuffer and hands it to the shared decoder.
 * FMessageBuffer is shared state: DecodeName and DecodeRecord read whatever it holds, so they need
 * a prior Query or DecodeReply. FLastOutcome and FResponseCode tell callers why the last call
 * ended.
 */
#include "DNSsend.h"

#include "DnsProtocol.h"
#include "Exchange.h"
#include "RecordText.h"
#include "Reply.h"

#include <chrono>

using namespace DnsProtocol;

// The socket is made first, then the defaults are set; a socket that cannot be made leaves
// an object whose every Query fails at once.
TDNSSend::TDNSSend() {
    FUdpSocket = std::make_unique<TUdpSocket>();
    FTimeoutMs = DefaultTimeoutMs;
    FServerHost = "localhost";
}

TDNSSend::~TDNSSend() = default;

std::string TDNSSend::BuildHeader() const {
    return BuildQueryHeader(RandomQueryId(), FlagsRecursionDesired);
}

std::string TDNSSend::BuildQuestion(std::string_view name, uint16_t type) const {
    return BuildQuestionEntry(name, type);
}

std::string TDNSSend::DecodeName(size_t& position) const {
    std::string text;
    ReadWireName(TWireReader(FMessageBuffer), position, text, TDecodeRules::Window);
    return text;
}

std::string TDNSSend::DecodeRecord(size_t& position, std::string_view queryName,
                                   uint16_t queryType) const {
    const TWireReader reader(FMessageBuffer);
    TRecordView record;
    ReadRecord(reader, position, record, TDecodeRules::Window);
    return WindowRecordText(reader, record, queryName, queryType);
}

bool TDNSSend::DecodeReply(const std::string& reply, const std::string& queryName, uint16_t type,
                           TStrings& list) {
    // The reply stays in FMessageBuffer even when a check fails, so DecodeName and DecodeRecord
    // can still read it.
    FMessageBuffer = reply;
    switch (::DecodeReply(FMessageBuffer, queryName, type, list, FResponseCode)) {
    case TReplyCheck::TooShort:
        FLastOutcome = TQueryOutcome::TooShort;
        return false;
    case TReplyCheck::ErrorRcode:
        FLastOutcome = TQueryOutcome::ErrorRcode;
        return false;
    case TReplyCheck::Ok:
        break;
    }
    FLastOutcome = TQueryOutcome::Ok;
    return true;
}

bool TDNSSend::Query(const std::string& name, uint16_t type, TStrings& list) {
    // Cleared first, so a false result never leaves records from an earlier call.
    list.Clear();
    TQueryMessage query;
    query.QueryName = QueryNameFor(name);
    query.Type = type;
    FMessageBuffer = BuildHeader() + BuildQuestion(query.QueryName, type);
    // The ID is read back from the built bytes so that JudgeDatagram has both the ID and the sent
    // bytes to weigh each datagram against.
    query.Id = DecodeWord(FMessageBuffer, OffsetId);
    query.Bytes = FMessageBuffer;

    TUdpSocket& socket = *FUdpSocket;
    socket.SetDestination(FServerHost, ServiceName);
    const TEndpoint server = TEndpoint::IPv4(socket.DestAddress(), socket.DestPort());
    // Without a port the query would go to port 0: nothing is sent, and the wait runs out.
    if (socket.DestPort() != 0) {
        socket.SendDatagram(FMessageBuffer);
    }

    using Clock = std::chrono::steady_clock;
    // -1 means no limit; any other negative value becomes 0, a single check that does not wait.
    // Example: FTimeoutMs 2000 gives remaining 2000 and a deadline 2 s ahead.
    const bool unlimited = FTimeoutMs == -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : FTimeoutMs);
    int remaining = unlimited ? -1 : (FTimeoutMs < 0 ? 0 : FTimeoutMs);

    std::string datagram;
    bool accepted = false;
    for (;;) {
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
        if (!socket.ReceiveDatagram(remaining, datagram, fromAddress, fromPort)) {
            break;
        }
        if (JudgeDatagram(query, datagram, TEndpoint::IPv4(fromAddress, fromPort), server) ==
            TVerdict::Accept) {
            accepted = true;
            break;
        }
        // Not the reply: keep waiting, but never past the first deadline.
        if (!unlimited) {
            // Example: a rejected datagram at 1200 ms of a 2000 ms wait leaves 800 ms; ceil rounds
            // a 0.3 ms remainder up to 1 so it is still waited.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            remaining = static_cast<int>(left);
        }
    }

    if (!accepted) {
        FMessageBuffer.clear();
        // The order goes from the most basic cause up. A LastError of 0 with no reply arises when
        // the deadline ends the loop after a rejected datagram, so it counts as a time-out.
        if (!socket.IsValid()) {
            FLastOutcome = TQueryOutcome::NoSocket;
        } else if (!socket.DestinationResolved()) {
            FLastOutcome = TQueryOutcome::Unresolved;
        } else if (socket.DestPort() == 0) {
            FLastOutcome = TQueryOutcome::NoPort;
        } else if (socket.LastError() == ErrorTimedOut || socket.LastError() == 0) {
            FLastOutcome = TQueryOutcome::TimedOut;
        } else {
            FLastOutcome = TQueryOutcome::SocketError;
        }
        return false;
    }
    return DecodeReply(datagram, query.QueryName, type, list);
}

/*
 * Decides, without doing any I/O, which incoming message answers a DNS query and what the driver
 * should do next. TEndpoint wraps a socket address so a datagram's sender can be compared with the
 * server. TExchangeMachine runs one exchange. Start builds the query, and after that every event
 * the driver reports goes in through an On method and comes back as a TAction; Finish fills
 * Result() and returns Done. Messages pass from OnDatagram or OnStreamMessage through OnMessage
 * and Judge to OnReply, which may rebuild the query without EDNS, ask again after a SERVFAIL, move
 * to TCP, or finish. FOverTcp decides which of the two inputs is listened to.
 */
#include "Exchange.h"

#include "Answers.h"
#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "RecordText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace DnsProtocol;

// The address and port are stored as given, already in network byte order; Length tells socket
// calls how much of Address is in use.
TEndpoint TEndpoint::IPv4(uint32_t addressNet, uint16_t portNet) {
    TEndpoint e;
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.Address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addressNet;
    sin->sin_port = portNet;
    e.Length = sizeof(sockaddr_in);
    return e;
}

// Any family other than IPv4 or IPv6, including an endpoint that was never filled, gives 0.
uint16_t TEndpoint::Port() const noexcept {
    if (Family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&Address)->sin_port);
    }
    if (Family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_port);
    }
    return 0;
}

// An IPv6 address is put in brackets so the port's colon cannot be read as part of the address; an
// endpoint of any other family prints as "?".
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

// For IPv6 only the 16 address bytes and the port are compared, not the flow label or the scope.
// Endpoints of any other family never compare equal, not even two empty ones.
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

// Only the sender and the first two bytes, the identifier, count here; a datagram shorter than two
// bytes is discarded before its identifier is read.
TVerdict JudgeDatagram(const TQueryMessage& query, std::string_view datagram, const TEndpoint& from,
                       const TEndpoint& server) {
    const bool ours =
        from == server && datagram.size() >= 2 && DecodeWord(datagram, OffsetId) == query.Id;
    return ours ? TVerdict::Accept : TVerdict::Discard;
}

const char* TransportName(TChannelKind kind, bool overTcp) {
    switch (kind) {
    case TChannelKind::Stream:
        return "tls";
    case TChannelKind::Https:
        return "https";
    case TChannelKind::Datagram:
        break;
    }
    return overTcp ? "tcp" : "udp";
}

// Stream and HTTPS channels count as over TCP from the start, so OnDatagram ignores every datagram
// for them and OnStreamMessage accepts their messages.
TExchangeMachine::TExchangeMachine(TQuestion question, TChannelKind channel)
    : FAsk(std::move(question)), FChannel(channel), FOverTcp(channel != TChannelKind::Datagram) {}

// Builds a fresh query from the question and the machine's current state, so it also serves each
// re-ask: with FEdns off the OPT record and the DO bit are dropped, and FCheckingDisabled sets CD.
// Each call draws a new identifier, except over HTTPS, where the identifier is 0.
TAction TExchangeMachine::Start() {
    TQueryFlavour flavour;
    flavour.RecursionDesired = FAsk.RecursionDesired;
    flavour.EdnsUdpSize = FEdns ? EdnsUdpPayload : 0;
    flavour.NameAsIs = FAsk.NameAsIs;
    flavour.DnssecOk = FEdns && FAsk.Dnssec;
    flavour.CheckingDisabled = FCheckingDisabled || FAsk.CheckingDisabled;
    flavour.ZeroId = FChannel == TChannelKind::Https;
    if (!FAsk.NameWire.empty()) {
        FQuery = BuildWireQuery(FAsk.NameWire, FAsk.Type, flavour);
        FQuestionWire = FAsk.NameWire;
    } else {
        FQuery = BuildQuery(FAsk.Name, FAsk.Type, flavour);
        // For a dotted quad this is the wire form of the reverse name actually asked, not of
        // FAsk.Name, so Judge compares the echo against the name sent.
        FQuestionWire = EncodeDomainName(FQuery.QueryName);
        // One final "." of the name asked is the same name.
        if (FQuestionWire.size() >= 2 && FQuestionWire[FQuestionWire.size() - 2] == '\0') {
            // Example: "." encodes as two zero bytes, an empty label and then the end; dropping
            // one leaves the root's single zero byte. "a.." becomes 1 a 0 0 and then 1 a 0.
            FQuestionWire.pop_back();
        }
    }
    // TLS and HTTPS open their connection first; only a datagram exchange starts by sending.
    return FChannel == TChannelKind::Datagram ? TAction::SendUdp : TAction::StartTcp;
}

// The same question once more, on the channel already in use.
TAction TExchangeMachine::AskAgain() {
    // On a stream (TLS, HTTPS, or TCP after truncation), Start's StartTcp or SendUdp is replaced
    // by SendStream, so the new query goes out on the open connection instead of a second one.
    const bool stream = FOverTcp;
    const TAction first = Start();
    if (!stream) {
        return first;
    }
    return TAction::SendStream;
}

// The identifier is checked first, so a stray message is ignored instead of ending the exchange.
// After that, a short header, a missing QR bit or a wrong echoed question makes the reply Garbage.
TExchangeMachine::TJudgement TExchangeMachine::Judge(const TReply& reply) const {
    if (reply.Message.size() < 2 || reply.Id != FQuery.Id) {
        return TJudgement::NotOurs;
    }
    if (reply.Message.size() < HeaderSize || !reply.IsResponse()) {
        return TJudgement::Garbage;
    }
    // An error RCODE stands on the header alone: a server that refuses or cannot read a query
    // need not echo it.
    if (reply.Rcode() != 0 && (reply.QdCount == 0 || reply.Message.size() == HeaderSize)) {
        return TJudgement::Reply;
    }
    if (reply.QdCount != 1 || !reply.HasQuestion) {
        return TJudgement::Garbage;
    }
    // The echoed name is compared with FQuestionWire and the type with the query's type, and the
    // class must be IN.
    const bool same = SameWireName(reply.QuestionName, FQuestionWire) &&
                      reply.QuestionType == FQuery.Type && reply.QuestionClass == ClassIn;
    return same ? TJudgement::Reply : TJudgement::Garbage;
}

TAction TExchangeMachine::RetryWithoutEdns() {
    // FEdns stays off for the rest of the exchange, and every path into this method requires it
    // on, so the exchange retries without EDNS at most once.
    FEdns = false;
    FResult.EdnsDropped = true;
    // The new query has an identifier of its own, so a late answer to the first one is not
    // taken for it.
    return AskAgain();
}

// After a SERVFAIL: whether what came of the next query decides. An answer to the second
// query without CD does, as any answer; the answer with CD only when it carries signatures,
// which makes the outcome a failed validation.
bool TExchangeMachine::SettlesServFail(TExchangeStatus status, const TReply& reply) {
    // FCheckingDisabled still false means this is the second query without CD, after one SERVFAIL.
    // A later SERVFAIL never reaches here, because OnServFail takes it, so any answer, error or
    // truncated partial answer decides.
    if (!FCheckingDisabled) {
        return status == TExchangeStatus::Ok || status == TExchangeStatus::ErrorRcode ||
               status == TExchangeStatus::Truncated;
    }
    // With CD set, only an answer or an NXDOMAIN counts, and only when it carries signatures. This
    // also records the outcome in FResult.CheckingDisabled.
    const bool answered = status == TExchangeStatus::Ok ||
                          (status == TExchangeStatus::ErrorRcode && reply.Rcode() == RcodeNxDomain);
    FResult.CheckingDisabled = answered && AnswerSigned(reply, FAsk.Type);
    return FResult.CheckingDisabled;
}

TAction TExchangeMachine::Finish(TExchangeStatus status, TReply reply) {
    // Example: SERVFAIL, SERVFAIL, then, with CD, another SERVFAIL or an unsigned answer.
    // SettlesServFail is false, so the result is ErrorRcode carrying the second SERVFAIL, and any
    // Reason left by a failed channel is dropped.
    if (FServFails > 0 && !SettlesServFail(status, reply)) {
        status = TExchangeStatus::ErrorRcode;
        reply = std::move(FServFail);
        FResult.Reason.clear();
    }
    FResult.Status = status;
    FResult.OverTcp = FOverTcp;
    // Rcode stays 0 unless the status is ErrorRcode, so Answered() sees NXDOMAIN only through an
    // error status.
    FResult.Rcode = status == TExchangeStatus::ErrorRcode ? reply.Rcode() : 0;
    FResult.Reply = std::move(reply);
    return TAction::Done;
}

TAction TExchangeMachine::OnMessage(std::string bytes, bool stream) {
    // Over UDP and over a stream of its own the server may not know EDNS; over TCP after a
    // truncated answer it has already shown that it does.
    const bool ednsUnproven = !stream || FChannel != TChannelKind::Datagram;
    // HTTPS skips both the identifier pre-check and the EDNS retry on garbage: anything but a
    // matching reply ends the exchange as an Http failure.
    if (FChannel == TChannelKind::Https) {
        // An HTTP response answers exactly one request: there is no other message to wait for.
        TReply reply = ParseReply(std::move(bytes));
        if (Judge(reply) != TJudgement::Reply) {
            FResult.Reason = "the response is not a DNS message for the question asked";
            return Finish(TExchangeStatus::Http, std::move(reply));
        }
        return OnReply(std::move(reply), true, ednsUnproven);
    }
    // A message that is not ours costs no parse: a peer may send thousands of them.
    if (bytes.size() < 2 || DecodeWord(bytes, OffsetId) != FQuery.Id) {
        return TAction::Wait;
    }
    // The size is taken before the bytes are moved into the parse; it is needed to tell a
    // too-short reply from a malformed one.
    const size_t size = bytes.size();
    TReply reply = ParseReply(std::move(bytes));
    switch (Judge(reply)) {
    case TJudgement::NotOurs:
        return TAction::Wait;
    case TJudgement::Garbage:
        // A reply that fails the question check is first blamed on EDNS, as long as the server has
        // not shown that it handles EDNS.
        if (FEdns && ednsUnproven) {
            return RetryWithoutEdns();
        }
        return Finish(size < MinReplySize ? TExchangeStatus::TooShort : TExchangeStatus::Malformed,
                      std::move(reply));
    case TJudgement::Reply:
        break;
    }
    return OnReply(std::move(reply), stream, ednsUnproven);
}

TAction TExchangeMachine::OnReply(TReply reply, bool stream, bool ednsUnproven) {
    // The checks run in this order: EDNS retry, the DNSSEC SERVFAIL path, any other error,
    // truncation, malformed content. So an error RCODE with TC set ends as ErrorRcode and does not
    // move to TCP.
    const int rcode = reply.Rcode();
    if (FEdns && ednsUnproven &&
        (rcode == RcodeFormErr || rcode == RcodeNotImp || rcode == RcodeBadVers)) {
        return RetryWithoutEdns();
    }
    if (rcode == RcodeServFail && FAsk.Dnssec && FEdns && !FCheckingDisabled &&
        !FAsk.CheckingDisabled) {
        return OnServFail(std::move(reply));
    }
    if (rcode != 0) {
        return Finish(TExchangeStatus::ErrorRcode, std::move(reply));
    }
    if (!stream && reply.Truncated()) {
        // The partial answer is kept for OnStreamFailed and OnRefused. The same query, with the
        // same identifier, goes out on TCP, and from here on datagrams are ignored.
        FTruncated = std::move(reply);
        FOverTcp = true;
        return TAction::StartTcp;
    }
    if (reply.Malformed) {
        if (FEdns && ednsUnproven) {
            return RetryWithoutEdns();
        }
        return Finish(TExchangeStatus::Malformed, std::move(reply));
    }
    return Finish(TExchangeStatus::Ok, std::move(reply));
}

// A validating resolver answers SERVFAIL when signatures fail, and again when asked again; a
// passing failure (an upstream time-out, say) does not repeat. Asked without checking, a
// resolver whose validation failed answers with the signatures that failed.
TAction TExchangeMachine::OnServFail(TReply reply) {
    FServFail = std::move(reply);
    // First SERVFAIL: the count becomes 1 and the question is asked again unchanged. Second: the
    // count becomes 2 and CD is set. After that FCheckingDisabled blocks this path, so it asks at
    // most twice more.
    FCheckingDisabled = ++FServFails == 2;
    return AskAgain();
}

TAction TExchangeMachine::OnDatagram(std::string_view bytes, const TEndpoint& from,
                                     const TEndpoint& server) {
    // Once the exchange is on TCP, a late UDP reply is dropped, as is any datagram that does not
    // come from the server's address and port.
    if (FOverTcp || !(from == server)) {
        return TAction::Wait;
    }
    return OnMessage(std::string(bytes), false);
}

TAction TExchangeMachine::OnStreamMessage(std::string message) {
    // A stream message that arrives before the switch to TCP is ignored.
    if (!FOverTcp) {
        return TAction::Wait;
    }
    return OnMessage(std::move(message), true);
}

TAction TExchangeMachine::OnStreamFailed() {
    // TLS and HTTPS have no partial answer to fall back on. A datagram exchange that moved to TCP
    // ends Truncated, keeping the partial UDP answer.
    if (FChannel != TChannelKind::Datagram) {
        FResult.Reason = "the connection closed before the reply";
        return Finish(TExchangeStatus::SocketError, TReply{});
    }
    return Finish(TExchangeStatus::Truncated, std::move(FTruncated));
}

std::string_view MediaTypeOf(std::string_view contentType) {
    // With no ';', find returns npos and the whole value is kept. Example:
    // "application/dns-message \t; charset=x" gives "application/dns-message". Leading white space
    // is not removed.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return type;
}

TAction TExchangeMachine::OnHttpsResponse(long status, std::string_view contentType,
                                          bool bodyTooLong, std::string_view body) {
    // The checks run in the order length, status, content type, and the first one that fails gives
    // the Http reason. A body that passes all three goes on as one stream message, which is
    // accepted because an HTTPS exchange counts as over TCP.
    if (bodyTooLong) {
        return OnChannelFailed(TExchangeStatus::Http,
                               "the response is longer than a DNS message can be");
    }
    if (status != 200) {
        return OnChannelFailed(TExchangeStatus::Http, "HTTP status " + std::to_string(status));
    }
    const std::string_view type = MediaTypeOf(contentType);
    if (!AsciiSameText(type, "application/dns-message")) {
        return OnChannelFailed(
            TExchangeStatus::Http,
            "the content type is " +
                (type.empty() ? std::string("missing") : "\"" + std::string(type) + "\"") +
                ", not application/dns-message");
    }
    return OnStreamMessage(std::string(body));
}

TAction TExchangeMachine::OnChannelFailed(TExchangeStatus status, std::string reason) {
    FResult.Reason = std::move(reason);
    return Finish(status, TReply{});
}

TAction TExchangeMachine::OnNotTls(TChannelFault fault) {
    FResult.Fault = fault;
    return Finish(TExchangeStatus::Tls, TReply{});
}

TAction TExchangeMachine::OnRefused() {
    // Over TCP after truncation the reply is the partial UDP answer. On UDP, and on TLS or HTTPS
    // where FTruncated is never filled, the reply is empty.
    return Finish(TExchangeStatus::Refused, FOverTcp ? std::move(FTruncated) : TReply{});
}

TAction TExchangeMachine::OnRetry() {
    // On UDP the driver resends the unchanged Query(), with the same identifier; once over TCP
    // there is nothing to resend.
    return FOverTcp ? TAction::Wait : TAction::SendUdp;
}

TAction TExchangeMachine::OnDeadline() {
    // Only a datagram exchange that moved to TCP keeps its partial answer, through OnStreamFailed.
    // Every other exchange, TLS and HTTPS included, ends TimedOut with no reply.
    if (FOverTcp && FChannel == TChannelKind::Datagram) {
        return OnStreamFailed();
    }
    return Finish(TExchangeStatus::TimedOut, TReply{});
}

#pragma once

#include "DnsProtocol.h"
#include "Message.h"
#include "Reply.h"

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// The rules of one exchange, without any I/O: which datagram is the reply. The window's
// blocking TDNSSend::Query and the command line's event loop both judge by these.

// The time limit of one exchange unless the user sets another, the window's and the command
// line's alike.
using DnsProtocol::DefaultTimeoutMs;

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
};

// The window's rule: a datagram from the server's address and port with the query's identifier
// is the reply, whatever it holds.
TVerdict JudgeDatagram(const TQueryMessage& query, std::string_view datagram, const TEndpoint& from,
                       const TEndpoint& server);

// How a default-mode exchange ended.
enum class TExchangeStatus {
    Ok,
    TimedOut,
    ErrorRcode,  // the server answered with an error RCODE (extended RCODEs included)
    TooShort,    // the reply had too few bytes to be one
    Malformed,   // the reply does not answer the question asked, or cannot be read
    Truncated,   // TC set and TCP failed: the partial answer is kept
    SocketError, // no socket could be made, or the send failed
    Unresolved,  // the caller found no address
    Refused,     // the server's host refused the datagram (ICMP) or the TCP connection
    Tls,         // the TLS handshake or the server's certificate failed: Reason says why
    Http,        // the HTTPS exchange failed or its response holds no DNS message
};

// How the exchange reaches its server: over UDP (TCP after a truncated answer), or over a
// stream from the start, as DNS over TLS (Stream) and DNS over HTTPS do.
enum class TChannelKind { Datagram, Stream, Https };

// A peer on an encrypted channel's port that is no TLS server at all: it closed the connection
// during the handshake, or sent bytes that are not TLS.
enum class TChannelFault { None, Closed, NotTls };

// "udp", "tcp" (a datagram exchange that went on over TCP), "tls", "https".
const char* TransportName(TChannelKind kind, bool overTcp = false);

struct TQuestion {
    std::string Name; // as it goes out (A-labels); unused when NameWire is set
    uint16_t Type = DnsProtocol::TypeMX;
    bool RecursionDesired = true;
    bool NameAsIs = false; // a dotted quad is a name here, not asked for its reverse name
    std::string NameWire;  // a name in wire form, asked with exactly its label bytes
    // The DO bit: the server is to send the answer's signatures and say whether it validated
    // them. A SERVFAIL is then asked once more as it was, and a second one with CD set, to tell
    // a failed validation from a passing failure.
    bool Dnssec = false;
    // CD from the first query on: a validating resolver hands out what it holds even when it
    // would fail it, so a SERVFAIL is then no sign of a failed validation.
    bool CheckingDisabled = false;
};

// What the driver does next.
enum class TAction {
    Wait,       // keep waiting for the reply within the deadline
    SendUdp,    // send Query() over UDP (again: now without EDNS)
    StartTcp,   // open a stream to the server (TCP, TLS or HTTPS) and send Query() on it
    SendStream, // send Query() on the stream already open
    Done,       // the exchange is over: Result() holds its outcome
};

struct TExchangeResult {
    TExchangeStatus Status = TExchangeStatus::TimedOut;
    int Rcode = 0; // with ErrorRcode: the full RCODE
    bool OverTcp = false;
    bool EdnsDropped = false; // asked once more without EDNS
    // Validation fails at the server: it answered SERVFAIL twice without CD, then with CD an
    // answer that carries signatures. Reply is that answer. A server that fails otherwise
    // ends with its SERVFAIL, one that answers the second time with that answer.
    bool CheckingDisabled = false;
    std::string Reason; // with Tls, Http and a broken stream: what happened, in words
    TReply Reply;       // the reply the outcome rests on (the partial one when Truncated)
    // With Tls: the peer does not speak TLS.
    TChannelFault Fault = TChannelFault::None;
    // The server answered the question: with records, without (NODATA), or that the name does
    // not exist (NXDOMAIN).
    bool Answered() const noexcept {
        return Status == TExchangeStatus::Ok ||
               (Status == TExchangeStatus::ErrorRcode && Rcode == DnsProtocol::RcodeNxDomain);
    }
};

// A Content-Type value's media type: the text before its first parameter, without the spaces
// and tabs that end it (HTTP's optional white space), its case as sent (a media type compares
// without case).
std::string_view MediaTypeOf(std::string_view contentType);

// One exchange of the default mode as a pure step function: the driver reports what happened
// and does what the returned action says. Asks over UDP with an EDNS(0) OPT record, once more
// without it when the server answers FORMERR, NOTIMP, BADVERS or garbage, and over TCP when the
// answer is truncated.
class TExchangeMachine {
public:
    explicit TExchangeMachine(TQuestion question, TChannelKind channel = TChannelKind::Datagram);

    TAction Start();
    // A datagram on the exchange's socket, from from; server is where the query went.
    TAction OnDatagram(std::string_view bytes, const TEndpoint& from, const TEndpoint& server);
    // One whole message read from the exchange's stream; taken by value, so a big answer is
    // moved into the parsed reply, not copied.
    TAction OnStreamMessage(std::string message);
    // The stream could not be opened, broke off, or ended before the reply.
    TAction OnStreamFailed();
    // An HTTP response to the query over HTTPS: a reply only when its status is 200 and its
    // body a DNS message; bodyTooLong when more came than a DNS message can hold.
    TAction OnHttpsResponse(long status, std::string_view contentType, bool bodyTooLong,
                            std::string_view body);
    // The channel itself failed (TLS, HTTPS): status with the reason.
    TAction OnChannelFailed(TExchangeStatus status, std::string reason);
    // The peer does not speak TLS: a Tls failure with that fault.
    TAction OnNotTls(TChannelFault fault);
    // The server's host said no one listens: ICMP port unreachable on the datagram socket, or
    // a refused TCP connection. The part of a truncated answer stays the result's reply.
    TAction OnRefused();
    TAction OnDeadline();
    // A moment to send the datagram again, same identifier, same socket: SendUdp while no
    // reply has come and the exchange is still on UDP, Wait otherwise. A reply to any send
    // counts.
    TAction OnRetry();

    const TQueryMessage& Query() const noexcept { return FQuery; }
    bool OverTcp() const noexcept { return FOverTcp; }
    TExchangeResult& Result() noexcept { return FResult; }

private:
    enum class TJudgement { NotOurs, Garbage, Reply };
    TJudgement Judge(const TReply& reply) const;
    TAction OnMessage(std::string bytes, bool stream);
    TAction OnReply(TReply reply, bool stream, bool ednsUnproven);
    TAction RetryWithoutEdns();
    TAction AskAgain();
    TAction Finish(TExchangeStatus status, TReply reply);
    TAction OnServFail(TReply reply);
    bool SettlesServFail(TExchangeStatus status, const TReply& reply);

    TQuestion FAsk;
    TChannelKind FChannel;
    bool FCheckingDisabled = false;
    int FServFails = 0; // SERVFAILs to the question asked without CD
    TReply FServFail;   // the last of them: the outcome when no later answer decides
    TQueryMessage FQuery;
    std::string FQuestionWire;
    bool FEdns = true;
    bool FOverTcp = false;
    TReply FTruncated;
    TExchangeResult FResult;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The SMTP side of a mail host's check (RFC 5321, RFC 3207): the reply reader and the
// conversation greeting, EHLO, STARTTLS, QUIT as a step function without I/O. The driver does
// the connecting, the TLS handshake and the waiting; no mail is ever sent.

// A reply line holds at most this many bytes with its CRLF (RFC 5321 4.5.3.1.5), and a reply
// at most this many lines: a host that goes past either is not heard out.
inline constexpr size_t MaxSmtpLineBytes = 512;
inline constexpr size_t MaxSmtpReplyLines = 100;

struct TSmtpReply {
    int Code = 0;
    std::vector<std::string> Lines; // the text after the code and its separator
};

// Reads replies from the bytes as they come: multi-line replies ("250-", then "250 ").
class TSmtpReplyReader {
public:
    enum class TResult { NeedMore, Reply, TooLong, Malformed };
    // Takes bytes from the front of data up to the end of one reply; Reply with it in reply.
    // After TooLong or Malformed the reader reads nothing more.
    TResult Take(std::string_view& data, TSmtpReply& reply);
    // Whether part of a reply has been read.
    bool Partial() const { return !FLine.empty() || !FReply.Lines.empty(); }

private:
    TResult EndLine(TSmtpReply& reply);
    std::string FLine;
    TSmtpReply FReply;
    bool FBroken = false;
};

// How the conversation with one address ended.
enum class TSmtpStatus { Ok, Unreachable, Refused, NoStarttls, Tls };

// Where it was when it ended.
enum class TSmtpStage { Connect, Greeting, Ehlo, StartTls, Handshake, Done };

struct TSmtpResult {
    TSmtpStatus Status = TSmtpStatus::Unreachable;
    TSmtpStage Stage = TSmtpStage::Connect;
    std::string Greeting; // its lines joined by a space, as the host sent them
    bool StartTlsOffered = false;
    bool EarlyTalker = false; // the host spoke after its greeting before our EHLO went out
    bool OverLimits = false;  // a reply line or a reply too long
    bool TimedOut = false;
    bool Closed = false; // the host closed the connection or reset it
    int Code = 0;        // the reply that refused, or answered STARTTLS with no
    std::string Reply;   // its text
    std::string Reason;  // a socket's or the TLS library's words
};

// What the driver does next: wait for bytes; send Out and wait for the reply; start the TLS
// handshake (bytes already read are dropped: they came before TLS); send Out (QUIT) on the
// current layer and end; end at once.
struct TSmtpStep {
    enum class TAct { Wait, Send, StartTls, Quit, End };
    TAct Act = TAct::Wait;
    std::string Out;
};

class TSmtpConversation {
public:
    // helo: the name EHLO gives.
    explicit TSmtpConversation(std::string helo) : FHelo(std::move(helo)) {}
    TSmtpStep Connected();
    TSmtpStep Received(std::string_view bytes);
    TSmtpStep Handshaken();
    TSmtpStep HandshakeFailed(std::string reason);
    // The connection could not be made: errno's words.
    TSmtpStep ConnectFailed(std::string reason);
    TSmtpStep Closed();
    TSmtpStep TimedOut();
    bool Over() const { return FResult.Stage == TSmtpStage::Done || FOver; }
    const TSmtpResult& Result() const { return FResult; }

private:
    TSmtpStep OnReply(const TSmtpReply& reply, bool more);
    TSmtpStep End(TSmtpStatus status, bool quit);
    std::string FHelo;
    TSmtpReplyReader FReader;
    TSmtpResult FResult;
    bool FOver = false;
};

// A TLSA record to match against the chain a host presents.
struct TSmtpTlsa {
    unsigned Usage = 0;
    unsigned Selector = 0;
    unsigned Matching = 0;
    std::string Data;
};

// The leaf certificate and the chain's checks, as GnuTLS read them.
struct TSmtpCertificate {
    std::string Subject;
    std::vector<std::string> Names; // DNS names of its subjectAltName
    std::string Issuer;             // the issuer's common name
    int64_t NotBefore = 0;
    int64_t NotAfter = 0;
    std::string SpkiSha256; // lower-case hex
    size_t ChainLength = 0;
    bool Trusted = false;
    bool NameMatches = false;
    bool Expired = false;
    bool NotYetValid = false;
    bool UnknownCa = false;
    std::string TrustReason; // the library's words, when not trusted
};

struct TSmtpOutcome {
    TSmtpResult Talk;
    bool Tls = false; // the handshake completed
    std::string Version;
    std::string Cipher;
    bool HasCertificate = false;
    TSmtpCertificate Certificate;
    std::vector<int> Dane; // per TLSA record of the target: 1 match, 0 none, -1 unusable
};

// "EHLO" capabilities: whether STARTTLS is among the lines after the first.
bool OffersStartTls(const TSmtpReply& ehlo);

// The name EHLO gives: the machine's host name when it is a domain name with a dot, else
// "tarnelo.invalid".
std::string DefaultHeloName(const std::string& hostName);

// Whether a TLSA record can authenticate an SMTP server (RFC 7672 3.1.3): DANE-TA or DANE-EE,
// a known selector and matching type, and a digest of the matching type's size.
bool UsableForSmtp(const TSmtpTlsa& record);

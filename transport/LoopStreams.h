#pragma once

#include "Exchange.h"
#include "SecureApi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class TLoopCore;
struct TExchange;
struct TChannel;

// A stream's framing (RFC 7766 8): the two-byte length as it arrives, then the message it
// announces.
class TStreamFramer {
public:
    // Takes bytes from the front of chunk until a whole message is in message; false once chunk
    // ran out first.
    bool Next(std::string_view& chunk, std::string& message);
    bool BetweenMessages() const { return FLengthHave == 0; }

private:
    unsigned char FLengthBytes[2] = {};
    int FLengthHave = 0;
    size_t FExpected = 0;
    std::string FMessage;
};

// One connection to a DNS-over-TLS server, shared by the exchanges asking it: their queries go
// out one after another without waiting for answers, and each answer finds its exchange by its
// identifier, in whatever order they come (RFC 7766 6.2.1.1).
struct TTlsConnection {
    enum class TState { Connecting, Handshaking, Open };
    uint32_t Id = 0;
    std::string Key;
    TEndpoint Server;
    std::shared_ptr<const TChannel> Channel;
    TState State = TState::Connecting;
    int Fd = -1;
    void* Tls = nullptr;
    bool Reused = false;  // an idle one: the server may have closed it meanwhile
    bool Replied = false; // a whole message came on it
    // The exchanges on it (slot and index): those whose queries went out, by identifier, and
    // those waiting for the connection to open or for their identifier to be free on it.
    std::unordered_map<uint16_t, std::pair<uint32_t, size_t>> Sent;
    std::vector<std::pair<uint32_t, size_t>> Waiting;
    std::string Out;     // framed queries not yet handed to TLS
    std::string Sending; // handed to TLS and not yet all taken: unchanged until it is
    size_t SendingDone = 0;
    TStreamFramer Framer;
};

// The loop's stream side: TCP after a truncated answer, a connection of the exchange's own; and
// DNS over TLS, one pipelined connection per server, left idle for the next query to the same
// server (or the next loop) when it is clean between messages. Each message has its two-byte
// length prefix.
class TStreamSide {
public:
    explicit TStreamSide(TLoopCore& loop) : FLoop(loop) {}
    TStreamSide(const TStreamSide&) = delete;
    TStreamSide& operator=(const TStreamSide&) = delete;
    ~TStreamSide();
    // Opens the stream (or joins the server's TLS connection) and sends the query on it.
    void StartTcp(uint32_t slot);
    // Sends the machine's new query on the stream already open.
    void SendStream(uint32_t slot);
    void OnReady(uint32_t slot, uint32_t events);
    // A TLS connection's socket is ready.
    void OnTlsReady(uint32_t id, uint32_t events);
    // Once a turn, after the sockets' readiness: what TLS holds already and a budget left
    // unread, and the connections their last exchange has left.
    void AfterEvents();
    // Whether AfterEvents has work, so the loop must not wait.
    bool HasWork() const noexcept { return !FPending.empty() || !FLeft.empty(); }
    // The exchange ends: it leaves its connection.
    void Close(TExchange& x);

private:
    // TCP, LoopStreams.cpp.
    void OnConnected(uint32_t slot, uint32_t events);
    void SendTcp(uint32_t slot);
    void ReadStream(uint32_t slot);
    bool TakeChunk(uint32_t slot, std::string_view chunk);

    // TLS, LoopTls.cpp.
    bool LoadModule(uint32_t slot);
    // Null when no connection could be had; refused when the server's host said no.
    TTlsConnection* Connect(const TExchange& x, bool mayReuse, bool& refused);
    void Join(uint32_t slot, TTlsConnection& c);
    void SendOn(TTlsConnection& c, uint32_t slot);
    void OnTlsConnected(TTlsConnection& c, uint32_t events);
    void Handshake(TTlsConnection& c);
    void Opened(TTlsConnection& c);
    void Flush(TTlsConnection& c);
    void ReadTls(TTlsConnection& c);
    bool TakeTlsChunk(TTlsConnection& c, std::string_view chunk);
    void Deliver(TTlsConnection& c, std::string message);
    void Rewatch(TTlsConnection& c);
    void Broken(TTlsConnection& c);
    // Ends every exchange on c with what act gives it, and c with them.
    template <class TAct> void FailAll(TTlsConnection& c, TAct act);
    void Drop(uint32_t id, bool keepIdle);
    TTlsConnection* Find(uint32_t id);

    TLoopCore& FLoop;
    const TarneloSecureApi* FTls = nullptr;
    std::unordered_map<uint32_t, std::unique_ptr<TTlsConnection>> FConnections;
    std::unordered_map<std::string, uint32_t> FByKey; // the connection a server's queries join
    uint32_t FNextId = 0;
    std::vector<uint32_t> FPending; // connections to read (or shake hands with) on the next turn
    std::vector<uint32_t> FLeft;    // connections their last exchange has left
};

#pragma once

#include "SecureApi.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class TLoopCore;
struct TExchange;

// The loop's stream side: TCP after a truncated answer and DNS over TLS, each message with its
// two-byte length prefix. A TLS server gets one connection at a time: the queries after the
// first wait for it, and a connection left clean between messages goes to the idle pool for the
// next query to the same server.
class TStreamSide {
public:
    explicit TStreamSide(TLoopCore& loop) : FLoop(loop) {}
    // Opens the stream (or takes an idle one) and sends the query on it.
    void StartTcp(uint32_t slot, bool mayReuse = true);
    // Sends the machine's new query on the stream already open.
    void SendStream(uint32_t slot);
    void OnReady(uint32_t slot, uint32_t events);
    // Once a turn, after the sockets' readiness: bytes TLS holds decrypted, and the queued
    // exchanges whose connection is free.
    void AfterEvents();
    // Whether AfterEvents has work, so the loop must not wait.
    bool HasWork() const noexcept { return !FPendingTls.empty() || !FResume.empty(); }
    // The exchange ends: its TLS connection is kept idle or closed, and the server's next
    // queued exchange gets its turn.
    void Close(TExchange& x);

private:
    void OnConnected(uint32_t slot, uint32_t events);
    void StartHandshake(uint32_t slot);
    void Handshake(uint32_t slot);
    long StreamSend(TExchange& x, const char* data, size_t length);
    long StreamRecv(TExchange& x, char* data, size_t length);
    bool ReconnectStale(uint32_t slot);
    void SendTcp(uint32_t slot);
    void ReadStream(uint32_t slot);
    bool TakeChunk(uint32_t slot, std::string_view chunk);
    void ReleaseKey(const std::string& key);
    void ResumeQueued();
    void ReadPendingTls();

    TLoopCore& FLoop;
    const TarneloSecureApi* FTls = nullptr;
    std::vector<std::pair<uint32_t, size_t>> FPendingTls; // slot and index
    std::unordered_set<std::string> FTlsHeld; // servers whose connection an exchange holds
    std::unordered_map<std::string, std::deque<std::pair<uint32_t, size_t>>> FTlsQueue;
    std::vector<std::pair<uint32_t, size_t>> FResume; // queued exchanges whose turn has come
};

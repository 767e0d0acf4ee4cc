#pragma once

#include "HttpsClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class TLoopCore;
struct TExchange;

// The loop's HTTPS side: each query a POST through the process's one HTTPS client, whose
// sockets and timer the loop watches for it. A server gets its POSTs in parallel: as many as
// HTTP/2 streams allow once it has shown it speaks HTTP/2, else up to 6 at once (as many
// HTTP/1.1 connections); the others wait their turn, and are timed from their sending.
class THttpsSide : public THttpsHooks {
public:
    explicit THttpsSide(TLoopCore& loop) : FLoop(loop) {}
    THttpsSide(const THttpsSide&) = delete;
    THttpsSide& operator=(const THttpsSide&) = delete;
    ~THttpsSide() override;

    void OnCurlSocket(int fd, int events) override;
    void OnCurlTimer(long milliseconds) override;

    // Posts the machine's query, in place of the one in flight if any.
    void PostHttps(uint32_t slot);
    // One of the client's sockets is ready.
    void OnCurlReady(int fd, uint32_t events);
    // Once a turn: the client's timer, when it has run out.
    void AfterEvents();
    // When the client's timer runs out, if it is set.
    std::optional<std::chrono::steady_clock::time_point> Timer() const { return FTimer; }
    // The exchange ends: its request, if still in flight, is withdrawn.
    void Cancel(uint32_t slot, TExchange& x);

private:
    // How one server's POSTs stand.
    struct TServerLoad {
        size_t InFlight = 0;
        bool Http2 = false;
        std::deque<std::pair<uint32_t, size_t>> Waiting; // slot and index
    };

    void CurlAction(int fd, int what);
    void OnHttpsDone(uint32_t slot, const TarneloHttpsDone& done);
    void Post(uint32_t slot);
    // A POST to key is no longer in flight: those waiting go out while the server has room.
    void Ended(const std::string& key);
    // A POST to key got no response in time: those waiting would fare no better, and end.
    void ExpireWaiting(const std::string& key);

    TLoopCore& FLoop;
    THttpsClient* FHttps = nullptr;
    std::optional<std::chrono::steady_clock::time_point> FTimer;
    std::unordered_map<std::string, TServerLoad> FLoads; // by the channel's key
};

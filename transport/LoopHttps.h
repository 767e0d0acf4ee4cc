#pragma once

#include "HttpsClient.h"

#include <chrono>
#include <cstdint>
#include <optional>

class TLoopCore;
struct TExchange;

// The loop's HTTPS side: each query a POST through the process's one HTTPS client, whose
// sockets and timer the loop watches for it.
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
    void Cancel(uint32_t slot, const TExchange& x);

private:
    void CurlAction(int fd, int what);
    void OnHttpsDone(uint32_t slot, const TarneloHttpsDone& done);

    TLoopCore& FLoop;
    THttpsClient* FHttps = nullptr;
    std::optional<std::chrono::steady_clock::time_point> FTimer;
};

#pragma once

#include "EventLoop.h"
#include "LoopHttps.h"
#include "LoopStreams.h"
#include "LoopUdp.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

// The loop's core: a slot per exchange in flight, their deadlines in one min-heap, the wait,
// and the end of each exchange. UDP, streams and HTTPS do their I/O through the few functions
// the core offers below; which of them acts next is the exchange machine's to say.

using TClock = std::chrono::steady_clock;

class TFd {
public:
    TFd() = default;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    TFd(TFd&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) {
            Reset(other.FFd);
            other.FFd = -1;
        }
        return *this;
    }
    ~TFd() { Reset(); }
    int Get() const noexcept { return FFd; }
    void Release() noexcept { FFd = -1; }
    void Reset(int fd = -1) noexcept {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = fd;
    }

private:
    int FFd = -1;
};

// TlsWaiting: for its server's connection to open, or for its identifier to be free on it;
// TlsSent: its query went out on that connection.
enum class TPhase { Udp, TcpConnecting, TcpSending, TcpReading, TlsWaiting, TlsSent, Https };

struct TExchange {
    explicit TExchange(TExchangeRequest&& request);
    size_t Index = 0;
    TEndpoint Server;
    bool Resolved;
    std::shared_ptr<const TChannel> Channel;
    TExchangeMachine Machine;
    std::optional<uint32_t> Connection; // DNS over TLS: the server's connection it is on
    bool Posted = false;                // an HTTPS request is in flight
    TPhase Phase = TPhase::Udp;
    TFd Socket;
    TClock::time_point Started;
    TClock::time_point Deadline;
    std::string TcpOut; // the framed query
    size_t TcpSent = 0;
    TStreamFramer Framer;
    int Error = 0;
};

class TLoopCore {
public:
    TLoopCore(size_t count, const TRequestSource& request, const TLoopSettings& settings,
              const TOutcomeSink& done);
    TLoopCore(const TLoopCore&) = delete;
    TLoopCore& operator=(const TLoopCore&) = delete;

    void Run();
    // Makes the loop a fed one: more() readies the request the source gives next, or says no
    // request is to be had now.
    void Feed(std::function<bool()> more) { FMore = std::move(more); }

    // What UDP, streams and HTTPS use of the core.
    TExchange& At(uint32_t slot) noexcept { return *FSlots[slot]; }
    // Whether slot still holds exchange number index: it may have ended and been taken again.
    bool Live(uint32_t slot, size_t index) const noexcept {
        return slot < FSlots.size() && FSlots[slot] && FSlots[slot]->Index == index;
    }
    bool Watch(const TExchange& x, uint32_t slot, uint32_t events, int op);
    // A TLS connection's socket: its readiness goes to the stream side by the connection's id.
    bool WatchTls(int fd, uint32_t id, uint32_t events, int op);
    // The exchange's time limit starts again now: its query has just gone out after a wait.
    void Restart(uint32_t slot);
    // The exchange is not timed until Restart: its query waits for its turn.
    void Suspend(uint32_t slot);
    // A socket of the UDP pool: its readiness goes to the UDP side.
    bool WatchUdp(int fd, uint32_t socket, uint32_t events, int op);
    void Unwatch(int fd);
    // A socket of the HTTPS client: its readiness goes to the HTTPS side.
    void WatchHttps(int fd, uint32_t events);
    // Does what the machine asked; the exchange may be gone afterwards.
    void Act(uint32_t slot, TAction action);
    // Ends the exchange with errno as a socket error.
    void FailWithErrno(uint32_t slot);
    std::vector<char>& Buffer() noexcept { return FBuffer; }

private:
    struct TDeadline {
        TClock::time_point At;
        uint32_t Slot;
        size_t Index;
        int Retry; // 0: the end; k: the k-th moment to send again
        bool operator>(const TDeadline& other) const { return At > other.At; }
    };

    bool WatchAs(int fd, uint64_t data, uint32_t events, int op);
    uint32_t NewSlot();
    bool HasNext();
    void Start(size_t index);
    void OnReady(uint32_t slot, uint32_t events);
    void Finish(uint32_t slot);
    // Schedules the exchange's next moment after the retried-th resend: the next resend, or
    // its end. One entry per exchange keeps the heap as small as the exchanges in flight.
    void ScheduleAfter(const TExchange& x, uint32_t slot, int retried);
    int MillisecondsToNearestDeadline();
    void ExpireDeadlines();

    size_t FCount;
    const TRequestSource& FRequest;
    std::function<bool()> FMore;
    const TLoopSettings& FSettings;
    const TOutcomeSink& FDone;
    TFd FEpoll;
    std::vector<std::unique_ptr<TExchange>> FSlots;
    std::vector<uint32_t> FFree;
    // Ended exchanges kept for the next to start in: an exchange is a large block, and a run
    // of many servers would otherwise allocate and free one per server.
    std::vector<std::unique_ptr<TExchange>> FSpare;
    std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<>> FHeap;
    std::vector<char> FBuffer = std::vector<char>(65536);
    TUdpSide FUdp{*this, std::min(FSettings.UdpSockets, FSettings.MaxInFlight)};
    TStreamSide FStreams{*this};
    THttpsSide FHttps{*this};
    size_t FNext = 0;
    size_t FInFlight = 0;
    size_t FFinished = 0;
    size_t FFailed = 0;
};

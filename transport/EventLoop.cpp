/*
 * Drives every exchange from one epoll loop. Run starts requests up to MaxInFlight, blocks until
 * the nearest deadline, and routes each readiness event by the mark in its data to the HTTPS
 * client, the TLS streams, the UDP pool or the exchange slot it names. It then expires deadlines.
 * Exchanges live in a slot vector reused through a free list, and finished exchange objects are
 * kept as spares for later requests. Heap entries carry the slot and the request index, so entries
 * left behind by a reused slot are recognised as stale. Each exchange's machine decides the next
 * step and Act carries it out.
 */
#include "EventLoop.h"

#include "LoopCore.h"

#include <sys/epoll.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace {

// Marks an epoll entry as one of the HTTPS client's sockets; the rest is the descriptor.
constexpr uint64_t CurlMark = uint64_t{1} << 63;
// Marks an epoll entry as a TLS connection's; the rest is the connection's id.
constexpr uint64_t TlsMark = uint64_t{1} << 62;
// Marks an epoll entry as a socket of the UDP pool; the rest is the socket's number.
constexpr uint64_t UdpMark = uint64_t{1} << 61;

// A target without a channel is a plain server, reached by datagram first.
TChannelKind KindOf(const TChannel* channel) {
    return channel == nullptr ? TChannelKind::Datagram : channel->Kind;
}

bool IsHttps(const TExchange& x) {
    return x.Channel && x.Channel->Kind == TChannelKind::Https;
}

} // namespace

// Machine reads Channel.get() after Channel has taken the request's pointer. This relies on
// Channel being declared before Machine, because members are initialised in declaration order.
TExchange::TExchange(TExchangeRequest&& request)
    : Server(request.Server), Resolved(request.Resolved), Channel(std::move(request.Channel)),
      Machine(std::move(request.Ask), KindOf(Channel.get())) {}

TLoopCore::TLoopCore(size_t count, const TRequestSource& request, const TLoopSettings& settings,
                     const TOutcomeSink& done)
    : FCount(count), FRequest(request), FSettings(settings), FDone(done) {
    // EPOLL_CLOEXEC keeps the epoll descriptor out of any exec'd child.
    FEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (FEpoll.Get() < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll");
    }
}

void TLoopCore::Run() {
    auto lastProgress = TClock::now();
    std::vector<epoll_event> events(1024);
    for (;;) {
        // New requests are started before the finish check, so a fed loop whose count starts at 0
        // grows before it can end.
        while (FInFlight < FSettings.MaxInFlight && HasNext()) {
            Start(FNext++);
        }
        if (FFinished == FCount) {
            break;
        }
        FUdp.Flush();
        const int wait = MillisecondsToNearestDeadline();
        // On EINTR n is -1, so no event is handled and the loop goes round again.
        const int n =
            ::epoll_wait(FEpoll.Get(), events.data(), static_cast<int>(events.size()), wait);
        if (n < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            if ((events[i].data.u64 & CurlMark) != 0) {
                FHttps.OnCurlReady(static_cast<int>(events[i].data.u64 & ~CurlMark),
                                   events[i].events);
                continue;
            }
            if ((events[i].data.u64 & TlsMark) != 0) {
                // The cast keeps the low 32 bits, which drops bit 62 and leaves the connection id.
                FStreams.OnTlsReady(static_cast<uint32_t>(events[i].data.u64), events[i].events);
                continue;
            }
            if ((events[i].data.u64 & UdpMark) != 0) {
                FUdp.OnReady(static_cast<uint32_t>(events[i].data.u64 & ~UdpMark),
                             events[i].events);
                continue;
            }
            const auto slot = static_cast<uint32_t>(events[i].data.u64);
            // An exchange finished earlier in this batch has a null slot or one already reused, so
            // its late event is dropped here.
            if (slot < FSlots.size() && FSlots[slot]) {
                OnReady(slot, events[i].events);
            }
        }
        FStreams.AfterEvents();
        FHttps.AfterEvents();
        ExpireDeadlines();
        if (FSettings.Progress && TClock::now() - lastProgress >= std::chrono::milliseconds(100)) {
            lastProgress = TClock::now();
            FSettings.Progress(FNext, FFinished, FFailed);
        }
    }
}

bool TLoopCore::HasNext() {
    if (FNext < FCount) {
        return true;
    }
    // A fed loop counts a request once the feed has one.
    if (FMore && FMore()) {
        // Growing FCount keeps FFinished == FCount from ending the loop while the feed still gives
        // requests.
        ++FCount;
        return true;
    }
    return false;
}

uint32_t TLoopCore::NewSlot() {
    if (!FFree.empty()) {
        const uint32_t slot = FFree.back();
        FFree.pop_back();
        return slot;
    }
    FSlots.emplace_back();
    return static_cast<uint32_t>(FSlots.size() - 1);
}

void TLoopCore::Start(size_t index) {
    const uint32_t slot = NewSlot();
    if (FSpare.empty()) {
        // A spare exchange object is overwritten with the new request rather than allocated
        // afresh.
        FSlots[slot] = std::make_unique<TExchange>(FRequest(index));
    } else {
        FSlots[slot] = std::move(FSpare.back());
        FSpare.pop_back();
        *FSlots[slot] = TExchange(FRequest(index));
    }
    TExchange& x = *FSlots[slot];
    x.Index = index;
    x.Started = TClock::now();
    x.Deadline = x.Started + std::chrono::milliseconds(FSettings.TimeoutMs);
    // An unresolved target still counts as in flight, so Finish can balance the count.
    ++FInFlight;
    if (!x.Resolved) {
        x.Machine.Result().Status = TExchangeStatus::Unresolved;
        Finish(slot);
        return;
    }
    // The first timer goes in before the machine acts, so even an exchange that sends at once has
    // a deadline.
    ScheduleAfter(x, slot, 0);
    Act(slot, x.Machine.Start());
}

void TLoopCore::ScheduleAfter(const TExchange& x, uint32_t slot, int retried) {
    const int k = retried + 1;
    // With Tries 1, k is 1 and only the final deadline (Retry 0) is queued; exchanges over a
    // channel never get UDP retries.
    if (k >= FSettings.Tries || x.Channel) {
        FHeap.push({x.Deadline, slot, x.Index, 0});
        return;
    }
    // 3 tries in 5000 ms go out at 0, 1667 and 3333 ms.
    const auto at =
        x.Started + std::chrono::microseconds(static_cast<long long>(FSettings.TimeoutMs) * 1000 *
                                              k / FSettings.Tries);
    FHeap.push({at, slot, x.Index, k});
}

void TLoopCore::Act(uint32_t slot, TAction action) {
    TExchange& x = *FSlots[slot];
    switch (action) {
    case TAction::Wait:
        return;
    case TAction::SendUdp:
        FUdp.SendUdp(slot);
        return;
    case TAction::StartTcp:
        // Moving to a stream gives the UDP pool socket back and stops watching the old socket
        // before a new connection is made.
        FUdp.Release(slot, x.Server);
        if (x.Socket.Get() >= 0) {
            Unwatch(x.Socket.Get());
        }
        if (IsHttps(x)) {
            FHttps.PostHttps(slot);
        } else {
            FStreams.StartTcp(slot);
        }
        return;
    case TAction::SendStream:
        if (IsHttps(x)) {
            FHttps.PostHttps(slot);
        } else {
            FStreams.SendStream(slot);
        }
        return;
    case TAction::Done:
        Finish(slot);
        return;
    }
}

// The entry's data says whose readiness it is: an exchange's slot, or a mark and a number.
bool TLoopCore::WatchAs(int fd, uint64_t data, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(FEpoll.Get(), op, fd, &ev) == 0;
}

bool TLoopCore::Watch(const TExchange& x, uint32_t slot, uint32_t events, int op) {
    // A plain slot number carries none of the three marks, so Run treats it as an exchange's own
    // socket.
    return WatchAs(x.Socket.Get(), slot, events, op);
}

bool TLoopCore::WatchTls(int fd, uint32_t id, uint32_t events, int op) {
    return WatchAs(fd, TlsMark | id, events, op);
}

void TLoopCore::Restart(uint32_t slot) {
    TExchange& x = *FSlots[slot];
    x.Deadline = TClock::now() + std::chrono::milliseconds(FSettings.TimeoutMs);
    // The older heap entry stays behind, and ExpireDeadlines skips it because its time no longer
    // equals Deadline.
    FHeap.push({x.Deadline, slot, x.Index, 0});
}

void TLoopCore::Suspend(uint32_t slot) {
    // No final-deadline entry can match the maximum time point, so the exchange has no time limit
    // until Restart.
    FSlots[slot]->Deadline = TClock::time_point::max();
}

bool TLoopCore::WatchUdp(int fd, uint32_t socket, uint32_t events, int op) {
    return WatchAs(fd, UdpMark | socket, events, op);
}

void TLoopCore::Unwatch(int fd) {
    ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void TLoopCore::WatchHttps(int fd, uint32_t events) {
    const uint64_t data = CurlMark | static_cast<uint32_t>(fd);
    // MOD fails for a descriptor not yet registered, which is then added.
    if (!WatchAs(fd, data, events, EPOLL_CTL_MOD)) {
        WatchAs(fd, data, events, EPOLL_CTL_ADD);
    }
}

void TLoopCore::OnReady(uint32_t slot, uint32_t events) {
    // Only streams watch a descriptor of their exchange's own; UDP goes through the pool.
    if (FSlots[slot]->Phase != TPhase::Udp) {
        FStreams.OnReady(slot, events);
    }
}

void TLoopCore::FailWithErrno(uint32_t slot) {
    TExchange& x = *FSlots[slot];
    // errno must still hold the failing call's code, so this has to run before any other system
    // call.
    x.Error = errno;
    x.Machine.Result().Status = TExchangeStatus::SocketError;
    Finish(slot);
}

// Ends the exchange and hands its outcome over; the slot is free afterwards.
void TLoopCore::Finish(uint32_t slot) {
    // Taking ownership first leaves the slot null, so later events and heap entries for it are
    // ignored.
    std::unique_ptr<TExchange> owned = std::move(FSlots[slot]);
    FFree.push_back(slot);
    FUdp.Release(slot, owned->Server);
    FHttps.Cancel(slot, *owned);
    FStreams.Close(*owned);
    owned->Socket.Reset();
    TExchangeOutcome outcome;
    outcome.Result = std::move(owned->Machine.Result());
    outcome.Error = owned->Error;
    outcome.RoundTripMs =
        std::chrono::duration<double, std::milli>(TClock::now() - owned->Started).count();
    --FInFlight;
    ++FFinished;
    if (outcome.Result.Status != TExchangeStatus::Ok) {
        ++FFailed;
    }
    const size_t index = owned->Index;
    // The index is read before the object moves to the spares, and done runs last, once the loop's
    // counters are already current.
    FSpare.push_back(std::move(owned));
    FDone(index, std::move(outcome));
}

int TLoopCore::MillisecondsToNearestDeadline() {
    // Stale tops are dropped so they cannot set a wait time that is too short.
    while (!FHeap.empty() && !Live(FHeap.top().Slot, FHeap.top().Index)) {
        FHeap.pop();
    }
    // Pending stream work means the loop must not block.
    if (FStreams.HasWork()) {
        return 0;
    }
    std::optional<TClock::time_point> next = FHttps.Timer();
    if (!FHeap.empty() && (!next || FHeap.top().At < *next)) {
        next = FHeap.top().At;
    }
    if (!next) {
        // With nothing timed, the loop does not wait while requests remain to start; otherwise it
        // sleeps up to 100 ms.
        return FNext < FCount ? 0 : 100;
    }
    // Rounding up means 0.4 ms left waits 1 ms instead of spinning. Capping at 100 ms (250 ms left
    // gives 100) keeps progress reports and feed polling going.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - TClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

void TLoopCore::ExpireDeadlines() {
    const auto now = TClock::now();
    while (!FHeap.empty() && FHeap.top().At <= now) {
        const TDeadline d = FHeap.top();
        FHeap.pop();
        if (!Live(d.Slot, d.Index)) {
            continue;
        }
        TExchange& x = *FSlots[d.Slot];
        if (d.Retry == 0 && d.At != x.Deadline) {
            continue; // the time limit started again since
        }
        if (d.Retry == 0) {
            Act(d.Slot, x.Machine.OnDeadline());
            continue;
        }
        // Later retry moments are queued even after the exchange leaves UDP, but only a UDP-phase
        // exchange resends.
        ScheduleAfter(x, d.Slot, d.Retry);
        if (x.Phase == TPhase::Udp) {
            Act(d.Slot, x.Machine.OnRetry());
        }
    }
}

const char* TransportOf(const TTarget& target, const TExchangeResult& result) {
    return TransportName(KindOf(target.Channel.get()), result.OverTcp);
}

void RunExchanges(size_t count, const TRequestSource& request, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    TLoopCore loop(count, request, settings, done);
    loop.Run();
}

void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    // The lambda returns a copy of each request; the vector outlives it because Run returns before
    // this function does.
    const TRequestSource source = [&](size_t i) { return requests[i]; };
    RunExchanges(requests.size(), source, settings, done);
}

void RunExchanges(const TRequestFeed& feed, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    std::optional<TExchangeRequest> fed;
    // Run calls HasNext, which fills fed through the feed, and then calls Start exactly once,
    // which moves that request out.
    const TRequestSource source = [&fed](size_t) { return std::move(*fed); };
    TLoopCore loop(0, source, settings, done);
    loop.Feed([&] {
        fed = feed();
        return fed.has_value();
    });
    loop.Run();
}

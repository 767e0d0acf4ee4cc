/*
 * Carries each exchange's query as a POST through the shared HTTPS client, and bridges the
 * client's socket and timer requests to the loop's epoll and its turns. PostHttps either admits a
 * POST or queues it under the server's key in FLoads. Post hands it to the module, tagged with
 * slot and index. CurlAction drains finished transfers, gives back their server's turn through
 * Ended, and passes each result to OnHttpsDone, which turns the module's kind into a machine
 * event. A server's limit rises from 6 to 100 once one of its responses came over HTTP/2.
 */
#include "LoopHttps.h"

#include "LoopCore.h"

#include <sys/epoll.h>

namespace {

// Index goes in the upper 32 bits and slot in the lower, so a finished transfer is matched only
// while the slot still holds that exchange; slot 3, index 7 gives 0x0000000700000003.
uint64_t Tag(uint32_t slot, size_t index) {
    return (static_cast<uint64_t>(index) << 32) | slot;
}

// POSTs in flight to one server: HTTP/1.1 clients keep to 6 connections a server, and HTTP/2
// servers commonly allow 100 streams.
constexpr size_t Http1Parallel = 6;
constexpr size_t Http2Parallel = 100;

} // namespace

// The client outlives this side, so it must stop calling hooks on it.
THttpsSide::~THttpsSide() {
    if (FHttps != nullptr) {
        FHttps->Bind(nullptr);
    }
}

// Module bits become epoll bits: In|Out gives EPOLLIN|EPOLLOUT, and removal unwatches the fd.
void THttpsSide::OnCurlSocket(int fd, int events) {
    if (events == TarneloPollRemove) {
        FLoop.Unwatch(fd);
        return;
    }
    FLoop.WatchHttps(fd, ((events & TarneloPollIn) != 0 ? EPOLLIN : 0u) |
                             ((events & TarneloPollOut) != 0 ? EPOLLOUT : 0u));
}

// Negative means no timer; otherwise an absolute moment that AfterEvents compares with now.
void THttpsSide::OnCurlTimer(long milliseconds) {
    if (milliseconds < 0) {
        FTimer.reset();
    } else {
        FTimer = TClock::now() + std::chrono::milliseconds(milliseconds);
    }
}

// The client is fetched and bound on first use; failing that, the exchange ends with an Http
// status and the module's reason.
void THttpsSide::PostHttps(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    std::string reason;
    if (FHttps == nullptr) {
        FHttps = THttpsClient::Get(reason);
        if (FHttps == nullptr) {
            FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, reason));
            return;
        }
        FHttps->Bind(this);
    }
    x.Phase = TPhase::Https;
    // Cancel here skips Ended, so the InFlight count taken for the old POST carries over to the
    // new one.
    if (x.Posted) {
        // In place of the request in flight: its turn stays this one's.
        FHttps->Api().HttpsCancel(FHttps->Handle(), Tag(slot, x.Index));
        x.Posted = false;
        Post(slot);
        return;
    }
    TServerLoad& load = FLoads[x.Channel->Key];
    // With 6 in flight to an HTTP/1.1 server, a seventh is queued and its timing suspended.
    if (load.InFlight >= (load.Http2 ? Http2Parallel : Http1Parallel)) {
        load.Waiting.emplace_back(slot, x.Index);
        FLoop.Suspend(slot);
        return;
    }
    ++load.InFlight;
    Post(slot);
}

// Time left is rounded up to whole milliseconds with a floor of 1: 2.3 ms left gives 3, and a
// passed deadline gives 1. On failure Posted is cleared and the turn given back before the machine
// acts.
void THttpsSide::Post(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    void* handle = FHttps->Handle();
    const std::string& body = x.Machine.Query().Bytes;
    const long left = std::max<long>(
        1, static_cast<long>(
               std::chrono::ceil<std::chrono::milliseconds>(x.Deadline - TClock::now()).count()));
    char text[TarneloReasonSize] = {};
    x.Posted = true;
    if (FHttps->Api().HttpsPost(handle, x.Channel->Url.c_str(), x.Channel->Resolve.c_str(),
                                body.data(), body.size(), Tag(slot, x.Index), left, text) != 0) {
        x.Posted = false;
        Ended(x.Channel->Key);
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, text));
    }
}

// Waiters are admitted while there is room; an entry whose slot was reused or whose exchange is
// already posted is dropped without taking a turn. The load is looked up again on each pass
// because Post may fail and reach Ended itself.
void THttpsSide::Ended(const std::string& key) {
    --FLoads[key].InFlight;
    for (;;) {
        TServerLoad& load = FLoads[key];
        if (load.Waiting.empty() || load.InFlight >= (load.Http2 ? Http2Parallel : Http1Parallel)) {
            return;
        }
        const auto [slot, index] = load.Waiting.front();
        load.Waiting.pop_front();
        if (FLoop.Live(slot, index) && !FLoop.At(slot).Posted) {
            ++load.InFlight;
            FLoop.Restart(slot); // timed from its sending, not while it waited
            Post(slot);
        }
    }
}

// Hangup and error are reported as readable so the module reads and meets the failure itself.
void THttpsSide::OnCurlReady(int fd, uint32_t events) {
    int what = 0;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        what |= TarneloPollIn;
    }
    if ((events & EPOLLOUT) != 0) {
        what |= TarneloPollOut;
    }
    CurlAction(fd, what);
}

// fd -1 with no bits tells the module its timer ran out; the timer is cleared first because the
// module may set a new one during the call.
void THttpsSide::AfterEvents() {
    if (FTimer && *FTimer <= TClock::now()) {
        FTimer.reset();
        CurlAction(-1, 0);
    }
}

// Only a posted request holds a turn. On a timeout, the server's waiters end before that turn is
// given back, so Ended sends none of them.
void THttpsSide::Cancel(uint32_t slot, TExchange& x) {
    if (x.Posted && FHttps != nullptr) {
        FHttps->Api().HttpsCancel(FHttps->Handle(), Tag(slot, x.Index));
        x.Posted = false;
        if (x.Machine.Result().Status == TExchangeStatus::TimedOut) {
            ExpireWaiting(x.Channel->Key);
        }
        Ended(x.Channel->Key);
    }
}

// The queue is swapped out first, so exchanges ended here and any Ended reached meanwhile see none
// of these entries.
void THttpsSide::ExpireWaiting(const std::string& key) {
    std::deque<std::pair<uint32_t, size_t>> waiting;
    waiting.swap(FLoads[key].Waiting);
    for (const auto& [slot, index] : waiting) {
        if (FLoop.Live(slot, index) && !FLoop.At(slot).Posted) {
            FLoop.Act(slot, FLoop.At(slot).Machine.OnDeadline());
        }
    }
}

void THttpsSide::CurlAction(int fd, int what) {
    if (FHttps == nullptr) {
        return;
    }
    void* handle = FHttps->Handle();
    FHttps->Api().HttpsAction(handle, fd, what);
    TarneloHttpsDone done{};
    while (FHttps->Api().HttpsNextDone(handle, &done) != 0) {
        const auto slot = static_cast<uint32_t>(done.Tag & 0xFFFFFFFFu);
        const size_t index = static_cast<size_t>(done.Tag >> 32);
        // The slot no longer holds the exchange this transfer was made for.
        if (!FLoop.Live(slot, index)) {
            continue;
        }
        TExchange& x = FLoop.At(slot);
        x.Posted = false;
        // An HTTP/2 server takes many more at once.
        FLoads[x.Channel->Key].Http2 |= done.Http2 != 0;
        // Expiring the waiters before Ended leaves it none to send.
        if (done.Kind == TarneloHttpsTimedOut) {
            ExpireWaiting(x.Channel->Key);
        }
        Ended(x.Channel->Key);
        OnHttpsDone(slot, done);
    }
}

// How the module says the request ended; what the response means is the machine's to say.
void THttpsSide::OnHttpsDone(uint32_t slot, const TarneloHttpsDone& done) {
    TExchange& x = FLoop.At(slot);
    // The listed kinds are failures; any other kind is a response, whose status, content type,
    // truncation flag and body (a view over the module's bytes) go to the machine.
    switch (done.Kind) {
    case TarneloHttpsRefused:
        FLoop.Act(slot, x.Machine.OnRefused());
        return;
    case TarneloHttpsTimedOut:
        FLoop.Act(slot, x.Machine.OnDeadline());
        return;
    case TarneloHttpsTls:
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, done.Reason));
        return;
    case TarneloHttpsClosed:
        FLoop.Act(slot, x.Machine.OnNotTls(TChannelFault::Closed));
        return;
    case TarneloHttpsNotTls:
        FLoop.Act(slot, x.Machine.OnNotTls(TChannelFault::NotTls));
        return;
    case TarneloHttpsFailed:
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, done.Reason));
        return;
    default:
        break;
    }
    FLoop.Act(slot,
              x.Machine.OnHttpsResponse(
                  done.HttpStatus, done.ContentType, done.BodyTooLong != 0,
                  std::string_view(reinterpret_cast<const char*>(done.Body), done.BodyLength)));
}

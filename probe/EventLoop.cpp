/*
 * Runs many DNS exchanges at once on one epoll instance. Each exchange lives in a numbered slot.
 * Its TExchangeMachine decides the next step from what the loop reports: datagrams, stream
 * messages, refusals, stream failures, retry moments and the deadline. Act carries that decision
 * out. A request is built from its index only when a place opens among MaxInFlight, and deadlines
 * wait in a min-heap. Each finished exchange goes to the sink with its index, in the order the
 * exchanges finish.
 */
#include "EventLoop.h"

#include "DnsProtocol.h"
#include "Message.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <queue>
#include <system_error>

using namespace DnsProtocol;

namespace {

using Clock = std::chrono::steady_clock;

// Per readiness, at most this many datagrams or stream bytes are taken from one socket, so no
// peer can hold the loop while the others' deadlines pass.
constexpr int DatagramBudget = 16;
// ReadStream reads up to this many bytes into FBuffer, so this must not exceed FBuffer's size.
constexpr size_t StreamBudget = 65536;

// Owns one descriptor and closes it when reset or destroyed; closing a socket also takes it out of
// the epoll set.
class TFd {
public:
    TFd() = default;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Reset(); }
    int Get() const noexcept { return FFd; }
    void Reset(int fd = -1) noexcept {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = fd;
    }

private:
    int FFd = -1;
};

// Udp lasts through every resend; the three TCP phases follow in order once the machine asks for
// TCP.
enum class TPhase { Udp, TcpConnecting, TcpSending, TcpReading };

struct TExchange {
    explicit TExchange(TExchangeRequest&& request)
        : Server(request.Server), Resolved(request.Resolved), Machine(std::move(request.Ask)) {}
    size_t Index = 0;
    TEndpoint Server;
    // When false, the exchange ends at once as Unresolved, without a socket.
    bool Resolved;
    TExchangeMachine Machine;
    TPhase Phase = TPhase::Udp;
    TFd Socket;
    Clock::time_point Started;
    Clock::time_point Deadline;
    std::string TcpOut; // the framed query
    size_t TcpSent = 0;
    // The stream's framing: the length prefix as it arrives, then the message it announces.
    unsigned char LengthBytes[2] = {};
    // LengthHave runs from 0 to 2; prefix bytes 0x01 0x2C give an Expected of 300.
    int LengthHave = 0;
    size_t Expected = 0;
    std::string Message;
    int Error = 0;
};

class TLoop {
public:
    // Keeps references to request, settings and done, which must outlive Run.
    TLoop(size_t count, const TRequestSource& request, const TLoopSettings& settings,
          const TOutcomeSink& done)
        : FCount(count), FRequest(request), FSettings(settings), FDone(done) {
        FEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (FEpoll.Get() < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll");
        }
    }

    // Each round starts exchanges up to MaxInFlight, waits at most until the nearest deadline,
    // handles the ready sockets, fires the due deadlines and reports progress at most every 100
    // ms.
    void Run() {
        auto lastProgress = Clock::now();
        std::vector<epoll_event> events(1024);
        while (FFinished < FCount) {
            while (FNext < FCount && FInFlight < FSettings.MaxInFlight) {
                Start(FNext++);
            }
            // Starting can finish exchanges at once (unresolved, socket errors), so everything may
            // be done before any wait.
            if (FFinished == FCount) {
                break;
            }
            const int wait = MillisecondsToNearestDeadline();
            const int n =
                ::epoll_wait(FEpoll.Get(), events.data(), static_cast<int>(events.size()), wait);
            if (n < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                const auto slot = static_cast<uint32_t>(events[i].data.u64);
                // An exchange that finished earlier in this batch leaves its slot empty; only
                // Start refills a slot, and it runs before the next wait.
                if (slot < FSlots.size() && FSlots[slot]) {
                    OnReady(slot, events[i].events);
                }
            }
            ExpireDeadlines();
            if (FSettings.Progress &&
                Clock::now() - lastProgress >= std::chrono::milliseconds(100)) {
                lastProgress = Clock::now();
                FSettings.Progress(FNext, FFinished, FFailed);
            }
        }
    }

private:
    // Index tells apart an entry meant for a slot's later occupant, so entries are never removed,
    // only skipped once stale.
    struct TDeadline {
        Clock::time_point At;
        uint32_t Slot;
        size_t Index;
        bool Retry; // a moment to send again, not the end
        bool operator>(const TDeadline& other) const { return At > other.At; }
    };

    // Slot numbers are stored in epoll's data field, so freed numbers are reused before the vector
    // grows.
    uint32_t NewSlot() {
        if (!FFree.empty()) {
            const uint32_t slot = FFree.back();
            FFree.pop_back();
            return slot;
        }
        FSlots.emplace_back();
        return static_cast<uint32_t>(FSlots.size() - 1);
    }

    void Start(size_t index) {
        const uint32_t slot = NewSlot();
        FSlots[slot] = std::make_unique<TExchange>(FRequest(index));
        TExchange& x = *FSlots[slot];
        x.Index = index;
        x.Started = Clock::now();
        x.Deadline = x.Started + std::chrono::milliseconds(FSettings.TimeoutMs);
        // This is counted before the unresolved check because Finish subtracts it again.
        ++FInFlight;
        if (!x.Resolved) {
            x.Machine.Result().Status = TExchangeStatus::Unresolved;
            Finish(slot);
            return;
        }
        FHeap.push({x.Deadline, slot, index, false});
        // 3 tries in 5000 ms go out at 0, 1667 and 3333 ms.
        for (int k = 1; k < FSettings.Tries; ++k) {
            const auto at =
                x.Started + std::chrono::microseconds(static_cast<long long>(FSettings.TimeoutMs) *
                                                      1000 * k / FSettings.Tries);
            FHeap.push({at, slot, index, true});
        }
        // The machine's first action may already finish the exchange, so x is not used after this.
        Act(slot, x.Machine.Start());
    }

    // Does what the machine asked; the exchange may be gone afterwards.
    void Act(uint32_t slot, TAction action) {
        TExchange& x = *FSlots[slot];
        switch (action) {
        case TAction::Wait:
            return;
        case TAction::SendUdp:
            SendUdp(slot);
            return;
        // The UDP socket leaves the epoll set before StartTcp replaces and closes it.
        case TAction::StartTcp:
            ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, x.Socket.Get(), nullptr);
            StartTcp(slot);
            return;
        case TAction::Done:
            Finish(slot);
            return;
        }
    }

    // The socket is made on the first send and kept for the resends, so a reply to any try is
    // heard on it.
    void SendUdp(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        if (x.Socket.Get() < 0) {
            x.Socket.Reset(::socket(x.Server.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    IPPROTO_UDP));
            // A connected socket hears the ICMP error of a closed port: refused at once, not
            // at the deadline. Datagrams from elsewhere were never the reply anyway.
            if (x.Socket.Get() < 0 ||
                ::connect(x.Socket.Get(), x.Server.Sockaddr(), x.Server.Length) != 0 ||
                !Watch(x, slot, EPOLLIN, EPOLL_CTL_ADD)) {
                FailWithErrno(slot);
                return;
            }
        }
        const std::string& bytes = x.Machine.Query().Bytes;
        ssize_t sent = 0;
        do {
            sent = ::send(x.Socket.Get(), bytes.data(), bytes.size(), 0);
        } while (sent < 0 && errno == EINTR);
        // A refusal on send carries the ICMP error an earlier datagram caused; other send errors
        // end the exchange as SocketError.
        if (sent < 0 && errno == ECONNREFUSED) {
            Act(slot, x.Machine.OnRefused()); // an earlier send's ICMP error
        } else if (sent < 0) {
            FailWithErrno(slot);
        }
    }

    // The query is framed once, with its length from EncodeWord in front, and is written only
    // after the non-blocking connect completes.
    void StartTcp(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        x.Socket.Reset(
            ::socket(x.Server.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (x.Socket.Get() < 0) {
            Act(slot, x.Machine.OnStreamFailed());
            return;
        }
        const int one = 1;
        ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string& query = x.Machine.Query().Bytes;
        x.TcpOut = EncodeWord(static_cast<uint16_t>(query.size())) + query;
        x.TcpSent = 0;
        const int rc = ::connect(x.Socket.Get(), x.Server.Sockaddr(), x.Server.Length);
        x.Phase = TPhase::TcpConnecting;
        // A refusal is told apart from other failures so the machine can react to each one;
        // EINPROGRESS is the normal result of a non-blocking connect.
        if (rc != 0 && errno == ECONNREFUSED) {
            Act(slot, x.Machine.OnRefused());
        } else if ((rc != 0 && errno != EINPROGRESS) || !Watch(x, slot, EPOLLOUT, EPOLL_CTL_ADD)) {
            Act(slot, x.Machine.OnStreamFailed());
        }
    }

    bool Watch(TExchange& x, uint32_t slot, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = slot;
        return ::epoll_ctl(FEpoll.Get(), op, x.Socket.Get(), &ev) == 0;
    }

    void OnReady(uint32_t slot, uint32_t events) {
        TExchange& x = *FSlots[slot];
        switch (x.Phase) {
        case TPhase::Udp:
            ReadDatagrams(slot);
            return;
        // Writability means the connect has ended; SO_ERROR says whether it worked.
        case TPhase::TcpConnecting: {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(x.Socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error == ECONNREFUSED) {
                Act(slot, x.Machine.OnRefused());
                return;
            }
            if ((events & (EPOLLERR | EPOLLHUP)) != 0 || error != 0) {
                Act(slot, x.Machine.OnStreamFailed());
                return;
            }
            x.Phase = TPhase::TcpSending;
            SendTcp(slot);
            return;
        }
        case TPhase::TcpSending:
            SendTcp(slot);
            return;
        case TPhase::TcpReading:
            ReadStream(slot);
            return;
        }
    }

    // Level-triggered epoll reports the socket again while datagrams remain, so leaving after 16
    // loses none. MSG_TRUNC makes recvfrom return a datagram's full length even when it did not
    // fit, hence the clamp below.
    void ReadDatagrams(uint32_t slot) {
        for (int budget = DatagramBudget; budget > 0; --budget) {
            TExchange& x = *FSlots[slot];
            TEndpoint from;
            from.Length = sizeof from.Address;
            const ssize_t got =
                ::recvfrom(x.Socket.Get(), FBuffer.data(), FBuffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from.Address), &from.Length);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == ECONNREFUSED) {
                    Act(slot, x.Machine.OnRefused());
                }
                return; // nothing more to read
            }
            const std::string_view datagram(FBuffer.data(),
                                            std::min(static_cast<size_t>(got), FBuffer.size()));
            const TAction action = x.Machine.OnDatagram(datagram, from, x.Server);
            if (action != TAction::Wait) {
                Act(slot, action);
                return;
            }
        }
    }

    // Partial sends resume on the next EPOLLOUT, and MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE. Once everything is sent, the socket is watched for input and for
    // the peer closing.
    void SendTcp(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        while (x.TcpSent < x.TcpOut.size()) {
            const ssize_t sent = ::send(x.Socket.Get(), x.TcpOut.data() + x.TcpSent,
                                        x.TcpOut.size() - x.TcpSent, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Watch(x, slot, EPOLLOUT, EPOLL_CTL_MOD);
                return;
            }
            if (sent <= 0) {
                Act(slot, x.Machine.OnStreamFailed());
                return;
            }
            x.TcpSent += static_cast<size_t>(sent);
        }
        x.Phase = TPhase::TcpReading;
        if (!Watch(x, slot, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) {
            Act(slot, x.Machine.OnStreamFailed());
        }
    }

    // Takes what one read brings, message by message; a message that is not the reply costs
    // its own bytes and nothing more.
    void ReadStream(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        ssize_t got = 0;
        do {
            got = ::recv(x.Socket.Get(), FBuffer.data(), StreamBudget, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got <= 0) {
            Act(slot, x.Machine.OnStreamFailed()); // closed before a whole reply came
            return;
        }
        std::string_view chunk(FBuffer.data(), static_cast<size_t>(got));
        while (!chunk.empty()) {
            if (x.LengthHave < 2) {
                x.LengthBytes[x.LengthHave++] = static_cast<unsigned char>(chunk.front());
                chunk.remove_prefix(1);
                if (x.LengthHave < 2) {
                    continue;
                }
                x.Expected = (x.LengthBytes[0] << 8) | x.LengthBytes[1];
                x.Message.clear();
            }
            // take never exceeds what the frame still needs, so the rest of the chunk starts the
            // next frame.
            const size_t take = std::min(chunk.size(), x.Expected - x.Message.size());
            if (x.Message.empty() && take < x.Expected) {
                x.Message.reserve(x.Expected); // one allocation for a message that comes in parts
            }
            x.Message.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (x.Message.size() < x.Expected) {
                continue;
            }
            x.LengthHave = 0;
            const TAction action = x.Machine.OnStreamMessage(std::move(x.Message));
            x.Message.clear();
            if (action != TAction::Wait) {
                Act(slot, action);
                return;
            }
        }
    }

    // This is called straight after the failing call, while errno still holds that call's error.
    void FailWithErrno(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        x.Error = errno;
        x.Machine.Result().Status = TExchangeStatus::SocketError;
        Finish(slot);
    }

    // Ends the exchange and hands its outcome over; the slot is free afterwards.
    void Finish(uint32_t slot) {
        std::unique_ptr<TExchange> owned = std::move(FSlots[slot]);
        FFree.push_back(slot);
        owned->Socket.Reset();
        TExchangeOutcome outcome;
        outcome.Result = std::move(owned->Machine.Result());
        outcome.Error = owned->Error;
        outcome.RoundTripMs =
            std::chrono::duration<double, std::milli>(Clock::now() - owned->Started).count();
        --FInFlight;
        ++FFinished;
        if (outcome.Result.Status != TExchangeStatus::Ok) {
            ++FFailed;
        }
        const size_t index = owned->Index;
        owned.reset();
        FDone(index, std::move(outcome));
    }

    // A deadline is live only while its slot holds the same request index it was made for.
    bool Live(const TDeadline& d) const {
        return d.Slot < FSlots.size() && FSlots[d.Slot] && FSlots[d.Slot]->Index == d.Index;
    }

    // Stale entries are dropped first so that a dead deadline cannot shorten the wait. The wait is
    // capped at 100 ms to keep progress reports on pace, and rounded up so the loop does not wake
    // just before a deadline. An empty heap with requests still to start returns 0.
    int MillisecondsToNearestDeadline() {
        while (!FHeap.empty() && !Live(FHeap.top())) {
            FHeap.pop();
        }
        if (FHeap.empty()) {
            return FNext < FCount ? 0 : 100;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(FHeap.top().At - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
    }

    // Retry moments act only while the exchange is still on UDP; the final deadline acts in every
    // phase. Act may free a slot, and the Live check catches that for later entries.
    void ExpireDeadlines() {
        const auto now = Clock::now();
        while (!FHeap.empty() && FHeap.top().At <= now) {
            const TDeadline d = FHeap.top();
            FHeap.pop();
            if (!Live(d)) {
                continue;
            }
            TExchange& x = *FSlots[d.Slot];
            if (!d.Retry) {
                Act(d.Slot, x.Machine.OnDeadline());
            } else if (x.Phase == TPhase::Udp) {
                Act(d.Slot, x.Machine.OnRetry());
            }
        }
    }

    size_t FCount;
    const TRequestSource& FRequest;
    const TLoopSettings& FSettings;
    const TOutcomeSink& FDone;
    TFd FEpoll;
    std::vector<std::unique_ptr<TExchange>> FSlots;
    std::vector<uint32_t> FFree;
    std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<>> FHeap;
    // One buffer serves every socket: a datagram or chunk viewed in it is handled before the next
    // read.
    std::vector<char> FBuffer = std::vector<char>(65536);
    size_t FNext = 0;
    size_t FInFlight = 0;
    size_t FFinished = 0;
    size_t FFailed = 0;
};

} // namespace

// Returns once all count exchanges have finished, or at once when count is 0; epoll failures throw
// std::system_error.
void RunExchanges(size_t count, const TRequestSource& request, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    TLoop loop(count, request, settings, done);
    loop.Run();
}

void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    // Each call copies the request, since Start moves out of whatever the source returns.
    const TRequestSource source = [&](size_t i) { return requests[i]; };
    RunExchanges(requests.size(), source, settings, done);
}

/*
 * Drives many DNS exchanges at once over one epoll descriptor. RunExchanges builds a TLoop that
 * starts requests in index order up to MaxInFlight, each as a TExchange owned by FSlots[index];
 * the epoll event data carries that index, so once an exchange finishes and its slot is empty,
 * later events and old heap entries for it are ignored. An exchange asks over UDP and, on a
 * truncated reply, moves through TCP connecting, sending and reading; every path ends in Finish,
 * which frees the exchange and calls done. Deadlines sit in a min-heap and are dropped lazily, and
 * one 64 KiB buffer serves every read.
 */
#include "EventLoop.h"

#include "DnsProtocol.h"
#include "Message.h"
#include "StringLists.h"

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

// Owns one descriptor and closes it on Reset or destruction; a move hands the descriptor over and
// leaves the source at -1.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) noexcept : FFd(fd) {}
    TFd(TFd&& other) noexcept : FFd(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    ~TFd() { Reset(); }
    int Get() const noexcept { return FFd; }
    int Release() noexcept {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1) noexcept {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = fd;
    }

private:
    int FFd = -1;
};

enum class TPhase { Udp, TcpConnecting, TcpSending, TcpReading };

// One request in flight. Deadline is set once at start and covers the EDNS retry and any TCP
// attempt alike.
struct TExchange {
    size_t Index = 0;
    TPhase Phase = TPhase::Udp;
    TFd Socket;
    TQueryMessage Query;
    bool Edns = true;
    Clock::time_point Started;
    Clock::time_point Deadline;
    std::string TcpOut;    // the framed query still to send
    std::string TcpIn;     // what has arrived of the framed reply
    std::string Truncated; // the truncated UDP reply, shown if TCP fails
    TExchangeOutcome Outcome;
};

class TLoop {
public:
    TLoop(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
          const std::function<void(size_t, TExchangeOutcome&&)>& done)
        : FRequests(requests), FSettings(settings), FDone(done),
          FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FSlots(requests.size()) {
        if (FEpoll.Get() < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll");
        }
    }

    void Run() {
        auto lastProgress = Clock::now();
        std::vector<epoll_event> events(1024);
        while (FFinished < FRequests.size()) {
            // Start can finish an exchange at once (no address, no socket), which lowers
            // FInFlight, so this loop keeps starting requests in the same pass; the check below
            // stops before waiting when that ended everything.
            while (FNext < FRequests.size() && FInFlight < FSettings.MaxInFlight) {
                Start(FNext++);
            }
            if (FFinished == FRequests.size()) {
                break;
            }
            // The wait never exceeds 100 ms, so progress is reported and new requests start even
            // when no socket is ready.
            const int wait = MillisecondsToNearestDeadline();
            const int n =
                ::epoll_wait(FEpoll.Get(), events.data(), static_cast<int>(events.size()), wait);
            // On EINTR n is negative, the event loop below does nothing, and the deadlines are
            // still checked.
            if (n < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                const size_t index = events[i].data.u64;
                // Any event reported for an exchange that has already finished finds a null slot
                // and is skipped.
                if (FSlots[index]) {
                    OnReady(*FSlots[index], events[i].events);
                }
            }
            // Deadlines are checked after the events, so a reply that arrived within this wait is
            // taken even if its deadline has also passed.
            ExpireDeadlines();
            if (FSettings.Progress &&
                Clock::now() - lastProgress >= std::chrono::milliseconds(100)) {
                lastProgress = Clock::now();
                FSettings.Progress(FNext, FFinished, FFailed);
            }
        }
    }

private:
    // The slot is filled and FInFlight raised before anything can call Finish, which moves the
    // slot out and lowers the count. An unresolved request finishes here with no socket and no
    // heap entry.
    void Start(size_t index) {
        const TExchangeRequest& request = FRequests[index];
        auto exchange = std::make_unique<TExchange>();
        TExchange& x = *exchange;
        x.Index = index;
        x.Started = Clock::now();
        x.Deadline = x.Started + std::chrono::milliseconds(FSettings.TimeoutMs);
        FSlots[index] = std::move(exchange);
        ++FInFlight;
        if (!request.Resolved) {
            x.Outcome.Status = TExchangeStatus::Unresolved;
            Finish(x);
            return;
        }
        // The heap entry goes in before the send, so a failed send leaves only a stale entry,
        // later skipped because its slot is null.
        FHeap.push({x.Deadline, index});
        SendUdp(x);
    }

    TQueryFlavour Flavour(const TExchange& x) const {
        TQueryFlavour flavour;
        flavour.RecursionDesired = FRequests[x.Index].RecursionDesired;
        // A size of 0 asks without EDNS; the TCP query reads the same flag, so after a retry
        // without EDNS the TCP attempt goes without it too.
        flavour.EdnsUdpSize = x.Edns ? EdnsUdpPayload : 0;
        flavour.NameAsIs = FRequests[x.Index].NameAsIs;
        return flavour;
    }

    void SendUdp(TExchange& x) {
        const TExchangeRequest& request = FRequests[x.Index];
        // The query is rebuilt on every send, so a retry's message replaces the first and later
        // datagrams are judged against it.
        x.Query = BuildQuery(request.Name, request.Type, Flavour(x));
        // The socket is made and added to epoll only once; the retry without EDNS reuses it, as a
        // second EPOLL_CTL_ADD of the same descriptor would fail.
        if (x.Socket.Get() < 0) {
            x.Socket.Reset(::socket(request.Server.Family(),
                                    SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
            if (x.Socket.Get() < 0 || !Watch(x, EPOLLIN)) {
                FailWithErrno(x);
                return;
            }
        }
        ssize_t sent = 0;
        do {
            sent = ::sendto(x.Socket.Get(), x.Query.Bytes.data(), x.Query.Bytes.size(), 0,
                            request.Server.Sockaddr(), request.Server.Length);
        } while (sent < 0 && errno == EINTR);
        // Any send failure other than EINTR ends the exchange as SocketError with its errno.
        if (sent < 0) {
            FailWithErrno(x);
        }
    }

    // The truncated UDP reply is kept so that any TCP failure, including a timeout, still gives
    // the partial answer. Reset closes the UDP socket, which the caller has already removed from
    // epoll.
    void StartTcp(TExchange& x, std::string truncatedReply) {
        const TExchangeRequest& request = FRequests[x.Index];
        x.Truncated = std::move(truncatedReply);
        x.Socket.Reset(::socket(request.Server.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                IPPROTO_TCP));
        if (x.Socket.Get() < 0) {
            TcpFailed(x);
            return;
        }
        const int one = 1;
        ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        x.Query = BuildQuery(request.Name, request.Type, Flavour(x));
        // A two-byte length, as EncodeWord writes it, ahead of the query: a 40-byte query gives 42
        // bytes to send.
        x.TcpOut = EncodeWord(static_cast<uint16_t>(x.Query.Bytes.size())) + x.Query.Bytes;
        x.TcpIn.clear();
        // A non-blocking connect normally returns EINPROGRESS; its outcome is read from SO_ERROR
        // once the socket becomes writable.
        const int rc = ::connect(x.Socket.Get(), request.Server.Sockaddr(), request.Server.Length);
        if (rc != 0 && errno != EINPROGRESS) {
            TcpFailed(x);
            return;
        }
        x.Phase = TPhase::TcpConnecting;
        if (!Watch(x, EPOLLOUT)) {
            TcpFailed(x);
        }
    }

    // The event data holds the request's index, which Run uses to find the slot.
    bool Watch(TExchange& x, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = x.Index;
        return ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, x.Socket.Get(), &ev) == 0;
    }

    bool Rewatch(TExchange& x, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = x.Index;
        return ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, x.Socket.Get(), &ev) == 0;
    }

    void OnReady(TExchange& x, uint32_t events) {
        switch (x.Phase) {
        case TPhase::Udp:
            ReadDatagrams(x);
            return;
        case TPhase::TcpConnecting: {
            int error = 0;
            socklen_t length = sizeof error;
            // An error or hang-up event, or a non-zero SO_ERROR, means the connect failed;
            // otherwise the phase moves on and sending starts in this same call.
            if ((events & (EPOLLERR | EPOLLHUP)) != 0 ||
                ::getsockopt(x.Socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                error != 0) {
                TcpFailed(x);
                return;
            }
            x.Phase = TPhase::TcpSending;
            [[fallthrough]];
        }
        case TPhase::TcpSending:
            SendTcp(x);
            return;
        case TPhase::TcpReading:
            ReadTcp(x);
            return;
        }
    }

    void ReadDatagrams(TExchange& x) {
        const TExchangeRequest& request = FRequests[x.Index];
        for (;;) {
            TEndpoint from;
            from.Length = sizeof from.Address;
            // MSG_TRUNC makes recvfrom report a datagram's full length even when it exceeds the
            // buffer, so the view is cut to the buffer's size.
            const ssize_t got =
                ::recvfrom(x.Socket.Get(), FBuffer.data(), FBuffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from.Address), &from.Length);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Nothing more to read, or an ICMP error for an earlier send: wait on.
                return;
            }
            const std::string_view datagram(FBuffer.data(),
                                            std::min(static_cast<size_t>(got), FBuffer.size()));
            // The source address, ID and question must match the query; a datagram judged Discard
            // is dropped and reading goes on.
            switch (JudgeDatagram(x.Query, datagram, from, request.Server,
                                  TStrictness::AddressIdAndQuestion)) {
            case TVerdict::Discard:
                continue;
            case TVerdict::Fail:
                // A reply that fails the judgement gets one more try without EDNS; once EDNS is
                // off, the same failure ends the exchange as TooShort or Malformed.
                if (x.Edns) {
                    RetryWithoutEdns(x);
                } else {
                    Unusable(x, datagram);
                }
                return;
            case TVerdict::Accept:
                OnUdpReply(x, datagram);
                return;
            }
        }
    }

    void RetryWithoutEdns(TExchange& x) {
        x.Edns = false;
        x.Outcome.EdnsDropped = true;
        SendUdp(x);
    }

    void OnUdpReply(TExchange& x, std::string_view reply) {
        const uint16_t flags = DecodeWord(reply, OffsetFlags);
        const int rcode = flags & RcodeMask;
        // FORMERR or NOTIMP under EDNS means one more try without it; only after that are
        // truncation and decoding considered.
        if (x.Edns && (rcode == RcodeFormErr || rcode == RcodeNotImp)) {
            RetryWithoutEdns(x);
            return;
        }
        if ((flags & FlagsTruncated) != 0) {
            ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, x.Socket.Get(), nullptr);
            StartTcp(x, std::string(reply));
            return;
        }
        Decode(x, reply);
    }

    // Partial sends drop the sent prefix and loop; on EAGAIN the loop waits for writability and
    // resumes here. A send of 0 bytes or any other error falls back to the truncated reply. When
    // all is sent, EPOLLRDHUP is watched too, so a peer that closes wakes the loop.
    void SendTcp(TExchange& x) {
        while (!x.TcpOut.empty()) {
            const ssize_t sent =
                ::send(x.Socket.Get(), x.TcpOut.data(), x.TcpOut.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Rewatch(x, EPOLLOUT);
                return;
            }
            if (sent <= 0) {
                TcpFailed(x);
                return;
            }
            x.TcpOut.erase(0, static_cast<size_t>(sent));
        }
        x.Phase = TPhase::TcpReading;
        if (!Rewatch(x, EPOLLIN | EPOLLRDHUP)) {
            TcpFailed(x);
        }
    }

    // Reads until EAGAIN; 0 bytes means the peer closed before a whole reply came.
    void ReadTcp(TExchange& x) {
        for (;;) {
            const ssize_t got = ::recv(x.Socket.Get(), FBuffer.data(), FBuffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (got <= 0) {
                TcpFailed(x); // closed before a whole reply came
                return;
            }
            x.TcpIn.append(FBuffer.data(), static_cast<size_t>(got));
            // Every whole message on the connection is judged; only our reply is taken.
            while (x.TcpIn.size() >= 2) {
                // Each frame is a length then that many bytes: with 10 bytes buffered and a length
                // of 30, the loop waits for more. Several frames can sit in TcpIn at once.
                const size_t length = DecodeWord(x.TcpIn, 0);
                if (x.TcpIn.size() < 2 + length) {
                    break;
                }
                const std::string message = x.TcpIn.substr(2, length);
                x.TcpIn.erase(0, 2 + length);
                switch (JudgeStreamMessage(x.Query, message, TStrictness::AddressIdAndQuestion)) {
                case TVerdict::Discard:
                    continue;
                case TVerdict::Fail:
                    x.Outcome.OverTcp = true;
                    Unusable(x, message);
                    // Finish has freed x, so both returns leave at once without touching it again.
                    return;
                case TVerdict::Accept:
                    x.Outcome.OverTcp = true;
                    Decode(x, message);
                    return;
                }
            }
        }
    }

    // The truncated UDP answer is what there is.
    void TcpFailed(TExchange& x) {
        // Decoded as truncated, so a reply that decodes Ok is reported as Truncated rather than
        // Ok.
        const std::string partial = std::move(x.Truncated);
        Decode(x, partial, true);
    }

    // Decodes the reply and ends the exchange; x is gone afterwards.
    void Decode(TExchange& x, std::string_view reply, bool truncated = false) {
        // With KeepReply the bytes are kept whatever the decode gives; Lines are filled only when
        // the reply decodes Ok.
        TStringList lines;
        if (FRequests[x.Index].KeepReply) {
            x.Outcome.Reply = std::string(reply);
        }
        switch (DecodeReply(reply, x.Query.QueryName, x.Query.Type, lines, x.Outcome.Rcode)) {
        case TReplyCheck::TooShort:
            x.Outcome.Status = TExchangeStatus::TooShort;
            break;
        case TReplyCheck::ErrorRcode:
            x.Outcome.Status = TExchangeStatus::ErrorRcode;
            break;
        case TReplyCheck::Ok:
            x.Outcome.Status = truncated ? TExchangeStatus::Truncated : TExchangeStatus::Ok;
            x.Outcome.Lines = lines.Items();
            break;
        }
        Finish(x);
    }

    void Unusable(TExchange& x, std::string_view reply) {
        // A reply below MinReplySize is TooShort; any other unusable reply is Malformed.
        x.Outcome.Status =
            reply.size() < MinReplySize ? TExchangeStatus::TooShort : TExchangeStatus::Malformed;
        Finish(x);
    }

    void FailWithErrno(TExchange& x) {
        x.Outcome.Status = TExchangeStatus::SocketError;
        // errno must still be the failing call's, so nothing may run between that call and this
        // one.
        x.Outcome.Error = errno;
        Finish(x);
    }

    // Ends the exchange and hands its outcome over; x is gone afterwards.
    void Finish(TExchange& x) {
        x.Socket.Reset();
        x.Outcome.RoundTripMs =
            std::chrono::duration<double, std::milli>(Clock::now() - x.Started).count();
        const size_t index = x.Index;
        std::unique_ptr<TExchange> owned = std::move(FSlots[index]);
        --FInFlight;
        ++FFinished;
        if (owned->Outcome.Status != TExchangeStatus::Ok) {
            ++FFailed;
        }
        FDone(index, std::move(owned->Outcome));
    }

    // Heap entries of finished exchanges are popped here first. With an empty heap the wait is 0
    // while requests remain to start, else 100 ms. The time left is rounded up, so 2.3 ms left
    // waits 3 ms and does not wake just before the deadline; it is capped at 100 ms.
    int MillisecondsToNearestDeadline() {
        while (!FHeap.empty() && !FSlots[FHeap.top().second]) {
            FHeap.pop();
        }
        if (FHeap.empty()) {
            return FNext < FRequests.size() ? 0 : 100;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(FHeap.top().first - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
    }

    void ExpireDeadlines() {
        const auto now = Clock::now();
        while (!FHeap.empty() && FHeap.top().first <= now) {
            const size_t index = FHeap.top().second;
            FHeap.pop();
            if (!FSlots[index]) {
                continue;
            }
            TExchange& x = *FSlots[index];
            // A UDP exchange that runs out of time is TimedOut; one in a TCP phase falls back to
            // its truncated UDP reply.
            if (x.Phase == TPhase::Udp) {
                x.Outcome.Status = TExchangeStatus::TimedOut;
                Finish(x);
            } else {
                TcpFailed(x);
            }
        }
    }

    using TDeadline = std::pair<Clock::time_point, size_t>;

    const std::vector<TExchangeRequest>& FRequests;
    const TLoopSettings& FSettings;
    const std::function<void(size_t, TExchangeOutcome&&)>& FDone;
    TFd FEpoll;
    std::vector<std::unique_ptr<TExchange>> FSlots;
    // std::greater makes this a min-heap: the earliest deadline is on top.
    std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<>> FHeap;
    // 64 KiB, larger than any UDP datagram; exchanges are handled one at a time, so one buffer
    // serves them all.
    std::vector<char> FBuffer = std::vector<char>(65536);
    size_t FNext = 0;
    size_t FInFlight = 0;
    size_t FFinished = 0;
    size_t FFailed = 0;
};

} // namespace

// Returns only when every request has finished; done runs on the calling thread from inside the
// loop.
void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const std::function<void(size_t, TExchangeOutcome&&)>& done) {
    TLoop loop(requests, settings, done);
    loop.Run();
}

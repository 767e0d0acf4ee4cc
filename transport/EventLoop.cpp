#include "EventLoop.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "Message.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

using namespace DnsProtocol;

namespace {

using Clock = std::chrono::steady_clock;

// Per readiness, at most this many datagrams or stream bytes are taken from one socket, so no
// peer can hold the loop while the others' deadlines pass.
constexpr int DatagramBudget = 16;
constexpr size_t StreamBudget = 65536;

class TFd {
public:
    TFd() = default;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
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

// Marks an epoll entry as one of the HTTPS client's sockets; the rest is the descriptor.
constexpr uint64_t CurlMark = uint64_t{1} << 63;

TChannelKind KindOf(const TChannel* channel) {
    return channel == nullptr                      ? TChannelKind::Datagram
           : channel->Transport == TTransport::Tls ? TChannelKind::Stream
                                                   : TChannelKind::Https;
}

// TlsQueued: waiting for the connection another exchange holds to the same server.
enum class TPhase { Udp, TcpConnecting, TlsQueued, TlsHandshaking, TcpSending, TcpReading, Https };

struct TExchange {
    explicit TExchange(TExchangeRequest&& request)
        : Server(request.Server), Resolved(request.Resolved), Channel(std::move(request.Channel)),
          Machine(std::move(request.Ask), KindOf(Channel.get())) {}
    size_t Index = 0;
    TEndpoint Server;
    bool Resolved;
    std::shared_ptr<const TChannel> Channel;
    TExchangeMachine Machine;
    void* Tls = nullptr;   // the TLS session over Socket
    bool Reused = false;   // the connection was an idle one: it may have been closed meanwhile
    bool HoldsKey = false; // this exchange holds the loop's connection to its server
    bool Posted = false;   // an HTTPS request is in flight
    bool Replied = false;  // a whole message came on this connection
    TPhase Phase = TPhase::Udp;
    TFd Socket;
    Clock::time_point Started;
    Clock::time_point Deadline;
    std::string TcpOut; // the framed query
    size_t TcpSent = 0;
    // The stream's framing: the length prefix as it arrives, then the message it announces.
    unsigned char LengthBytes[2] = {};
    int LengthHave = 0;
    size_t Expected = 0;
    std::string Message;
    int Error = 0;
};

class TLoop : public THttpsHooks {
public:
    TLoop(size_t count, const TRequestSource& request, const TLoopSettings& settings,
          const TOutcomeSink& done)
        : FCount(count), FRequest(request), FSettings(settings), FDone(done) {
        FEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (FEpoll.Get() < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll");
        }
    }
    TLoop(const TLoop&) = delete;
    TLoop& operator=(const TLoop&) = delete;
    ~TLoop() override {
        if (FHttps != nullptr) {
            FHttps->Bind(nullptr);
        }
    }

    void OnCurlSocket(int fd, int events) override {
        if (events == TarneloPollRemove) {
            ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
            return;
        }
        epoll_event ev{};
        ev.events = ((events & TarneloPollIn) != 0 ? EPOLLIN : 0u) |
                    ((events & TarneloPollOut) != 0 ? EPOLLOUT : 0u);
        ev.data.u64 = CurlMark | static_cast<uint32_t>(fd);
        if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
            ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void OnCurlTimer(long milliseconds) override {
        if (milliseconds < 0) {
            FCurlTimer.reset();
        } else {
            FCurlTimer = Clock::now() + std::chrono::milliseconds(milliseconds);
        }
    }

    void Run() {
        auto lastProgress = Clock::now();
        std::vector<epoll_event> events(1024);
        while (FFinished < FCount) {
            while (FNext < FCount && FInFlight < FSettings.MaxInFlight) {
                Start(FNext++);
            }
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
                if ((events[i].data.u64 & CurlMark) != 0) {
                    OnCurlReady(static_cast<int>(events[i].data.u64 & ~CurlMark), events[i].events);
                    continue;
                }
                const auto slot = static_cast<uint32_t>(events[i].data.u64);
                if (slot < FSlots.size() && FSlots[slot]) {
                    OnReady(slot, events[i].events);
                }
            }
            ReadPendingTls();
            ResumeQueued();
            if (FCurlTimer && *FCurlTimer <= Clock::now()) {
                FCurlTimer.reset();
                CurlAction(-1, 0);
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
    struct TDeadline {
        Clock::time_point At;
        uint32_t Slot;
        size_t Index;
        bool Retry; // a moment to send again, not the end
        bool operator>(const TDeadline& other) const { return At > other.At; }
    };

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
        ++FInFlight;
        if (!x.Resolved) {
            x.Machine.Result().Status = TExchangeStatus::Unresolved;
            Finish(slot);
            return;
        }
        FHeap.push({x.Deadline, slot, index, false});
        // 3 tries in 5000 ms go out at 0, 1667 and 3333 ms.
        for (int k = 1; k < FSettings.Tries && !x.Channel; ++k) {
            const auto at =
                x.Started + std::chrono::microseconds(static_cast<long long>(FSettings.TimeoutMs) *
                                                      1000 * k / FSettings.Tries);
            FHeap.push({at, slot, index, true});
        }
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
        case TAction::StartTcp:
            if (x.Socket.Get() >= 0) {
                ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, x.Socket.Get(), nullptr);
            }
            if (x.Channel && x.Channel->Transport == TTransport::Https) {
                PostHttps(slot);
            } else {
                StartTcp(slot);
            }
            return;
        case TAction::SendStream:
            if (x.Channel && x.Channel->Transport == TTransport::Https) {
                PostHttps(slot);
                return;
            }
            FrameQuery(x);
            x.Phase = TPhase::TcpSending;
            SendTcp(slot);
            return;
        case TAction::Done:
            Finish(slot);
            return;
        }
    }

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
        if (sent < 0 && errno == ECONNREFUSED) {
            Act(slot, x.Machine.OnRefused()); // an earlier send's ICMP error
        } else if (sent < 0) {
            FailWithErrno(slot);
        }
    }

    static void FrameQuery(TExchange& x) {
        const std::string& query = x.Machine.Query().Bytes;
        x.TcpOut = EncodeWord(static_cast<uint16_t>(query.size())) + query;
        x.TcpSent = 0;
    }

    bool IsTls(const TExchange& x) const {
        return x.Channel && x.Channel->Transport == TTransport::Tls;
    }

    void StartTcp(uint32_t slot, bool mayReuse = true) {
        TExchange& x = *FSlots[slot];
        FrameQuery(x);
        if (IsTls(x)) {
            std::string reason;
            FTls = SecureModule(reason);
            if (FTls == nullptr) {
                Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
                return;
            }
            const std::string& key = x.Channel->Key;
            TIdleTls idle;
            if (mayReuse && TakeIdleTls(key, idle)) {
                x.HoldsKey = FTlsHeld.insert(key).second || x.HoldsKey;
                x.Socket.Reset(idle.Fd);
                x.Tls = idle.Session;
                x.Reused = true;
                x.Phase = TPhase::TcpSending;
                if (!Watch(x, slot, EPOLLOUT, EPOLL_CTL_ADD)) {
                    Act(slot, x.Machine.OnStreamFailed());
                }
                return;
            }
            // One connection a server: the queries after the first wait for it rather than
            // each paying a handshake of its own.
            if (mayReuse && !x.HoldsKey && FTlsHeld.count(key) > 0) {
                FTlsQueue[key].emplace_back(slot, x.Index);
                x.Phase = TPhase::TlsQueued;
                return;
            }
            FTlsHeld.insert(key);
            x.HoldsKey = true;
        }
        x.Socket.Reset(
            ::socket(x.Server.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (x.Socket.Get() < 0) {
            Act(slot, x.Machine.OnStreamFailed());
            return;
        }
        const int one = 1;
        ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int rc = ::connect(x.Socket.Get(), x.Server.Sockaddr(), x.Server.Length);
        x.Phase = TPhase::TcpConnecting;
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
            if (IsTls(x)) {
                StartHandshake(slot);
                return;
            }
            x.Phase = TPhase::TcpSending;
            SendTcp(slot);
            return;
        }
        case TPhase::TlsHandshaking:
            Handshake(slot);
            return;
        case TPhase::TlsQueued:
        case TPhase::Https:
            return;
        case TPhase::TcpSending:
            SendTcp(slot);
            return;
        case TPhase::TcpReading:
            ReadStream(slot);
            return;
        }
    }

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

    void StartHandshake(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        char reason[TarneloReasonSize] = {};
        unsigned char address[16] = {};
        size_t length = 0;
        if (x.Server.Family() == AF_INET) {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(&x.Server.Address)->sin_addr,
                        length = 4);
        } else {
            std::memcpy(address,
                        &reinterpret_cast<const sockaddr_in6*>(&x.Server.Address)->sin6_addr,
                        length = 16);
        }
        x.Tls =
            FTls->TlsNew(x.Socket.Get(), x.Channel->VerifyName.c_str(), address, length, reason);
        if (x.Tls == nullptr) {
            Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
            return;
        }
        x.Phase = TPhase::TlsHandshaking;
        Handshake(slot);
    }

    void Handshake(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        char reason[TarneloReasonSize] = {};
        switch (FTls->TlsHandshake(x.Tls, reason)) {
        case TarneloTlsDone:
            x.Phase = TPhase::TcpSending;
            SendTcp(slot);
            return;
        case TarneloTlsWantRead:
            Watch(x, slot, EPOLLIN, EPOLL_CTL_MOD);
            return;
        case TarneloTlsWantWrite:
            Watch(x, slot, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        default:
            Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
            return;
        }
    }

    // Bytes sent, or -1 to wait for readiness, or -2 when the stream is broken.
    long StreamSend(TExchange& x, const char* data, size_t length) {
        if (x.Tls != nullptr) {
            const long rc = FTls->TlsSend(x.Tls, data, length);
            return rc == TarneloTlsAgain ? -1 : rc == TarneloTlsBroken ? -2 : rc;
        }
        for (;;) {
            const ssize_t sent = ::send(x.Socket.Get(), data, length, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return -1;
            }
            return sent <= 0 ? -2 : static_cast<long>(sent);
        }
    }

    // Bytes read, 0 at the end of the stream, -1 to wait, -2 when broken.
    long StreamRecv(TExchange& x, char* data, size_t length) {
        if (x.Tls != nullptr) {
            // A server that sends its session tickets before the reply, with Nagle on, holds the
            // reply until they are acknowledged: a delayed acknowledgement would cost 40 ms.
            const int one = 1;
            ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const long rc = FTls->TlsRecv(x.Tls, data, length);
            return rc == TarneloTlsAgain ? -1 : rc == TarneloTlsBroken ? -2 : rc;
        }
        for (;;) {
            const ssize_t got = ::recv(x.Socket.Get(), data, length, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return -1;
            }
            return got < 0 ? -2 : static_cast<long>(got);
        }
    }

    // An idle connection the server has closed since: once more on a new one.
    bool ReconnectStale(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        if (!x.Reused || x.Replied) {
            return false;
        }
        ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, x.Socket.Get(), nullptr);
        FTls->TlsFree(x.Tls);
        x.Tls = nullptr;
        x.Socket.Reset();
        x.Reused = false;
        x.LengthHave = 0;
        x.Message.clear();
        StartTcp(slot, false);
        return true;
    }

    void SendTcp(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        while (x.TcpSent < x.TcpOut.size()) {
            const long sent =
                StreamSend(x, x.TcpOut.data() + x.TcpSent, x.TcpOut.size() - x.TcpSent);
            if (sent == -1) {
                const bool read = x.Tls != nullptr && FTls->TlsWantsWrite(x.Tls) == 0;
                Watch(x, slot, read ? EPOLLIN : EPOLLOUT, EPOLL_CTL_MOD);
                return;
            }
            if (sent <= 0) {
                if (!ReconnectStale(slot)) {
                    Act(slot, x.Machine.OnStreamFailed());
                }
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
        const long got = StreamRecv(x, FBuffer.data(), StreamBudget);
        if (got == -1) {
            return;
        }
        if (got <= 0) {
            if (!ReconnectStale(slot)) {
                Act(slot, x.Machine.OnStreamFailed()); // closed before a whole reply came
            }
            return;
        }
        // TLS may hold decrypted bytes that epoll will never report: they are read on the
        // next turn, after the other sockets have had theirs.
        if (x.Tls != nullptr && FTls->TlsPending(x.Tls) > 0) {
            FPendingTls.emplace_back(slot, x.Index);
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
            x.Replied = true;
            const TAction action = x.Machine.OnStreamMessage(std::move(x.Message));
            x.Message.clear();
            if (action != TAction::Wait) {
                Act(slot, action);
                return;
            }
        }
    }

    // The connection to key is free: the next exchange waiting for it takes it (or opens a new
    // one when it was not fit to keep), on the loop's next turn.
    void ReleaseKey(const std::string& key) {
        FTlsHeld.erase(key);
        const auto it = FTlsQueue.find(key);
        while (it != FTlsQueue.end() && !it->second.empty()) {
            const auto [slot, index] = it->second.front();
            it->second.pop_front();
            if (slot < FSlots.size() && FSlots[slot] && FSlots[slot]->Index == index &&
                FSlots[slot]->Phase == TPhase::TlsQueued) {
                FTlsHeld.insert(key);
                FSlots[slot]->HoldsKey = true;
                FResume.emplace_back(slot, index);
                break;
            }
        }
        if (it != FTlsQueue.end() && it->second.empty()) {
            FTlsQueue.erase(it);
        }
    }

    void ResumeQueued() {
        std::vector<std::pair<uint32_t, size_t>> resume;
        resume.swap(FResume);
        for (const auto& [slot, index] : resume) {
            if (slot < FSlots.size() && FSlots[slot] && FSlots[slot]->Index == index) {
                StartTcp(slot);
            }
        }
    }

    void ReadPendingTls() {
        std::vector<std::pair<uint32_t, size_t>> pending;
        pending.swap(FPendingTls);
        for (const auto& [slot, index] : pending) {
            if (slot < FSlots.size() && FSlots[slot] && FSlots[slot]->Index == index &&
                FSlots[slot]->Phase == TPhase::TcpReading) {
                ReadStream(slot);
            }
        }
    }

    void PostHttps(uint32_t slot) {
        TExchange& x = *FSlots[slot];
        std::string reason;
        if (FHttps == nullptr) {
            FHttps = THttpsClient::Get(reason);
            if (FHttps == nullptr) {
                Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, reason));
                return;
            }
            FHttps->Bind(this);
        }
        const void* handle = FHttps->Handle();
        if (x.Posted) {
            FHttps->Api().HttpsCancel(const_cast<void*>(handle), Tag(slot, x.Index));
        }
        x.Phase = TPhase::Https;
        const std::string& body = x.Machine.Query().Bytes;
        const long left = std::max<long>(
            1,
            static_cast<long>(
                std::chrono::ceil<std::chrono::milliseconds>(x.Deadline - Clock::now()).count()));
        char text[TarneloReasonSize] = {};
        if (FHttps->Api().HttpsPost(const_cast<void*>(handle), x.Channel->Url.c_str(),
                                    x.Channel->Resolve.c_str(), body.data(), body.size(),
                                    Tag(slot, x.Index), left, text) != 0) {
            Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, text));
            return;
        }
        x.Posted = true;
    }

    static uint64_t Tag(uint32_t slot, size_t index) {
        return (static_cast<uint64_t>(index) << 32) | slot;
    }

    void OnCurlReady(int fd, uint32_t events) {
        int what = 0;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            what |= TarneloPollIn;
        }
        if ((events & EPOLLOUT) != 0) {
            what |= TarneloPollOut;
        }
        CurlAction(fd, what);
    }

    void CurlAction(int fd, int what) {
        if (FHttps == nullptr) {
            return;
        }
        void* handle = FHttps->Handle();
        FHttps->Api().HttpsAction(handle, fd, what);
        TarneloHttpsDone done{};
        while (FHttps->Api().HttpsNextDone(handle, &done) != 0) {
            const auto slot = static_cast<uint32_t>(done.Tag & 0xFFFFFFFFu);
            const size_t index = static_cast<size_t>(done.Tag >> 32);
            if (slot >= FSlots.size() || !FSlots[slot] || FSlots[slot]->Index != index) {
                continue;
            }
            FSlots[slot]->Posted = false;
            OnHttpsDone(slot, done);
        }
    }

    // An HTTPS exchange is a DNS exchange only when the response is HTTP 200 with a DNS
    // message as its body.
    void OnHttpsDone(uint32_t slot, const TarneloHttpsDone& done) {
        TExchange& x = *FSlots[slot];
        const auto fail = [&](std::string reason) {
            Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, std::move(reason)));
        };
        switch (done.Kind) {
        case TarneloHttpsRefused:
            Act(slot, x.Machine.OnRefused());
            return;
        case TarneloHttpsTimedOut:
            Act(slot, x.Machine.OnDeadline());
            return;
        case TarneloHttpsTls:
            Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, done.Reason));
            return;
        case TarneloHttpsFailed:
            fail(done.Reason);
            return;
        default:
            break;
        }
        if (done.BodyTooLong != 0) {
            fail("the response is longer than a DNS message can be");
            return;
        }
        if (done.HttpStatus != 200) {
            fail("HTTP status " + std::to_string(done.HttpStatus));
            return;
        }
        std::string_view type(done.ContentType);
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ') {
            type.remove_suffix(1);
        }
        if (!AsciiSameText(type, "application/dns-message")) {
            fail("the content type is " +
                 (type.empty() ? std::string("missing") : "\"" + std::string(type) + "\"") +
                 ", not application/dns-message");
            return;
        }
        x.Replied = true;
        Act(slot, x.Machine.OnStreamMessage(
                      std::string(reinterpret_cast<const char*>(done.Body), done.BodyLength)));
    }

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
        if (owned->Posted && FHttps != nullptr) {
            FHttps->Api().HttpsCancel(FHttps->Handle(), Tag(slot, owned->Index));
        }
        if (owned->Tls != nullptr) {
            ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, owned->Socket.Get(), nullptr);
            // A connection between messages may serve the next query to the same server.
            const bool clean = owned->Phase == TPhase::TcpReading && owned->LengthHave == 0 &&
                               owned->Message.empty() && owned->Replied;
            if (clean) {
                KeepIdleTls(owned->Channel->Key, {owned->Socket.Get(), owned->Tls});
                owned->Socket.Release();
            } else {
                FTls->TlsFree(owned->Tls);
            }
            owned->Tls = nullptr;
        }
        if (owned->HoldsKey) {
            ReleaseKey(owned->Channel->Key);
        }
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

    bool Live(const TDeadline& d) const {
        return d.Slot < FSlots.size() && FSlots[d.Slot] && FSlots[d.Slot]->Index == d.Index;
    }

    int MillisecondsToNearestDeadline() {
        while (!FHeap.empty() && !Live(FHeap.top())) {
            FHeap.pop();
        }
        if (!FPendingTls.empty() || !FResume.empty()) {
            return 0;
        }
        std::optional<Clock::time_point> next = FCurlTimer;
        if (!FHeap.empty() && (!next || FHeap.top().At < *next)) {
            next = FHeap.top().At;
        }
        if (!next) {
            return FNext < FCount ? 0 : 100;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
    }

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
    std::vector<char> FBuffer = std::vector<char>(65536);
    const TarneloSecureApi* FTls = nullptr;
    THttpsClient* FHttps = nullptr;
    std::optional<Clock::time_point> FCurlTimer;
    std::vector<std::pair<uint32_t, size_t>> FPendingTls; // slot and index
    std::unordered_set<std::string> FTlsHeld; // servers whose connection an exchange holds
    std::unordered_map<std::string, std::deque<std::pair<uint32_t, size_t>>> FTlsQueue;
    std::vector<std::pair<uint32_t, size_t>> FResume; // queued exchanges whose turn has come
    size_t FNext = 0;
    size_t FInFlight = 0;
    size_t FFinished = 0;
    size_t FFailed = 0;
};

} // namespace

const char* TransportOf(const TExchangeRequest& request, const TExchangeResult& result) {
    if (request.Channel) {
        return TransportName(request.Channel->Transport);
    }
    return result.OverTcp ? "tcp" : "udp";
}

void RunExchanges(size_t count, const TRequestSource& request, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    TLoop loop(count, request, settings, done);
    loop.Run();
}

void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const TOutcomeSink& done) {
    const TRequestSource source = [&](size_t i) { return requests[i]; };
    RunExchanges(requests.size(), source, settings, done);
}

#include "LoopStreams.h"

#include "ByteStrings.h"
#include "LoopCore.h"
#include "SecureLoader.h"
#include "TlsPool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Per readiness, at most this many stream bytes, or TLS records of any kind, are taken from one
// socket, so no peer can hold the loop while the others' deadlines pass.
constexpr size_t StreamBudget = 65536;
constexpr int RecordBudget = 16;

// StreamRecv's results besides a count of bytes.
constexpr long RecvWait = -1;
constexpr long RecvBroken = -2;
constexpr long RecvNoData = -3; // a TLS record without data: an alert, a HelloRequest

void FrameQuery(TExchange& x) {
    const std::string& query = x.Machine.Query().Bytes;
    x.TcpOut = EncodeWord(static_cast<uint16_t>(query.size())) + query;
    x.TcpSent = 0;
}

bool IsTls(const TExchange& x) {
    return x.Channel && x.Channel->Kind == TChannelKind::Stream;
}

} // namespace

void TStreamSide::StartTcp(uint32_t slot, bool mayReuse) {
    TExchange& x = FLoop.At(slot);
    FrameQuery(x);
    if (IsTls(x)) {
        std::string reason;
        FTls = SecureModule(reason);
        if (FTls == nullptr) {
            FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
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
            if (!FLoop.Watch(x, slot, EPOLLOUT, EPOLL_CTL_ADD)) {
                FLoop.Act(slot, x.Machine.OnStreamFailed());
            }
            return;
        }
        // One connection a server: the queries after the first wait for it rather than each
        // paying a handshake of its own.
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
        FLoop.Act(slot, x.Machine.OnStreamFailed());
        return;
    }
    const int one = 1;
    ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(x.Socket.Get(), x.Server.Sockaddr(), x.Server.Length);
    x.Phase = TPhase::TcpConnecting;
    if (rc != 0 && errno == ECONNREFUSED) {
        FLoop.Act(slot, x.Machine.OnRefused());
    } else if ((rc != 0 && errno != EINPROGRESS) ||
               !FLoop.Watch(x, slot, EPOLLOUT, EPOLL_CTL_ADD)) {
        FLoop.Act(slot, x.Machine.OnStreamFailed());
    }
}

void TStreamSide::SendStream(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    FrameQuery(x);
    x.Phase = TPhase::TcpSending;
    SendTcp(slot);
}

void TStreamSide::OnReady(uint32_t slot, uint32_t events) {
    switch (FLoop.At(slot).Phase) {
    case TPhase::TcpConnecting:
        OnConnected(slot, events);
        return;
    case TPhase::TlsHandshaking:
        Handshake(slot);
        return;
    case TPhase::TcpSending:
        SendTcp(slot);
        return;
    case TPhase::TcpReading:
        ReadStream(slot);
        return;
    case TPhase::Udp:
    case TPhase::TlsQueued:
    case TPhase::Https:
        return;
    }
}

void TStreamSide::OnConnected(uint32_t slot, uint32_t events) {
    TExchange& x = FLoop.At(slot);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(x.Socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == ECONNREFUSED) {
        FLoop.Act(slot, x.Machine.OnRefused());
        return;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 || error != 0) {
        FLoop.Act(slot, x.Machine.OnStreamFailed());
        return;
    }
    if (IsTls(x)) {
        StartHandshake(slot);
        return;
    }
    x.Phase = TPhase::TcpSending;
    SendTcp(slot);
}

void TStreamSide::StartHandshake(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    char reason[TarneloReasonSize] = {};
    unsigned char address[16] = {};
    size_t length = 0;
    if (x.Server.Family() == AF_INET) {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(&x.Server.Address)->sin_addr,
                    length = 4);
    } else {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(&x.Server.Address)->sin6_addr,
                    length = 16);
    }
    x.Tls = FTls->TlsNew(x.Socket.Get(), x.Channel->VerifyName.c_str(), address, length, reason);
    if (x.Tls == nullptr) {
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
        return;
    }
    x.Phase = TPhase::TlsHandshaking;
    Handshake(slot);
}

void TStreamSide::Handshake(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    char reason[TarneloReasonSize] = {};
    for (int records = 0; records < RecordBudget; ++records) {
        switch (FTls->TlsHandshake(x.Tls, reason)) {
        case TarneloTlsDone:
            x.Phase = TPhase::TcpSending;
            SendTcp(slot);
            return;
        case TarneloTlsWantRead:
            FLoop.Watch(x, slot, EPOLLIN, EPOLL_CTL_MOD);
            return;
        case TarneloTlsWantWrite:
            FLoop.Watch(x, slot, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        case TarneloTlsNoData:
            continue;
        case TarneloTlsClosed:
            FLoop.Act(slot, x.Machine.OnNotTls(TChannelFault::Closed));
            return;
        case TarneloTlsNotTls:
            FLoop.Act(slot, x.Machine.OnNotTls(TChannelFault::NotTls));
            return;
        default:
            FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
            return;
        }
    }
    // The rest of what the peer sent, GnuTLS may hold already: it is read on the next turn.
    FPendingTls.emplace_back(slot, x.Index);
}

// Bytes sent, or -1 to wait for readiness, or -2 when the stream is broken.
long TStreamSide::StreamSend(TExchange& x, const char* data, size_t length) {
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

// Bytes read, 0 at the end of the stream, or RecvWait, RecvBroken, RecvNoData.
long TStreamSide::StreamRecv(TExchange& x, char* data, size_t length) {
    if (x.Tls != nullptr) {
        // A server that sends its session tickets before the reply, with Nagle on, holds the
        // reply until they are acknowledged: a delayed acknowledgement would cost 40 ms.
        const int one = 1;
        ::setsockopt(x.Socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const long rc = FTls->TlsRecv(x.Tls, data, length);
        switch (rc) {
        case TarneloTlsAgain:
            return RecvWait;
        case TarneloTlsBroken:
            return RecvBroken;
        case TarneloTlsNoData:
            return RecvNoData;
        default:
            return rc;
        }
    }
    for (;;) {
        const ssize_t got = ::recv(x.Socket.Get(), data, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return RecvWait;
        }
        return got < 0 ? RecvBroken : static_cast<long>(got);
    }
}

// An idle connection the server has closed since: once more on a new one.
bool TStreamSide::ReconnectStale(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    if (!x.Reused || x.Replied) {
        return false;
    }
    FLoop.Unwatch(x.Socket.Get());
    FTls->TlsFree(x.Tls);
    x.Tls = nullptr;
    x.Socket.Reset();
    x.Reused = false;
    x.LengthHave = 0;
    x.Message.clear();
    StartTcp(slot, false);
    return true;
}

void TStreamSide::SendTcp(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    while (x.TcpSent < x.TcpOut.size()) {
        const long sent = StreamSend(x, x.TcpOut.data() + x.TcpSent, x.TcpOut.size() - x.TcpSent);
        if (sent == -1) {
            const bool read = x.Tls != nullptr && FTls->TlsWantsWrite(x.Tls) == 0;
            FLoop.Watch(x, slot, read ? EPOLLIN : EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        if (sent <= 0) {
            if (!ReconnectStale(slot)) {
                FLoop.Act(slot, x.Machine.OnStreamFailed());
            }
            return;
        }
        x.TcpSent += static_cast<size_t>(sent);
    }
    x.Phase = TPhase::TcpReading;
    if (!FLoop.Watch(x, slot, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) {
        FLoop.Act(slot, x.Machine.OnStreamFailed());
    }
}

// Takes what the stream brings within one budget, message by message; a message that is not
// the reply costs its own bytes and nothing more. TLS is read record by record: what is left
// when the budget is spent, GnuTLS may hold already, and it is read on the next turn.
void TStreamSide::ReadStream(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    const size_t index = x.Index;
    char* buffer = FLoop.Buffer().data();
    size_t bytes = 0;
    for (int records = 0; records < RecordBudget && bytes < StreamBudget; ++records) {
        const long got = StreamRecv(x, buffer, StreamBudget - bytes);
        if (got == RecvWait) {
            return;
        }
        if (got == RecvNoData) {
            continue;
        }
        if (got <= 0) {
            if (!ReconnectStale(slot)) {
                FLoop.Act(slot, x.Machine.OnStreamFailed()); // closed before a whole reply came
            }
            return;
        }
        bytes += static_cast<size_t>(got);
        if (!TakeChunk(slot, std::string_view(buffer, static_cast<size_t>(got)))) {
            return; // the exchange is over
        }
        if (x.Tls == nullptr) {
            return; // TCP: epoll says when there is more
        }
    }
    FPendingTls.emplace_back(slot, index);
}

// Frames the bytes into messages for the machine; false once the exchange has ended.
bool TStreamSide::TakeChunk(uint32_t slot, std::string_view chunk) {
    TExchange& x = FLoop.At(slot);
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
            FLoop.Act(slot, action);
            return false;
        }
    }
    return true;
}

void TStreamSide::Close(TExchange& x) {
    if (x.Tls != nullptr) {
        FLoop.Unwatch(x.Socket.Get());
        // A connection between messages may serve the next query to the same server.
        const bool clean =
            x.Phase == TPhase::TcpReading && x.LengthHave == 0 && x.Message.empty() && x.Replied;
        if (clean) {
            KeepIdleTls(x.Channel->Key, {x.Socket.Get(), x.Tls});
            x.Socket.Release();
        } else {
            FTls->TlsFree(x.Tls);
        }
        x.Tls = nullptr;
    }
    if (x.HoldsKey) {
        ReleaseKey(x.Channel->Key);
    }
}

// The connection to key is free: the next exchange waiting for it takes it (or opens a new one
// when it was not fit to keep), on the loop's next turn.
void TStreamSide::ReleaseKey(const std::string& key) {
    FTlsHeld.erase(key);
    const auto it = FTlsQueue.find(key);
    while (it != FTlsQueue.end() && !it->second.empty()) {
        const auto [slot, index] = it->second.front();
        it->second.pop_front();
        if (FLoop.Live(slot, index) && FLoop.At(slot).Phase == TPhase::TlsQueued) {
            FTlsHeld.insert(key);
            FLoop.At(slot).HoldsKey = true;
            FResume.emplace_back(slot, index);
            break;
        }
    }
    if (it != FTlsQueue.end() && it->second.empty()) {
        FTlsQueue.erase(it);
    }
}

void TStreamSide::AfterEvents() {
    ReadPendingTls();
    ResumeQueued();
}

void TStreamSide::ResumeQueued() {
    std::vector<std::pair<uint32_t, size_t>> resume;
    resume.swap(FResume);
    for (const auto& [slot, index] : resume) {
        if (FLoop.Live(slot, index)) {
            StartTcp(slot);
        }
    }
}

void TStreamSide::ReadPendingTls() {
    std::vector<std::pair<uint32_t, size_t>> pending;
    pending.swap(FPendingTls);
    for (const auto& [slot, index] : pending) {
        if (!FLoop.Live(slot, index)) {
            continue;
        }
        if (FLoop.At(slot).Phase == TPhase::TcpReading) {
            ReadStream(slot);
        } else if (FLoop.At(slot).Phase == TPhase::TlsHandshaking) {
            Handshake(slot);
        }
    }
}

// The stream side's DNS over TLS: one connection per server, its queries pipelined, the answers
// matched to their exchanges by identifier.

#include "ByteStrings.h"
#include "LoopCore.h"
#include "LoopStreams.h"
#include "SecureLoader.h"
#include "TlsPool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Per readiness, at most this many bytes, or TLS records of any kind (alerts and HelloRequests
// included), are taken from one connection, so no peer can hold the loop while the others'
// deadlines pass.
constexpr size_t StreamBudget = 65536;
constexpr int RecordBudget = 16;

std::string Framed(const TExchange& x) {
    const std::string& query = x.Machine.Query().Bytes;
    return EncodeWord(static_cast<uint16_t>(query.size())) + query;
}

} // namespace

TStreamSide::~TStreamSide() {
    std::vector<uint32_t> ids;
    for (const auto& [id, c] : FConnections) {
        ids.push_back(id);
    }
    for (const uint32_t id : ids) {
        Drop(id, true);
    }
}

bool TStreamSide::LoadModule(uint32_t slot) {
    if (FTls != nullptr) {
        return true;
    }
    std::string reason;
    FTls = SecureModule(reason);
    if (FTls == nullptr) {
        TExchange& x = FLoop.At(slot);
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Tls, reason));
        return false;
    }
    return true;
}

TTlsConnection* TStreamSide::Find(uint32_t id) {
    const auto it = FConnections.find(id);
    return it == FConnections.end() ? nullptr : it->second.get();
}

// The server's connection in this loop, else an idle one, else a new one.
TTlsConnection* TStreamSide::Connect(const TExchange& x, bool mayReuse, bool& refused) {
    refused = false;
    const std::string& key = x.Channel->Key;
    if (mayReuse) {
        const auto it = FByKey.find(key);
        if (it != FByKey.end()) {
            return Find(it->second);
        }
    }
    auto c = std::make_unique<TTlsConnection>();
    c->Id = FNextId++;
    c->Key = key;
    c->Server = x.Server;
    c->Channel = x.Channel;
    TIdleTls idle;
    if (mayReuse && TakeIdleTls(key, idle)) {
        c->Fd = idle.Fd;
        c->Tls = idle.Session;
        c->Reused = true;
        c->State = TTlsConnection::TState::Open;
    } else {
        c->Fd =
            ::socket(x.Server.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (c->Fd < 0) {
            return nullptr;
        }
        const int one = 1;
        ::setsockopt(c->Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int rc = ::connect(c->Fd, x.Server.Sockaddr(), x.Server.Length);
        if (rc != 0 && errno != EINPROGRESS) {
            refused = errno == ECONNREFUSED;
            ::close(c->Fd);
            return nullptr;
        }
    }
    const uint32_t events = c->State == TTlsConnection::TState::Open ? EPOLLIN : EPOLLOUT;
    if (!FLoop.WatchTls(c->Fd, c->Id, events, EPOLL_CTL_ADD)) {
        if (c->Tls != nullptr) {
            FTls->TlsFree(c->Tls);
        }
        ::close(c->Fd);
        return nullptr;
    }
    FByKey[key] = c->Id;
    TTlsConnection* raw = c.get();
    FConnections.emplace(raw->Id, std::move(c));
    return raw;
}

void TStreamSide::Join(uint32_t slot, TTlsConnection& c) {
    TExchange& x = FLoop.At(slot);
    x.Connection = c.Id;
    x.Phase = TPhase::TlsWaiting;
    if (c.State != TTlsConnection::TState::Open) {
        c.Waiting.emplace_back(slot, x.Index);
        return;
    }
    SendOn(c, slot);
}

// Puts the exchange's query on the open connection; its time limit starts now. One whose
// identifier another exchange's query on the connection has waits for it to be free.
void TStreamSide::SendOn(TTlsConnection& c, uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    const uint16_t id = x.Machine.Query().Id;
    if (c.State != TTlsConnection::TState::Open || c.Sent.count(id) > 0) {
        x.Phase = TPhase::TlsWaiting;
        c.Waiting.emplace_back(slot, x.Index);
        return;
    }
    c.Sent.emplace(id, std::make_pair(slot, x.Index));
    c.Out += Framed(x);
    x.Phase = TPhase::TlsSent;
    FLoop.Restart(slot);
    Flush(c);
}

void TStreamSide::OnTlsReady(uint32_t id, uint32_t events) {
    TTlsConnection* c = Find(id);
    if (c == nullptr) {
        return;
    }
    switch (c->State) {
    case TTlsConnection::TState::Connecting:
        OnTlsConnected(*c, events);
        return;
    case TTlsConnection::TState::Handshaking:
        Handshake(*c);
        return;
    case TTlsConnection::TState::Open:
        if ((events & EPOLLOUT) != 0 || (!c->Sending.empty() && FTls->TlsWantsWrite(c->Tls) == 0)) {
            Flush(*c);
        }
        if (Find(id) != nullptr && (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
            ReadTls(*c);
        }
        return;
    }
}

void TStreamSide::OnTlsConnected(TTlsConnection& c, uint32_t events) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == ECONNREFUSED) {
        FailAll(c, [](TExchangeMachine& m) { return m.OnRefused(); });
        return;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 || error != 0) {
        FailAll(c, [](TExchangeMachine& m) { return m.OnStreamFailed(); });
        return;
    }
    char reason[TarneloReasonSize] = {};
    unsigned char address[16] = {};
    size_t size = 0;
    if (c.Server.Family() == AF_INET) {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(&c.Server.Address)->sin_addr,
                    size = 4);
    } else {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(&c.Server.Address)->sin6_addr,
                    size = 16);
    }
    c.Tls = FTls->TlsNew(c.Fd, c.Channel->VerifyName.c_str(), address, size, reason);
    if (c.Tls == nullptr) {
        const std::string why = reason;
        FailAll(c,
                [&](TExchangeMachine& m) { return m.OnChannelFailed(TExchangeStatus::Tls, why); });
        return;
    }
    c.State = TTlsConnection::TState::Handshaking;
    Handshake(c);
}

void TStreamSide::Handshake(TTlsConnection& c) {
    char reason[TarneloReasonSize] = {};
    for (int records = 0; records < RecordBudget; ++records) {
        const int rc = FTls->TlsHandshake(c.Tls, reason);
        switch (rc) {
        case TarneloTlsDone:
            Opened(c);
            return;
        case TarneloTlsWantRead:
            FLoop.WatchTls(c.Fd, c.Id, EPOLLIN, EPOLL_CTL_MOD);
            return;
        case TarneloTlsWantWrite:
            FLoop.WatchTls(c.Fd, c.Id, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        case TarneloTlsNoData:
            continue;
        default:
            break;
        }
        const std::string why = reason;
        FailAll(c, [&](TExchangeMachine& m) {
            return rc == TarneloTlsClosed   ? m.OnNotTls(TChannelFault::Closed)
                   : rc == TarneloTlsNotTls ? m.OnNotTls(TChannelFault::NotTls)
                                            : m.OnChannelFailed(TExchangeStatus::Tls, why);
        });
        return;
    }
    // The rest of what the peer sent, GnuTLS may hold already: it is read on the next turn.
    FPending.push_back(c.Id);
}

// The handshake is done: the waiting exchanges' queries go out.
void TStreamSide::Opened(TTlsConnection& c) {
    c.State = TTlsConnection::TState::Open;
    const uint32_t id = c.Id;
    std::vector<std::pair<uint32_t, size_t>> waiting;
    waiting.swap(c.Waiting);
    for (const auto& [slot, index] : waiting) {
        if (Find(id) != nullptr && FLoop.Live(slot, index)) {
            SendOn(c, slot);
        }
    }
    if (Find(id) != nullptr) {
        Rewatch(c);
    }
}

void TStreamSide::Rewatch(TTlsConnection& c) {
    const bool writing = !c.Sending.empty() || !c.Out.empty();
    const bool wantsWrite = writing && FTls->TlsWantsWrite(c.Tls) != 0;
    FLoop.WatchTls(c.Fd, c.Id, EPOLLIN | EPOLLRDHUP | (wantsWrite ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
}

// Hands the queries to TLS; GnuTLS wants a send it could not finish repeated with the same
// bytes, so those stay in Sending until it has taken them all.
void TStreamSide::Flush(TTlsConnection& c) {
    for (;;) {
        if (c.Sending.empty()) {
            if (c.Out.empty()) {
                break;
            }
            c.Sending.swap(c.Out);
            c.SendingDone = 0;
        }
        const long sent = FTls->TlsSend(c.Tls, c.Sending.data() + c.SendingDone,
                                        c.Sending.size() - c.SendingDone);
        if (sent == TarneloTlsAgain) {
            break;
        }
        if (sent <= 0) {
            Broken(c);
            return;
        }
        c.SendingDone += static_cast<size_t>(sent);
        if (c.SendingDone == c.Sending.size()) {
            c.Sending.clear();
        }
    }
    Rewatch(c);
}

// Reads within one budget; what is left, GnuTLS may hold already: it is read on the next turn.
void TStreamSide::ReadTls(TTlsConnection& c) {
    const uint32_t id = c.Id;
    char* buffer = FLoop.Buffer().data();
    size_t bytes = 0;
    for (int records = 0; records < RecordBudget && bytes < StreamBudget; ++records) {
        // A server that sends its session tickets before the reply, with Nagle on, holds the
        // reply until they are acknowledged: a delayed acknowledgement would cost 40 ms.
        const int one = 1;
        ::setsockopt(c.Fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const long got = FTls->TlsRecv(c.Tls, buffer, StreamBudget - bytes);
        if (got == TarneloTlsAgain) {
            return;
        }
        if (got == TarneloTlsNoData) {
            continue;
        }
        if (got <= 0) {
            Broken(c);
            return;
        }
        bytes += static_cast<size_t>(got);
        if (!TakeTlsChunk(c, std::string_view(buffer, static_cast<size_t>(got))) ||
            Find(id) == nullptr) {
            return;
        }
    }
    FPending.push_back(id);
}

// Hands each whole message to its exchange; false once the connection is gone.
bool TStreamSide::TakeTlsChunk(TTlsConnection& c, std::string_view chunk) {
    const uint32_t id = c.Id;
    std::string message;
    while (c.Framer.Next(chunk, message)) {
        c.Replied = true;
        Deliver(c, std::move(message));
        if (Find(id) == nullptr) {
            return false;
        }
    }
    return true;
}

// A message goes to the exchange whose query has its identifier; one that is nobody's costs
// its own bytes and nothing more.
void TStreamSide::Deliver(TTlsConnection& c, std::string message) {
    if (message.size() < 2) {
        return;
    }
    const auto it = c.Sent.find(DecodeWord(message, 0));
    if (it == c.Sent.end()) {
        return;
    }
    const auto [slot, index] = it->second;
    if (!FLoop.Live(slot, index)) {
        c.Sent.erase(it);
        return;
    }
    FLoop.Act(slot, FLoop.At(slot).Machine.OnStreamMessage(std::move(message)));
}

// The stream broke: an idle connection the server had closed meanwhile is made again, once,
// with the exchanges on it; otherwise they end with it.
void TStreamSide::Broken(TTlsConnection& c) {
    if (!c.Reused || c.Replied) {
        FailAll(c, [](TExchangeMachine& m) { return m.OnStreamFailed(); });
        return;
    }
    std::vector<std::pair<uint32_t, size_t>> members = c.Waiting;
    for (const auto& [id, member] : c.Sent) {
        members.push_back(member);
    }
    c.Sent.clear();
    c.Waiting.clear();
    const uint32_t old = c.Id;
    TTlsConnection* fresh = nullptr;
    for (const auto& [slot, index] : members) {
        if (!FLoop.Live(slot, index)) {
            continue;
        }
        TExchange& x = FLoop.At(slot);
        if (fresh == nullptr) {
            Drop(old, false);
            bool refused = false;
            fresh = Connect(x, false, refused);
            if (fresh == nullptr) {
                x.Connection.reset();
                FLoop.Act(slot, refused ? x.Machine.OnRefused() : x.Machine.OnStreamFailed());
                continue;
            }
        }
        Join(slot, *fresh);
    }
    if (fresh == nullptr) {
        Drop(old, false);
    }
}

template <class TAct> void TStreamSide::FailAll(TTlsConnection& c, TAct act) {
    std::vector<std::pair<uint32_t, size_t>> members;
    members.swap(c.Waiting);
    for (const auto& [id, member] : c.Sent) {
        members.push_back(member);
    }
    c.Sent.clear();
    Drop(c.Id, false);
    for (const auto& [slot, index] : members) {
        if (FLoop.Live(slot, index)) {
            TExchange& x = FLoop.At(slot);
            x.Connection.reset();
            FLoop.Act(slot, act(x.Machine));
        }
    }
}

// Ends the connection: kept idle for the next query to the server when asked and clean.
void TStreamSide::Drop(uint32_t id, bool keepIdle) {
    const auto it = FConnections.find(id);
    if (it == FConnections.end()) {
        return;
    }
    TTlsConnection& c = *it->second;
    FLoop.Unwatch(c.Fd);
    const bool clean = keepIdle && c.State == TTlsConnection::TState::Open && c.Sent.empty() &&
                       c.Waiting.empty() && c.Framer.BetweenMessages() && c.Sending.empty() &&
                       c.Out.empty();
    if (clean) {
        KeepIdleTls(c.Key, {c.Fd, c.Tls});
    } else {
        if (c.Tls != nullptr) {
            FTls->TlsFree(c.Tls);
        }
        ::close(c.Fd);
    }
    const auto key = FByKey.find(c.Key);
    if (key != FByKey.end() && key->second == id) {
        FByKey.erase(key);
    }
    FConnections.erase(it);
}

void TStreamSide::Close(TExchange& x) {
    if (!x.Connection) {
        return;
    }
    TTlsConnection* c = Find(*x.Connection);
    x.Connection.reset();
    if (c == nullptr) {
        return;
    }
    const auto sent = c->Sent.find(x.Machine.Query().Id);
    if (sent != c->Sent.end() && sent->second.second == x.Index) {
        c->Sent.erase(sent);
    }
    for (auto it = c->Waiting.begin(); it != c->Waiting.end(); ++it) {
        if (it->second == x.Index) {
            c->Waiting.erase(it);
            break;
        }
    }
    // What becomes of the connection, and of a query that waited for the identifier this one
    // had, is seen to after the turn's events.
    FLeft.push_back(c->Id);
}

void TStreamSide::AfterEvents() {
    std::vector<uint32_t> pending;
    pending.swap(FPending);
    for (const uint32_t id : pending) {
        if (TTlsConnection* c = Find(id)) {
            if (c->State == TTlsConnection::TState::Handshaking) {
                Handshake(*c);
            } else if (c->State == TTlsConnection::TState::Open) {
                ReadTls(*c);
            }
        }
    }
    // A connection nobody uses any more goes to the idle pool (or is closed when it is not
    // clean); on one still in use, queries that waited for an identifier to be free try again.
    std::vector<uint32_t> left;
    left.swap(FLeft);
    for (const uint32_t id : left) {
        TTlsConnection* c = Find(id);
        if (c == nullptr) {
            continue;
        }
        if (c->Sent.empty() && c->Waiting.empty()) {
            Drop(id, true);
        } else if (c->State == TTlsConnection::TState::Open && !c->Waiting.empty()) {
            Opened(*c);
        }
    }
}

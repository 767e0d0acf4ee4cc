/*
 * Runs plain TCP for an exchange after a truncated answer, along with the two-byte length framing
 * that the streams share. StartTcp either joins the server's TLS connection or opens a
 * non-blocking socket of the exchange's own. OnReady then steps it by phase through connect, send
 * and read. ReadStream passes the bytes to TakeChunk, which splits them with the exchange's
 * TStreamFramer and gives each message to the machine until it asks for more than Wait. SendStream
 * puts a new query on the stream already open.
 */
#include "LoopStreams.h"

#include "ByteStrings.h"
#include "LoopCore.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Per readiness, at most this many stream bytes are taken from one socket, so no peer can hold
// the loop while the others' deadlines pass.
constexpr size_t StreamBudget = 65536;

// A 29-byte query becomes 31 bytes, the length word first; TcpSent is reset so a resend starts at
// byte zero.
void FrameQuery(TExchange& x) {
    const std::string& query = x.Machine.Query().Bytes;
    x.TcpOut = EncodeWord(static_cast<uint16_t>(query.size())) + query;
    x.TcpSent = 0;
}

// A null channel counts as plain TCP.
bool IsTls(const TExchange& x) {
    return x.Channel && x.Channel->Kind == TChannelKind::Stream;
}

} // namespace

// TCP after a truncated answer: a connection of the exchange's own. DNS over TLS joins its
// server's connection instead (LoopTls.cpp).
void TStreamSide::StartTcp(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    if (IsTls(x)) {
        // A failed load has already ended the exchange.
        if (!LoadModule(slot)) {
            return;
        }
        bool refused = false;
        TTlsConnection* c = Connect(x, true, refused);
        if (c == nullptr) {
            FLoop.Act(slot, refused ? x.Machine.OnRefused() : x.Machine.OnStreamFailed());
            return;
        }
        Join(slot, *c);
        return;
    }
    FrameQuery(x);
    // Reset closes any socket the exchange had before.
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
    // A non-blocking connect normally gives EINPROGRESS, and writability then signals its end. An
    // immediate refusal is reported as refused; any other error, or a failed watch, is a stream
    // failure.
    if (rc != 0 && errno == ECONNREFUSED) {
        FLoop.Act(slot, x.Machine.OnRefused());
    } else if ((rc != 0 && errno != EINPROGRESS) ||
               !FLoop.Watch(x, slot, EPOLLOUT, EPOLL_CTL_ADD)) {
        FLoop.Act(slot, x.Machine.OnStreamFailed());
    }
}

void TStreamSide::SendStream(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    // On a TLS connection, the old query's entry is removed so an answer to it is ignored, and the
    // new query goes through SendOn. Otherwise, including when the connection is gone, the query
    // is framed again and sent on the exchange's own socket.
    if (x.Connection) {
        if (TTlsConnection* c = Find(*x.Connection)) {
            // The query asked before has an identifier of its own: its answer is no longer
            // this exchange's.
            for (auto it = c->Sent.begin(); it != c->Sent.end(); ++it) {
                if (it->second.first == slot && it->second.second == x.Index) {
                    c->Sent.erase(it);
                    break;
                }
            }
            SendOn(*c, slot);
            return;
        }
    }
    FrameQuery(x);
    x.Phase = TPhase::TcpSending;
    SendTcp(slot);
}

void TStreamSide::OnReady(uint32_t slot, uint32_t events) {
    switch (FLoop.At(slot).Phase) {
    case TPhase::TcpConnecting:
        OnConnected(slot, events);
        return;
    case TPhase::TcpSending:
        SendTcp(slot);
        return;
    case TPhase::TcpReading:
        ReadStream(slot);
        return;
    // These phases do not use the exchange's own socket, so readiness is ignored.
    case TPhase::Udp:
    case TPhase::TlsWaiting:
    case TPhase::TlsSent:
    case TPhase::Https:
        return;
    }
}

void TStreamSide::OnConnected(uint32_t slot, uint32_t events) {
    TExchange& x = FLoop.At(slot);
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the non-blocking connect; refusal is told apart before any
    // other error or hangup.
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
    x.Phase = TPhase::TcpSending;
    SendTcp(slot);
}

void TStreamSide::SendTcp(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    // Partial sends resume from TcpSent. EAGAIN waits for writability, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE. A return of 0 counts as failure.
    while (x.TcpSent < x.TcpOut.size()) {
        const ssize_t sent = ::send(x.Socket.Get(), x.TcpOut.data() + x.TcpSent,
                                    x.TcpOut.size() - x.TcpSent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            FLoop.Watch(x, slot, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        if (sent <= 0) {
            FLoop.Act(slot, x.Machine.OnStreamFailed());
            return;
        }
        x.TcpSent += static_cast<size_t>(sent);
    }
    x.Phase = TPhase::TcpReading;
    // Once all is sent, the socket is watched for replies and for the peer closing.
    if (!FLoop.Watch(x, slot, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD)) {
        FLoop.Act(slot, x.Machine.OnStreamFailed());
    }
}

// Takes what one read brings, message by message; a message that is not the reply costs its
// own bytes and nothing more.
void TStreamSide::ReadStream(uint32_t slot) {
    TExchange& x = FLoop.At(slot);
    char* buffer = FLoop.Buffer().data();
    ssize_t got = 0;
    do {
        // At most StreamBudget bytes per readiness; a return of 0 means the peer closed.
        got = ::recv(x.Socket.Get(), buffer, StreamBudget, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (got <= 0) {
        FLoop.Act(slot, x.Machine.OnStreamFailed()); // closed before a whole reply came
        return;
    }
    TakeChunk(slot, std::string_view(buffer, static_cast<size_t>(got)));
}

// The state persists between chunks, so a length or message split across reads still joins up.
// With bytes 00 05 and then three more, it returns false holding 3; a later chunk of two completes
// it. A zero length yields an empty message at once. Bytes past a message stay in chunk for the
// next call.
bool TStreamFramer::Next(std::string_view& chunk, std::string& message) {
    while (!chunk.empty()) {
        if (FLengthHave < 2) {
            FLengthBytes[FLengthHave++] = static_cast<unsigned char>(chunk.front());
            chunk.remove_prefix(1);
            if (FLengthHave < 2) {
                continue;
            }
            // Big-endian: 01 2C gives 300.
            FExpected = (FLengthBytes[0] << 8) | FLengthBytes[1];
            FMessage.clear();
        }
        const size_t take = std::min(chunk.size(), FExpected - FMessage.size());
        if (FMessage.empty() && take < FExpected) {
            FMessage.reserve(FExpected); // one allocation for a message that comes in parts
        }
        FMessage.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (FMessage.size() < FExpected) {
            continue;
        }
        FLengthHave = 0;
        // Clearing after the move leaves FMessage empty, ready for the next message.
        message = std::move(FMessage);
        FMessage.clear();
        return true;
    }
    return false;
}

// Hands each whole message to the machine; false once the exchange has ended.
bool TStreamSide::TakeChunk(uint32_t slot, std::string_view chunk) {
    TExchange& x = FLoop.At(slot);
    std::string message;
    // A message that is not the reply gets Wait and the loop goes on. Any other action goes to
    // Act, which may end the exchange, so the rest of the chunk is dropped.
    while (x.Framer.Next(chunk, message)) {
        const TAction action = x.Machine.OnStreamMessage(std::move(message));
        if (action != TAction::Wait) {
            FLoop.Act(slot, action);
            return false;
        }
    }
    return true;
}

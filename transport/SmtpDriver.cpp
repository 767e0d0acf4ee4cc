/*
 * Runs one SMTP conversation per target in a single epoll loop, with at most MaxInFlight open at
 * once and one deadline per conversation. TSmtpLoop keeps a TTalk for each live conversation and
 * registers its socket in epoll under the target's index. OnReady sends each readiness event to
 * one of four places: connect completion, the TLS handshake, flushing queued output, or reading.
 * Each outcome goes to the conversation's machine, and Step carries out the step the machine
 * returns. Finish stores the machine's result at the target's index and destroys the talk.
 */
#include "SmtpDriver.h"

#include "SecureLoader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

namespace {

using TClock = std::chrono::steady_clock;

// A handshake step that read a record without data is taken again, this often per readiness.
constexpr int MaxNoDataSteps = 16;

// Sole owner of one descriptor, closed on destruction; -1 means there is none, so nothing is
// closed.
class TDescriptor {
public:
    explicit TDescriptor(int fd = -1) : FFd(fd) {}
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    ~TDescriptor() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    int Get() const { return FFd; }

private:
    int FFd;
};

// State of one live conversation; Socket stays null when the address was not numeric, and Out
// holds bytes that send has not yet taken.
struct TTalk {
    TTalk(size_t index, const std::string& helo) : Index(index), Machine(helo) {}
    size_t Index;
    TSmtpConversation Machine;
    std::unique_ptr<TDescriptor> Socket;
    bool Connecting = true;
    void* Tls = nullptr; // from the STARTTLS reply on
    bool Handshaking = false;
    std::string Out;
    TClock::time_point Deadline;
};

class TSmtpLoop {
public:
    TSmtpLoop(const std::vector<TSmtpTarget>& targets, const TSmtpSettings& settings)
        : FTargets(targets), FSettings(settings), FOutcomes(targets.size()),
          FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
        if (FEpoll.Get() < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
    }

    std::vector<TSmtpOutcome> Run() {
        while (FNext < FTargets.size() || !FTalks.empty()) {
            while (FNext < FTargets.size() && FTalks.size() < FSettings.MaxInFlight) {
                Start(FNext++);
            }
            // Every talk just started may already have finished inside Start, for example on a
            // failed connect; the loop then refills without waiting.
            if (FTalks.empty()) {
                continue;
            }
            epoll_event events[64];
            // On EINTR n is -1, so no events are handled, but Expire still runs.
            const int n = ::epoll_wait(FEpoll.Get(), events, 64, WaitMs());
            for (int i = 0; i < n; ++i) {
                // The event carries the target index, not a pointer, so an event for a talk
                // finished earlier in the same batch is found missing by Find and dropped.
                OnReady(static_cast<size_t>(events[i].data.u64), events[i].events);
            }
            Expire();
        }
        // The outcomes are moved out, so Run gives them only once.
        return std::move(FOutcomes);
    }

private:
    TTalk* Find(size_t index) {
        const auto it = std::find_if(FTalks.begin(), FTalks.end(),
                                     [&](const auto& t) { return t->Index == index; });
        return it == FTalks.end() ? nullptr : it->get();
    }

    // Needs a non-empty FTalks, which Run ensures. Adding 1 ms keeps a truncated wait from waking
    // just before the deadline: 2.7 ms ahead gives 2 + 1 = 3. A deadline already 10 ms past gives
    // -9, clamped to 0, so epoll returns at once.
    int WaitMs() const {
        auto nearest = FTalks.front()->Deadline;
        for (const auto& t : FTalks) {
            nearest = std::min(nearest, t->Deadline);
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(nearest - TClock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
    }

    // Replaces the socket's whole interest set; a failure of epoll_ctl is ignored.
    void Watch(TTalk& t, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = t.Index;
        ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, t.Socket->Get(), &e);
    }

    void Start(size_t index) {
        // The talk is pushed before any failure can occur, so Finish, reached through Step, can
        // find it in FTalks and erase it.
        auto talk = std::make_unique<TTalk>(index, FSettings.Helo);
        TTalk& t = *talk;
        t.Deadline = TClock::now() + std::chrono::milliseconds(FSettings.TimeoutMs);
        FTalks.push_back(std::move(talk));
        const TSmtpTarget& target = FTargets[index];
        sockaddr_storage address{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (::inet_pton(AF_INET, target.Address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(target.Port);
            length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, target.Address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(target.Port);
            length = sizeof *v6;
        } else {
            Step(t, t.Machine.ConnectFailed("no numeric address"));
            return;
        }
        t.Socket = std::make_unique<TDescriptor>(
            ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (t.Socket->Get() < 0) {
            Step(t, t.Machine.ConnectFailed(std::strerror(errno)));
            return;
        }
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.u64 = index;
        // The socket is registered for EPOLLOUT before connect; a non-blocking connect reports
        // EINPROGRESS, and writability then signals that it completed. If epoll_ctl fails, its own
        // errno gives the reason.
        if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, t.Socket->Get(), &e) != 0 ||
            (::connect(t.Socket->Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 &&
             errno != EINPROGRESS)) {
            Step(t, t.Machine.ConnectFailed(std::strerror(errno)));
        }
    }

    void OnReady(size_t index, uint32_t events) {
        TTalk* t = Find(index);
        if (t == nullptr) {
            return;
        }
        // On the first readiness, SO_ERROR tells whether the connect succeeded. The watch then
        // becomes EPOLLIN because an SMTP server speaks first.
        if (t->Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(t->Socket->Get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                Step(*t, t->Machine.ConnectFailed(std::strerror(error)));
                return;
            }
            t->Connecting = false;
            Watch(*t, EPOLLIN);
            Step(*t, t->Machine.Connected());
            return;
        }
        // During the handshake, any readiness drives it on, whatever the event kind.
        if (t->Handshaking) {
            Handshake(*t);
            return;
        }
        // A false return from Flush means the conversation ended and t may already be destroyed,
        // so t must not be touched again.
        if ((events & EPOLLOUT) != 0 && !t->Out.empty() && !Flush(*t)) {
            return;
        }
        // Hangups and errors go through Read as well, so recv reports them and the machine sees
        // Closed.
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            Read(*t);
        }
    }

    // One recv per readiness; epoll is level-triggered here, so data left over is reported again.
    // A return of 0 means the peer closed.
    void Read(TTalk& t) {
        char buffer[4096];
        const ssize_t n = ::recv(t.Socket->Get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            Step(t, t.Machine.Closed());
            return;
        }
        Step(t, t.Machine.Received(std::string_view(buffer, static_cast<size_t>(n))));
    }

    // Sends what is waiting; false when the conversation ended.
    bool Flush(TTalk& t) {
        // Sends until Out is empty or the socket would block. On would-block it watches both
        // directions, so the rest goes out when the socket is writable while replies can still
        // arrive. Once drained it returns to EPOLLIN alone, because a level-triggered EPOLLOUT
        // would fire on every wait.
        while (!t.Out.empty()) {
            const ssize_t n = ::send(t.Socket->Get(), t.Out.data(), t.Out.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                Watch(t, EPOLLIN | EPOLLOUT);
                return true;
            }
            if (n < 0) {
                Step(t, t.Machine.Closed());
                return false;
            }
            t.Out.erase(0, static_cast<size_t>(n));
        }
        Watch(t, EPOLLIN);
        return true;
    }

    // Wait leaves the current watch unchanged; End finishes the talk without sending anything.
    void Step(TTalk& t, TSmtpStep step) {
        switch (step.Act) {
        case TSmtpStep::TAct::Wait:
            return;
        case TSmtpStep::TAct::Send:
            t.Out += step.Out;
            Flush(t);
            return;
        case TSmtpStep::TAct::StartTls:
            StartTls(t);
            return;
        case TSmtpStep::TAct::Quit:
            Quit(t, step.Out);
            return;
        case TSmtpStep::TAct::End:
            Finish(t);
            return;
        }
    }

    // The secure module is loaded on the first STARTTLS and kept in FApi for all later talks; a
    // load failure goes to the machine as a handshake failure.
    void StartTls(TTalk& t) {
        std::string reason;
        if (FApi == nullptr) {
            FApi = SecureModule(reason);
        }
        if (FApi == nullptr) {
            Step(t, t.Machine.HandshakeFailed(reason));
            return;
        }
        char text[TarneloReasonSize] = {};
        t.Tls = FApi->SmtpTlsNew(t.Socket->Get(), FTargets[t.Index].Host.c_str(), text);
        if (t.Tls == nullptr) {
            Step(t, t.Machine.HandshakeFailed(text));
            return;
        }
        t.Handshaking = true;
        Handshake(t);
    }

    // A step that read only a data-less record is retried up to MaxNoDataSteps times in a row.
    // After that the talk waits for input, so the loop serves the other talks in between. Any
    // result other than WantRead, WantWrite or Done counts as a failure, and a fixed reason is
    // used when the module wrote none.
    void Handshake(TTalk& t) {
        char text[TarneloReasonSize] = {};
        for (int i = 0; i < MaxNoDataSteps; ++i) {
            const int rc = FApi->SmtpTlsHandshake(t.Tls, text);
            if (rc == TarneloTlsNoData) {
                continue;
            }
            if (rc == TarneloTlsWantRead || rc == TarneloTlsWantWrite) {
                Watch(t, rc == TarneloTlsWantRead ? EPOLLIN : EPOLLOUT);
                return;
            }
            t.Handshaking = false;
            if (rc == TarneloTlsDone) {
                TakePeer(t);
                Step(t, t.Machine.Handshaken());
            } else {
                Step(t, t.Machine.HandshakeFailed(text[0] != '\0' ? text : "the handshake failed"));
            }
            return;
        }
        Watch(t, EPOLLIN);
    }

    // The version and cipher are recorded even when SmtpTlsPeer fails; the certificate fields are
    // filled only when it succeeds.
    void TakePeer(TTalk& t) {
        TSmtpOutcome& o = FOutcomes[t.Index];
        const TSmtpTarget& target = FTargets[t.Index];
        TarneloPeerTls peer{};
        o.Tls = true;
        const bool read = FApi->SmtpTlsPeer(t.Tls, target.Host.c_str(), &peer) == 0;
        o.Version = peer.Version;
        o.Cipher = peer.Cipher;
        if (!read) {
            return;
        }
        o.HasCertificate = true;
        TSmtpCertificate& c = o.Certificate;
        c.Subject = peer.Subject;
        // Splits the newline-separated names: "a\nb\n" gives "a" and "b" with no trailing empty
        // entry, while an empty line in the middle is kept as an empty name.
        for (std::string_view names = peer.Names; !names.empty();) {
            const size_t end = std::min(names.find('\n'), names.size());
            c.Names.emplace_back(names.substr(0, end));
            names.remove_prefix(std::min(end + 1, names.size()));
        }
        c.Issuer = peer.Issuer;
        c.NotBefore = peer.NotBefore;
        c.NotAfter = peer.NotAfter;
        c.SpkiSha256 = peer.SpkiSha256;
        c.ChainLength = peer.ChainLength;
        c.Trusted = peer.Trusted != 0;
        c.NameMatches = peer.NameMatches != 0;
        c.Expired = peer.Expired != 0;
        c.NotYetValid = peer.NotYetValid != 0;
        c.UnknownCa = peer.UnknownCa != 0;
        c.TrustReason = peer.TrustReason;
        // One DANE result per TLSA record, in the order of the records.
        for (const TSmtpTlsa& r : target.Tlsa) {
            o.Dane.push_back(FApi->DaneMatch(
                peer.Chain, peer.ChainLength, target.Host.c_str(), r.Usage, r.Selector, r.Matching,
                reinterpret_cast<const unsigned char*>(r.Data.data()), r.Data.size()));
        }
    }

    // QUIT goes out once, on whatever layer is up, and nothing is waited for.
    void Quit(TTalk& t, const std::string& quit) {
        // A session still in its handshake gets no QUIT; a talk with neither TLS nor a socket
        // sends nothing before Finish.
        if (t.Tls != nullptr && !t.Handshaking) {
            FApi->SmtpTlsSend(t.Tls, quit.data(), quit.size());
        } else if (t.Tls == nullptr && t.Socket) {
            ::send(t.Socket->Get(), quit.data(), quit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        Finish(t);
    }

    // The TLS session is freed before the erase, whose TTalk destructor closes the socket. t is
    // dangling afterwards, so every caller returns straight away.
    void Finish(TTalk& t) {
        FOutcomes[t.Index].Talk = t.Machine.Result();
        if (t.Tls != nullptr) {
            FApi->SmtpTlsFree(t.Tls);
        }
        const size_t index = t.Index;
        FTalks.erase(std::find_if(FTalks.begin(), FTalks.end(),
                                  [&](const auto& x) { return x->Index == index; }));
    }

    // Indexes are collected first because Step can erase talks from FTalks; Find checks again that
    // each talk is still there.
    void Expire() {
        const auto now = TClock::now();
        std::vector<size_t> late;
        for (const auto& t : FTalks) {
            if (t->Deadline <= now) {
                late.push_back(t->Index);
            }
        }
        for (const size_t index : late) {
            if (TTalk* t = Find(index)) {
                Step(*t, t->Machine.TimedOut());
            }
        }
    }

    // Held by reference, so the caller's targets and settings must outlive the loop, as they do
    // inside RunSmtp.
    const std::vector<TSmtpTarget>& FTargets;
    const TSmtpSettings& FSettings;
    std::vector<TSmtpOutcome> FOutcomes;
    TDescriptor FEpoll;
    std::vector<std::unique_ptr<TTalk>> FTalks;
    size_t FNext = 0;
    const TarneloSecureApi* FApi = nullptr;
};

} // namespace

std::vector<TSmtpOutcome> RunSmtp(const std::vector<TSmtpTarget>& targets,
                                  const TSmtpSettings& settings) {
    return TSmtpLoop(targets, settings).Run();
}

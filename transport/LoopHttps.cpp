#include "LoopHttps.h"

#include "LoopCore.h"

#include <sys/epoll.h>

namespace {

uint64_t Tag(uint32_t slot, size_t index) {
    return (static_cast<uint64_t>(index) << 32) | slot;
}

} // namespace

THttpsSide::~THttpsSide() {
    if (FHttps != nullptr) {
        FHttps->Bind(nullptr);
    }
}

void THttpsSide::OnCurlSocket(int fd, int events) {
    if (events == TarneloPollRemove) {
        FLoop.Unwatch(fd);
        return;
    }
    FLoop.WatchHttps(fd, ((events & TarneloPollIn) != 0 ? EPOLLIN : 0u) |
                             ((events & TarneloPollOut) != 0 ? EPOLLOUT : 0u));
}

void THttpsSide::OnCurlTimer(long milliseconds) {
    if (milliseconds < 0) {
        FTimer.reset();
    } else {
        FTimer = TClock::now() + std::chrono::milliseconds(milliseconds);
    }
}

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
    const void* handle = FHttps->Handle();
    if (x.Posted) {
        FHttps->Api().HttpsCancel(const_cast<void*>(handle), Tag(slot, x.Index));
    }
    x.Phase = TPhase::Https;
    const std::string& body = x.Machine.Query().Bytes;
    const long left = std::max<long>(
        1, static_cast<long>(
               std::chrono::ceil<std::chrono::milliseconds>(x.Deadline - TClock::now()).count()));
    char text[TarneloReasonSize] = {};
    if (FHttps->Api().HttpsPost(const_cast<void*>(handle), x.Channel->Url.c_str(),
                                x.Channel->Resolve.c_str(), body.data(), body.size(),
                                Tag(slot, x.Index), left, text) != 0) {
        FLoop.Act(slot, x.Machine.OnChannelFailed(TExchangeStatus::Http, text));
        return;
    }
    x.Posted = true;
}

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

void THttpsSide::AfterEvents() {
    if (FTimer && *FTimer <= TClock::now()) {
        FTimer.reset();
        CurlAction(-1, 0);
    }
}

void THttpsSide::Cancel(uint32_t slot, const TExchange& x) {
    if (x.Posted && FHttps != nullptr) {
        FHttps->Api().HttpsCancel(FHttps->Handle(), Tag(slot, x.Index));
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
        if (!FLoop.Live(slot, index)) {
            continue;
        }
        FLoop.At(slot).Posted = false;
        OnHttpsDone(slot, done);
    }
}

// How the module says the request ended; what the response means is the machine's to say.
void THttpsSide::OnHttpsDone(uint32_t slot, const TarneloHttpsDone& done) {
    TExchange& x = FLoop.At(slot);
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

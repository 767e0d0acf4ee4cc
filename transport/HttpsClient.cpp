/*
 * Keeps one HTTPS client per process over the secure module's handle, and remembers the sockets
 * and timer the module asks to have watched so that a loop bound later learns of them. The module
 * reports these through SocketCallback and TimerCallback with the client as user data; each
 * records them and passes them to the bound hooks. FetchHttps runs a separate GET and copies its
 * result.
 */
#include "HttpsClient.h"

#include "SecureLoader.h"

#include <memory>

// The client sits in a function-local static: the first success makes it, and later calls return
// it without touching reason; after a failure it stays empty, so the next call tries again.
THttpsClient* THttpsClient::Get(std::string& reason) {
    static std::unique_ptr<THttpsClient> client;
    if (client) {
        return client.get();
    }
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return nullptr;
    }
    // The callbacks find the client through user, which is set once it exists.
    client = std::make_unique<THttpsClient>(api, nullptr);
    client->FHandle = api->HttpsNew(SocketCallback, TimerCallback, client.get());
    if (client->FHandle == nullptr) {
        client.reset();
        reason = "no HTTPS client could be made";
        return nullptr;
    }
    return client.get();
}

THttpsClient::~THttpsClient() {
    if (FHandle != nullptr) {
        FApi->HttpsFree(FHandle);
    }
}

// A newly bound loop is told each socket in FSockets with its bits and, once any timer has been
// set, a zero timeout, so the timer work runs at once rather than after the delay first asked.
void THttpsClient::Bind(THttpsHooks* hooks) {
    FHooks = hooks;
    if (FHooks == nullptr) {
        return;
    }
    for (const auto& [fd, events] : FSockets) {
        FHooks->OnCurlSocket(fd, events);
    }
    if (FTimer >= 0) {
        FHooks->OnCurlTimer(0);
    }
}

void THttpsClient::SocketCallback(void* user, int fd, int what) {
    auto& client = *static_cast<THttpsClient*>(user);
    // Removal forgets the socket so Bind no longer announces it; any other value replaces the bits
    // kept for that fd.
    if (what == TarneloPollRemove) {
        client.FSockets.erase(fd);
    } else {
        client.FSockets[fd] = what;
    }
    if (client.FHooks != nullptr) {
        client.FHooks->OnCurlSocket(fd, what);
    }
}

void THttpsClient::TimerCallback(void* user, long milliseconds) {
    auto& client = *static_cast<THttpsClient*>(user);
    client.FTimer = milliseconds;
    if (client.FHooks != nullptr) {
        client.FHooks->OnCurlTimer(milliseconds);
    }
}

bool FetchHttps(const std::string& url, const std::string& resolve, size_t maxBody, long timeoutMs,
                THttpsResponse& response, std::string& reason) {
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return false;
    }
    // Zero-initialised, so a null content type becomes an empty string; true means only that the
    // module was had, and the outcome is in response.Kind.
    TarneloHttpsDone done{};
    api->HttpsGet(url.c_str(), resolve.c_str(), maxBody, timeoutMs, &done);
    response.Kind = done.Kind;
    response.Status = done.HttpStatus;
    response.ContentType = done.ContentType != nullptr ? done.ContentType : "";
    response.Body.assign(reinterpret_cast<const char*>(done.Body), done.BodyLength);
    response.TooLong = done.BodyTooLong != 0;
    response.Reason = done.Reason;
    return true;
}

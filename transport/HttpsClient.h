#pragma once

#include "SecureApi.h"

#include <cstddef>
#include <string>
#include <unordered_map>

// The module's HTTPS client: the process's one set of POSTs that an event loop drives, and a
// GET of a small document waited for.

// What an event loop offers the HTTPS client: where its sockets and timer go.
class THttpsHooks {
public:
    virtual ~THttpsHooks() = default;
    virtual void OnCurlSocket(int fd, int events) = 0; // TarneloPoll* bits
    virtual void OnCurlTimer(long milliseconds) = 0;
};

// The process's one set of HTTPS exchanges, so that connections outlive one loop: the extra
// queries of --hosts and each round of a watch reuse them.
class THttpsClient {
public:
    // Null, with the reason, when the module cannot be had.
    static THttpsClient* Get(std::string& reason);
    // Points the client at a loop (null when it ends); the sockets already open are announced
    // to the new one.
    void Bind(THttpsHooks* hooks);
    void* Handle() const noexcept { return FHandle; }
    const TarneloSecureApi& Api() const noexcept { return *FApi; }

    THttpsClient(const TarneloSecureApi* api, void* handle) : FApi(api), FHandle(handle) {}
    THttpsClient(const THttpsClient&) = delete;
    THttpsClient& operator=(const THttpsClient&) = delete;
    ~THttpsClient();

private:
    static void SocketCallback(void* user, int fd, int what);
    static void TimerCallback(void* user, long milliseconds);

    const TarneloSecureApi* FApi;
    void* FHandle;
    THttpsHooks* FHooks = nullptr;
    std::unordered_map<int, int> FSockets; // what curl watches now
    long FTimer = -1;
};

// A GET through the module (see TarneloSecureApi::HttpsGet); false, with the reason, when the
// module cannot be had.
struct THttpsResponse {
    int Kind = TarneloHttpsFailed; // TarneloHttps*
    long Status = 0;
    std::string ContentType;
    std::string Body;
    bool TooLong = false;
    std::string Reason;
};
bool FetchHttps(const std::string& url, const std::string& resolve, size_t maxBody, long timeoutMs,
                THttpsResponse& response, std::string& reason);

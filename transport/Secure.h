#pragma once

#include "SecureApi.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// DNS over TLS and over HTTPS: how a server is reached, and the module that holds GnuTLS and
// libcurl, loaded the first time a run asks such a server.

enum class TTransport { Udp, Tls, Https };

// "udp", "tls", "https".
const char* TransportName(TTransport transport);

struct TChannel {
    TTransport Transport = TTransport::Udp;
    // TLS: the name checked against the certificate and sent as SNI; empty: the address is
    // checked against the certificate's IP addresses.
    std::string VerifyName;
    std::string Url;     // HTTPS: the whole URL
    std::string Resolve; // HTTPS with a host name: "host:port:address", the address we chose
    std::string Key;     // one per server and name checked: whose idle connection may be reused
};

struct TSecureSettings {
    std::string CaFile; // added to the system's trust store when not empty
    bool Insecure = false;
};

// Before the first secure exchange of the process.
void SetSecureSettings(TSecureSettings settings);
const TSecureSettings& SecureSettings();

// The module, loaded and set up once; null, with the reason, when it cannot be.
const TarneloSecureApi* SecureModule(std::string& reason);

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

// Idle TLS connections after their exchange, kept for the next query to the same server.
struct TIdleTls {
    int Fd = -1;
    void* Session = nullptr;
};
bool TakeIdleTls(const std::string& key, TIdleTls& idle);
void KeepIdleTls(const std::string& key, TIdleTls idle);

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

// A DKIM key's size through the module: false, with the reason, when it cannot be read.
bool ReadDkimKeyBits(const std::string& base64, bool ed25519, unsigned& bits, std::string& reason);

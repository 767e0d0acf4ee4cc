/*
 * Gives the layers above the module that holds TLS and HTTPS, loaded and set up once per process
 * from beside the executable or from the install directory, and checked against the interface
 * version. Around it sit a bounded pool of idle TLS connections keyed by text, one HTTPS client
 * made on first use, and thin wrappers for DKIM key sizes and a single waited-for GET. The client
 * records the module's socket and timer requests so an event loop bound later can catch up.
 * SetSecureSettings must come before the first SecureModule call, since Init reads the settings
 * only then.
 */
#include "Secure.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>

#ifndef TARNELO_MODULE_DIR
#define TARNELO_MODULE_DIR "/usr/lib/tarnelo"
#endif

namespace {

constexpr const char* ModuleName = "tarnelo-secure.so";
// Handed to dlopen as it stands, so the package check finds the place in the program.
constexpr char InstalledModule[] = TARNELO_MODULE_DIR "/tarnelo-secure.so";
// Idle TLS connections kept at most: each holds a descriptor.
constexpr size_t MaxIdleTls = 256;

TSecureSettings GSettings;

// Beside the program (a build tree), else where the package installs it. Both are places only
// whoever installed the program can write to; no variable of the environment is consulted.
void* OpenModule(std::string& failure) {
    char self[PATH_MAX] = {};
    // readlink writes no terminating NUL, so n alone gives the length; one byte is left spare.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<size_t>(n));
        // Keeps the directory with its slash: "/opt/t/bin/tarnelo" becomes "/opt/t/bin/" and then
        // "/opt/t/bin/tarnelo-secure.so". With no slash, npos + 1 wraps to 0 and only the bare
        // name is left.
        beside.erase(beside.rfind('/') + 1);
        beside += ModuleName;
        // A module that is present beside the program but fails to open is reported as it is; the
        // installed one is not tried then.
        if (::access(beside.c_str(), F_OK) == 0) {
            void* handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                failure = ::dlerror();
            }
            return handle;
        }
    }
    void* handle = ::dlopen(InstalledModule, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        failure = ::dlerror();
    }
    return handle;
}

// Idle connections end with the process, each session freed.
class TIdlePool {
public:
    TIdlePool() = default;
    TIdlePool(const TIdlePool&) = delete;
    TIdlePool& operator=(const TIdlePool&) = delete;
    ~TIdlePool() {
        std::string reason;
        // The module is looked up only when connections remain, so a run that never kept one does
        // not load it at exit; if it cannot be had, the descriptors are still closed.
        const TarneloSecureApi* api = Connections.empty() ? nullptr : SecureModule(reason);
        for (auto& [key, idle] : Connections) {
            if (api != nullptr) {
                api->TlsFree(idle.Session);
            }
            ::close(idle.Fd);
        }
    }
    // A multimap, so one key can hold several idle connections.
    std::multimap<std::string, TIdleTls> Connections;
};

std::multimap<std::string, TIdleTls>& IdleTls() {
    // Made on first use and destroyed at process exit, which frees every remaining session.
    static TIdlePool pool;
    return pool.Connections;
}

} // namespace

const char* TransportName(TTransport transport) {
    switch (transport) {
    case TTransport::Tls:
        return "tls";
    case TTransport::Https:
        return "https";
    case TTransport::Udp:
        break;
    }
    // Udp and any value outside the enumeration both give "udp".
    return "udp";
}

void SetSecureSettings(TSecureSettings settings) {
    GSettings = std::move(settings);
}

const TSecureSettings& SecureSettings() {
    return GSettings;
}

const TarneloSecureApi* SecureModule(std::string& reason) {
    static const TarneloSecureApi* api = nullptr;
    static std::string failure;
    static std::once_flag once;
    // Runs at most once, so the outcome, success or failure, holds for the whole process and later
    // calls only repeat it.
    std::call_once(once, [] {
        std::string tried;
        void* handle = OpenModule(tried);
        if (handle == nullptr) {
            failure = "the TLS and HTTPS module cannot be loaded: " + tried;
            return;
        }
        using TEntry = const TarneloSecureApi* (*)();
        const auto entry = reinterpret_cast<TEntry>(::dlsym(handle, "TarneloSecure"));
        const TarneloSecureApi* found = entry != nullptr ? entry() : nullptr;
        if (found == nullptr || found->Version != TarneloSecureVersion) {
            failure = "the TLS and HTTPS module is of another version";
            return;
        }
        char text[TarneloReasonSize] = {};
        // The settings are read here and only here, so changes made after the first call have no
        // effect.
        if (found->Init(GSettings.CaFile.c_str(), GSettings.Insecure ? 1 : 0, text) != 0) {
            failure = text;
            return;
        }
        api = found;
    });
    reason = failure;
    return api;
}

THttpsClient* THttpsClient::Get(std::string& reason) {
    static std::unique_ptr<THttpsClient> client;
    // Once made, the client is returned without consulting the module again; after a failed
    // HttpsNew it is reset, so the next call tries again.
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

void THttpsClient::Bind(THttpsHooks* hooks) {
    FHooks = hooks;
    if (FHooks == nullptr) {
        return;
    }
    // Replays every socket interest recorded while unbound, then asks for an immediate timeout if
    // a timer is pending (a negative FTimer means none), so the new loop drives the transfers at
    // once.
    for (const auto& [fd, events] : FSockets) {
        FHooks->OnCurlSocket(fd, events);
    }
    if (FTimer >= 0) {
        FHooks->OnCurlTimer(0);
    }
}

void THttpsClient::SocketCallback(void* user, int fd, int what) {
    auto& client = *static_cast<THttpsClient*>(user);
    // Remove drops the descriptor; any other value replaces its recorded events.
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

bool TakeIdleTls(const std::string& key, TIdleTls& idle) {
    auto& pool = IdleTls();
    // Takes any one connection of the key; it now belongs to the caller.
    const auto it = pool.find(key);
    if (it == pool.end()) {
        return false;
    }
    idle = it->second;
    pool.erase(it);
    return true;
}

void KeepIdleTls(const std::string& key, TIdleTls idle) {
    auto& pool = IdleTls();
    // With 256 already kept, the offered connection is freed and closed instead of pooled.
    if (pool.size() >= MaxIdleTls) {
        std::string reason;
        if (const TarneloSecureApi* api = SecureModule(reason)) {
            api->TlsFree(idle.Session);
        }
        ::close(idle.Fd);
        return;
    }
    pool.emplace(key, idle);
}

bool ReadDkimKeyBits(const std::string& base64, bool ed25519, unsigned& bits, std::string& reason) {
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return false;
    }
    char text[TarneloReasonSize] = {};
    if (api->KeyBits(base64.c_str(), ed25519 ? 1 : 0, &bits, text) != 0) {
        reason = text;
        return false;
    }
    return true;
}

bool FetchHttps(const std::string& url, const std::string& resolve, size_t maxBody, long timeoutMs,
                THttpsResponse& response, std::string& reason) {
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return false;
    }
    TarneloHttpsDone done{};
    // The result comes only through done; true here means the module was there, and how the
    // exchange went is in Kind. The body is copied because done's body stays readable only until
    // the next call.
    api->HttpsGet(url.c_str(), resolve.c_str(), maxBody, timeoutMs, &done);
    response.Kind = done.Kind;
    response.Status = done.HttpStatus;
    response.ContentType = done.ContentType != nullptr ? done.ContentType : "";
    response.Body.assign(reinterpret_cast<const char*>(done.Body), done.BodyLength);
    response.TooLong = done.BodyTooLong != 0;
    response.Reason = done.Reason;
    return true;
}

/*
 * Keeps idle TLS connections in a process-wide multimap keyed by a caller's string, so several
 * connections can wait under one key. TakeIdleTls removes one; KeepIdleTls adds one, or frees it
 * when MaxIdleTls are already held. The pool is a function-local static, built on first use and
 * destroyed at exit, when the sessions still held are freed and their descriptors closed.
 */
#include "TlsPool.h"

#include "SecureLoader.h"

#include <unistd.h>

#include <cstddef>
#include <map>

namespace {

// Idle TLS connections kept at most: each holds a descriptor.
constexpr size_t MaxIdleTls = 256;

// Idle connections end with the process, each session freed.
class TIdlePool {
public:
    TIdlePool() = default;
    TIdlePool(const TIdlePool&) = delete;
    TIdlePool& operator=(const TIdlePool&) = delete;
    ~TIdlePool() {
        std::string reason;
        // The module is looked up only when there is something to free; if it cannot be loaded,
        // the sessions are not freed, but the descriptors are still closed.
        const TarneloSecureApi* api = Connections.empty() ? nullptr : SecureModule(reason);
        for (auto& [key, idle] : Connections) {
            if (api != nullptr) {
                api->TlsFree(idle.Session);
            }
            ::close(idle.Fd);
        }
    }
    std::multimap<std::string, TIdleTls> Connections;
};

std::multimap<std::string, TIdleTls>& IdleTls() {
    static TIdlePool pool;
    return pool.Connections;
}

} // namespace

bool TakeIdleTls(const std::string& key, TIdleTls& idle) {
    auto& pool = IdleTls();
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
    // When the pool is full, the offered connection is dropped and the older ones stay.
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

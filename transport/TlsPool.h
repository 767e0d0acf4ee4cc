#pragma once

#include <string>

// Idle TLS connections after their exchange, kept for the next query to the same server, so
// that the extra queries of a run and each round of a watch pay no second handshake.

struct TIdleTls {
    int Fd = -1;
    void* Session = nullptr; // the module's TLS session over Fd
};

// An idle connection for key, taken out of the pool; false when there is none.
bool TakeIdleTls(const std::string& key, TIdleTls& idle);
// Puts a clean connection back for key; closed instead when the pool is full.
void KeepIdleTls(const std::string& key, TIdleTls idle);

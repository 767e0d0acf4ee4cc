#pragma once

#include "SecureApi.h"

#include <string>

// The module that holds GnuTLS and libcurl, loaded the first time a run asks a TLS or HTTPS
// server, so that a plain lookup maps neither library.

struct TSecureSettings {
    std::string CaFile; // added to the system's trust store when not empty
    bool Insecure = false;
};

// Before the first secure exchange of the process.
void SetSecureSettings(TSecureSettings settings);
const TSecureSettings& SecureSettings();

// The module, loaded and set up once; null, with the reason, when it cannot be.
const TarneloSecureApi* SecureModule(std::string& reason);

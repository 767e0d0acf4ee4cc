#pragma once

#include "Exchange.h"

#include <string>

// How one server's lookup went, with the name the output uses.
enum class TServerStatus {
    Ok,
    TimedOut,
    Rcode,
    Short,
    Malformed,
    Truncated,
    Unresolved,
    Error,
    NoPort,
    Lame, // a server of the zone's NS set that does not answer for it with authority
    Refused,
    Tls,   // the TLS handshake or the certificate failed: the answer is never used
    Http,  // the HTTPS exchange brought no DNS message
    Bogus, // the server validates DNSSEC and the answer's signatures fail there
};

// "ok", "timeout", "rcode", "short", "malformed", "truncated", "unresolved", "error", "noport",
// "lame", "refused", "tls", "http", "bogus".
const char* StatusName(TServerStatus status);
TServerStatus StatusOf(TExchangeStatus status);
// "NOERROR" … "BADCOOKIE", or "RCODEn".
std::string RcodeName(int rcode);

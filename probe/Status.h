#pragma once

#include "Exchange.h"

#include <string>

// How one server's lookup went, with the name the output uses and the reason a person reads.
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
};

// "ok", "timeout", "rcode", "short", "malformed", "truncated", "unresolved", "error", "noport".
const char* StatusName(TServerStatus status);
TServerStatus StatusOf(TExchangeStatus status);
// "NOERROR" … "BADCOOKIE", or "RCODEn".
std::string RcodeName(int rcode);
// Why a server's reply was not usable.
std::string StatusReason(TServerStatus status, int rcode, int timeoutMs, int error);

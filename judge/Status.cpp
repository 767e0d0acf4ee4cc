/*
 * Gives server statuses and rcodes the names the output uses, and maps exchange statuses onto
 * server statuses.
 */
#include "Status.h"

#include <iterator>

namespace {

struct TStatusInfo {
    TServerStatus Status;
    const char* Name;
};

// StatusName searches this table in order; a status missing from it is named "error".
constexpr TStatusInfo Statuses[] = {
    {TServerStatus::Ok, "ok"},
    {TServerStatus::TimedOut, "timeout"},
    {TServerStatus::Rcode, "rcode"},
    {TServerStatus::Short, "short"},
    {TServerStatus::Malformed, "malformed"},
    {TServerStatus::Truncated, "truncated"},
    {TServerStatus::Unresolved, "unresolved"},
    {TServerStatus::Error, "error"},
    {TServerStatus::NoPort, "noport"},
    {TServerStatus::Lame, "lame"},
    {TServerStatus::Refused, "refused"},
    {TServerStatus::Tls, "tls"},
    {TServerStatus::Http, "http"},
    {TServerStatus::Bogus, "bogus"},
};

} // namespace

const char* StatusName(TServerStatus status) {
    for (const TStatusInfo& s : Statuses) {
        if (s.Status == status) {
            return s.Name;
        }
    }
    return "error";
}

// NoPort, Lame and Bogus have no exchange counterpart, so they never come from here. A value
// outside the switch maps to Error.
TServerStatus StatusOf(TExchangeStatus status) {
    switch (status) {
    case TExchangeStatus::Ok:
        return TServerStatus::Ok;
    case TExchangeStatus::TimedOut:
        return TServerStatus::TimedOut;
    case TExchangeStatus::ErrorRcode:
        return TServerStatus::Rcode;
    case TExchangeStatus::TooShort:
        return TServerStatus::Short;
    case TExchangeStatus::Malformed:
        return TServerStatus::Malformed;
    case TExchangeStatus::Truncated:
        return TServerStatus::Truncated;
    case TExchangeStatus::Unresolved:
        return TServerStatus::Unresolved;
    case TExchangeStatus::SocketError:
        return TServerStatus::Error;
    case TExchangeStatus::Refused:
        return TServerStatus::Refused;
    case TExchangeStatus::Tls:
        return TServerStatus::Tls;
    case TExchangeStatus::Http:
        return TServerStatus::Http;
    }
    return TServerStatus::Error;
}

std::string RcodeName(int rcode) {
    // RFC 1035, 2136, 6891, 7873 and 8945's numbers.
    static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                  "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI"};
    // Rcodes 0 to 11 are named directly.
    if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) {
        return names[rcode];
    }
    static const char* extended[] = {"BADVERS", "BADKEY", "BADTIME",  "BADMODE",
                                     "BADNAME", "BADALG", "BADTRUNC", "BADCOOKIE"};
    // Rcodes 16 to 23 come from the extended table; for example, 18 gives extended[2], "BADTIME".
    if (rcode >= 16 && rcode < 16 + static_cast<int>(std::size(extended))) {
        return extended[rcode - 16];
    }
    // Every other number, such as 12 to 15, 24 and above, or a negative one, is shown by number:
    // 12 gives "RCODE12".
    return "RCODE" + std::to_string(rcode);
}

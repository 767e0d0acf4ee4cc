#pragma once

#include "Exchange.h"

#include <string>

// How a server is reached when plain DNS is not the way: over TLS, or over HTTPS.
struct TChannel {
    TChannelKind Kind = TChannelKind::Datagram;
    // TLS: the name checked against the certificate and sent as SNI; empty: the address is
    // checked against the certificate's IP addresses.
    std::string VerifyName;
    std::string Url;     // HTTPS: the whole URL
    std::string Resolve; // HTTPS with a host name: "host:port:address", the address we chose
    std::string Key;     // one per server and name checked: whose idle connection may be reused
};

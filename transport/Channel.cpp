/*
 * Names a transport in lowercase; UDP and any unlisted value give "udp".
 */
#include "Channel.h"

const char* TransportName(TTransport transport) {
    switch (transport) {
    case TTransport::Tls:
        return "tls";
    case TTransport::Https:
        return "https";
    case TTransport::Udp:
        break;
    }
    return "udp";
}

// The module's TLS sessions through GnuTLS: handshake, records, and why a certificate failed
// in words a user acts on.

#include "SecureModuleParts.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

using namespace SecureParts;

namespace {

// The UTC calendar day as year-month-day, for the reasons VerifyReason writes.
std::string DateOf(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

} // namespace

// DNS names, plus IPv4 and IPv6 addresses in text form when addresses is set, among the first most
// alternative names. Other kinds, entries over 256 bytes and addresses of another length are
// passed over. The loop stops once GnuTLS reports no more.
std::vector<std::string> SecureParts::SubjectAltNames(gnutls_x509_crt_t crt, bool addresses,
                                                      unsigned most) {
    std::vector<std::string> names;
    for (unsigned seq = 0; seq < most; ++seq) {
        char buffer[256];
        size_t size = sizeof buffer;
        unsigned critical = 0;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buffer, &size, &critical);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        if (type == GNUTLS_SAN_DNSNAME) {
            names.emplace_back(buffer, size);
        } else if (addresses && type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text);
            names.emplace_back(text);
        }
    }
    return names;
}

namespace {

// The names and addresses a certificate is for, as "a, b, 192.0.2.1".
std::string NamesOf(gnutls_x509_crt_t crt) {
    std::string names;
    for (const std::string& one : SubjectAltNames(crt, true, 64)) {
        names += (names.empty() ? "" : ", ") + one;
    }
    // The subject's first common name stands in only when there are no such names.
    if (names.empty()) {
        char cn[256];
        size_t size = sizeof cn;
        if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) == 0) {
            names.assign(cn, size);
        }
    }
    return names.empty() ? "no name" : names;
}

// Why a verified handshake failed, in words a user acts on.
std::string VerifyReason(gnutls_session_t session, unsigned status) {
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    gnutls_x509_crt_t crt = nullptr;
    if (chain != nullptr && count > 0 && gnutls_x509_crt_init(&crt) == 0 &&
        gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crt_deinit(crt);
        crt = nullptr;
    }
    std::string reason;
    // The first matching flag wins, in this order: expiry, not yet valid, untrusted signer, name
    // mismatch, then GnuTLS's own wording. EXPIRED together with SIGNER_NOT_FOUND thus reads as
    // the expiry, with its date. A date flag with no readable leaf falls on to the later checks.
    if ((status & GNUTLS_CERT_EXPIRED) != 0 && crt != nullptr) {
        reason = "the certificate expired on " + DateOf(gnutls_x509_crt_get_expiration_time(crt));
    } else if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0 && crt != nullptr) {
        reason = "the certificate is not valid before " +
                 DateOf(gnutls_x509_crt_get_activation_time(crt));
    } else if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0) {
        reason = "certificate is not trusted";
    } else if ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0) {
        reason = "name mismatch: the certificate is for " +
                 (crt != nullptr ? NamesOf(crt) : std::string("another name"));
    } else {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            reason.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
        } else {
            reason = "the certificate could not be verified";
        }
    }
    if (crt != nullptr) {
        gnutls_x509_crt_deinit(crt);
    }
    return reason;
}

// GnuTLS keeps a pointer to the data to verify against, not a copy: it lives with the session.
struct TTlsSession {
    gnutls_session_t Session = nullptr;
    std::string Name;
    // Sized for IPv6. An IPv4 address takes the first 4 bytes, and Verify.size says how many
    // count.
    unsigned char Address[16] = {};
    gnutls_typed_vdata_st Verify{};

    ~TTlsSession() {
        if (Session != nullptr) {
            gnutls_deinit(Session);
        }
    }
};

// The handle must come from TlsNew and not yet be freed.
gnutls_session_t SessionOf(void* s) {
    return static_cast<TTlsSession*>(s)->Session;
}

} // namespace

namespace SecureParts {

// With a name, the name goes out as SNI and the certificate must match it. Without one, the
// certificate must cover the address bytes given. When Insecure is set, no check is installed and
// any certificate passes. Returns an owned handle for TlsFree, or null with reason set.
void* TlsNew(int fd, const char* verifyName, const unsigned char* address, size_t addressLength,
             char* reason) {
    auto t = std::make_unique<TTlsSession>();
    if (gnutls_init(&t->Session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != 0) {
        t->Session = nullptr;
        SetReason(reason, "no TLS session could be made");
        return nullptr;
    }
    gnutls_session_t session = t->Session;
    const bool named = verifyName != nullptr && *verifyName != '\0';
    // The library's default priorities, unlike the SMTP session's list that also offers older
    // versions.
    int rc = gnutls_set_default_priority(session);
    if (rc == 0) {
        rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, Credentials);
    }
    if (rc == 0 && named) {
        t->Name = verifyName;
        rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, t->Name.data(), t->Name.size());
    }
    if (rc == 0 && !Insecure) {
        if (named) {
            t->Verify.type = GNUTLS_DT_DNS_HOSTNAME;
            // Points into Name, which is why the string is kept in the session.
            t->Verify.data = reinterpret_cast<unsigned char*>(t->Name.data());
            t->Verify.size = 0;
        } else {
            // Copies at most 16 bytes, so a longer length cannot overrun Address. 4 bytes checks
            // an IPv4 address and 16 an IPv6 one.
            std::memcpy(t->Address, address, std::min<size_t>(addressLength, 16));
            t->Verify.type = GNUTLS_DT_IP_ADDRESS;
            t->Verify.data = t->Address;
            t->Verify.size = static_cast<unsigned>(std::min<size_t>(addressLength, 16));
        }
        // With this check installed, the handshake itself fails on a bad certificate, and
        // TlsHandshake sees that as a verification error.
        gnutls_session_set_verify_cert2(session, &t->Verify, 1, 0);
    }
    if (rc != 0) {
        SetReason(reason, gnutls_strerror(rc));
        return nullptr;
    }
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 0);
    return t.release();
}

// Maps one handshake step to the caller's codes. Closed means the connection ended or the socket
// failed. NotTls means the bytes back did not form the records expected. Failed carries a reason.
int TlsHandshake(void* s, char* reason) {
    gnutls_session_t session = SessionOf(s);
    const int rc = gnutls_handshake(session);
    if (rc == 0) {
        return TarneloTlsDone;
    }
    if (rc == GNUTLS_E_AGAIN) {
        return gnutls_record_get_direction(session) == 1 ? TarneloTlsWantWrite : TarneloTlsWantRead;
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        SetReason(reason, VerifyReason(session, gnutls_session_get_verify_cert_status(session)));
        return TarneloTlsFailed;
    }
    if (gnutls_error_is_fatal(rc) == 0) {
        return TarneloTlsNoData; // a warning alert, say: the caller decides how often to go on
    }
    switch (rc) {
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PUSH_ERROR:
        return TarneloTlsClosed;
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
    case GNUTLS_E_UNEXPECTED_PACKET:
    case GNUTLS_E_RECORD_OVERFLOW:
        return TarneloTlsNotTls;
    default:
        SetReason(reason, std::string("TLS handshake failed: ") + gnutls_strerror(rc));
        return TarneloTlsFailed;
    }
}

// May send fewer bytes than asked. Again asks for a retry; any other error gives Broken.
long TlsSend(void* s, const void* data, size_t length) {
    const ssize_t rc = gnutls_record_send(SessionOf(s), data, length);
    if (rc >= 0) {
        return static_cast<long>(rc);
    }
    return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED ? TarneloTlsAgain : TarneloTlsBroken;
}

long TlsRecv(void* s, void* data, size_t length) {
    // One record a call: a peer that streams alerts or HelloRequests (never answered: no
    // renegotiation) must not keep the caller here.
    const ssize_t rc = gnutls_record_recv(SessionOf(s), data, length);
    // Zero passes through as GnuTLS's end of stream.
    if (rc >= 0) {
        return static_cast<long>(rc);
    }
    if (rc == GNUTLS_E_AGAIN) {
        return TarneloTlsAgain;
    }
    // A non-fatal error, such as a warning alert, gives NoData: nothing was read, but the session
    // goes on.
    return gnutls_error_is_fatal(static_cast<int>(rc)) != 0 ? TarneloTlsBroken : TarneloTlsNoData;
}

// Bytes GnuTLS already decrypted and holds, which the descriptor's readiness does not show. A
// caller drains these before waiting on the descriptor.
size_t TlsPending(void* s) {
    return gnutls_record_check_pending(SessionOf(s));
}

// 1 when the last unfinished call was blocked on writing, so the caller waits for the descriptor
// to be writable.
int TlsWantsWrite(void* s) {
    return gnutls_record_get_direction(SessionOf(s)) == 1 ? 1 : 0;
}

// Taking ownership back deinitialises the session and frees the object; the handle is not to be
// used after.
void TlsFree(void* s) {
    std::unique_ptr<TTlsSession> owned(static_cast<TTlsSession*>(s));
}

} // namespace SecureParts

// The module's STARTTLS sessions for SMTP: a handshake that never fails on the certificate,
// since a sending MTA's checks (trust, name, DANE) are reported each on its own, and what the
// host presented, read by GnuTLS.

#include "SecureModuleParts.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace SecureParts;

namespace {

// Every version from TLS 1.0 on is offered, so an old host is seen and named, not refused.
constexpr const char* SmtpPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:%COMPAT";

// One STARTTLS connection: the GnuTLS session, the name it was made for, and the chain last copied
// out by SmtpTlsPeer, whose array the peer record points into.
struct TSmtpSession {
    gnutls_session_t Session = nullptr;
    std::string Name;
    std::vector<TarneloDer> Chain;

    // SmtpTlsNew sets Session back to null when gnutls_init fails, so only a session that was made
    // is deinitialised here.
    ~TSmtpSession() {
        if (Session != nullptr) {
            gnutls_deinit(Session);
        }
    }
};

TSmtpSession& Of(void* s) {
    return *static_cast<TSmtpSession*>(s);
}

// Cuts text that does not fit the field and, for a nonzero size, always ends it with a NUL.
void Copy(char* to, size_t size, const std::string& text) {
    std::snprintf(to, size, "%s", text.c_str());
}

// Empty when the DN cannot be read, which includes a DN too long for the 256-byte buffer.
std::string DnOf(gnutls_x509_crt_t crt, bool issuer) {
    char text[256] = {};
    size_t size = sizeof text;
    const int rc = issuer ? gnutls_x509_crt_get_issuer_dn(crt, text, &size)
                          : gnutls_x509_crt_get_dn(crt, text, &size);
    return rc == 0 ? std::string(text, size) : std::string();
}

// The issuer's first common name; when there is none or it does not fit, the issuer's whole DN,
// itself empty when unreadable.
std::string IssuerCn(gnutls_x509_crt_t crt) {
    char cn[256] = {};
    size_t size = sizeof cn;
    if (gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) ==
        0) {
        return std::string(cn, size);
    }
    return DnOf(crt, true);
}

// Walks at most 256 alternative names and stops once GnuTLS reports no more. Other kinds, and
// names that do not fit 256 bytes, are passed over.
std::string DnsNames(gnutls_x509_crt_t crt) {
    std::string names;
    for (unsigned seq = 0; seq < 256; ++seq) {
        char buffer[256];
        size_t size = sizeof buffer;
        unsigned critical = 0;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buffer, &size, &critical);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        // Keeps the list under 1024 bytes. With 1000 held, a 30-byte name is dropped (1000 + 30 +
        // 1 is not below 1024), while a later 10-byte one still fits.
        if (type == GNUTLS_SAN_DNSNAME && names.size() + size + 1 < 1024) {
            names += std::string(buffer, size) + "\n";
        }
    }
    return names;
}

// SHA-256 of the leaf's DER SubjectPublicKeyInfo as 64 lower-case hex digits, the form of a DANE
// record with selector 1 and matching type 1. Empty if any step fails.
std::string SpkiSha256(gnutls_x509_crt_t crt) {
    gnutls_pubkey_t key = nullptr;
    std::string hex;
    if (gnutls_pubkey_init(&key) != 0) {
        return hex;
    }
    gnutls_datum_t spki{};
    if (gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
        gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) == 0) {
        unsigned char digest[32];
        if (gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest) == 0) {
            for (const unsigned char b : digest) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
        }
        gnutls_free(spki.data);
    }
    gnutls_pubkey_deinit(key);
    return hex;
}

// NameMatches is checked against the name given here, apart from the trust check in Verify. A name
// mismatch and an untrusted chain are therefore reported separately.
void ReadLeaf(gnutls_x509_crt_t leaf, const char* name, TarneloPeerTls* peer) {
    Copy(peer->Subject, sizeof peer->Subject, DnOf(leaf, false));
    Copy(peer->Issuer, sizeof peer->Issuer, IssuerCn(leaf));
    Copy(peer->Names, sizeof peer->Names, DnsNames(leaf));
    Copy(peer->SpkiSha256, sizeof peer->SpkiSha256, SpkiSha256(leaf));
    peer->NotBefore = gnutls_x509_crt_get_activation_time(leaf);
    peer->NotAfter = gnutls_x509_crt_get_expiration_time(leaf);
    peer->NameMatches = gnutls_x509_crt_check_hostname2(leaf, name, 0) != 0 ? 1 : 0;
}

void Verify(gnutls_session_t session, TarneloPeerTls* peer) {
    unsigned status = 0;
    // No name: whether the chain is trusted is apart from whose it is.
    if (gnutls_certificate_verify_peers2(session, &status) != 0) {
        // When verification cannot run at all, the chain counts as untrusted with an unknown
        // signer: Trusted 0, UnknownCa 1.
        status = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND;
    }
    peer->Trusted = status == 0 ? 1 : 0;
    peer->Expired = (status & GNUTLS_CERT_EXPIRED) != 0 ? 1 : 0;
    peer->NotYetValid = (status & GNUTLS_CERT_NOT_ACTIVATED) != 0 ? 1 : 0;
    peer->UnknownCa = (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0;
    gnutls_datum_t text{};
    if (status != 0 &&
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        Copy(peer->TrustReason, sizeof peer->TrustReason,
             std::string(reinterpret_cast<const char*>(text.data), text.size));
        gnutls_free(text.data);
    }
}

} // namespace

namespace SecureParts {

// Makes a client session on an already connected descriptor. No certificate check is installed, so
// the handshake succeeds whatever the host presents, and SmtpTlsPeer reports trust afterwards.
// Returns an owned handle for SmtpTlsFree, or null with reason set. On failure the unique_ptr
// frees what was made.
void* SmtpTlsNew(int fd, const char* serverName, char* reason) {
    auto t = std::make_unique<TSmtpSession>();
    if (gnutls_init(&t->Session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != 0) {
        t->Session = nullptr;
        SetReason(reason, "no TLS session could be made");
        return nullptr;
    }
    t->Name = serverName != nullptr ? serverName : "";
    int rc = gnutls_priority_set_direct(t->Session, SmtpPriority, nullptr);
    if (rc == 0) {
        rc = gnutls_credentials_set(t->Session, GNUTLS_CRD_CERTIFICATE, Credentials);
    }
    if (rc == 0 && !t->Name.empty()) {
        rc = gnutls_server_name_set(t->Session, GNUTLS_NAME_DNS, t->Name.data(), t->Name.size());
    }
    if (rc != 0) {
        SetReason(reason, gnutls_strerror(rc));
        return nullptr;
    }
    // Zero turns off GnuTLS's own handshake timeout; with a non-blocking descriptor, the caller's
    // loop decides how long to wait.
    gnutls_transport_set_int(t->Session, fd);
    gnutls_handshake_set_timeout(t->Session, 0);
    return t.release();
}

// One handshake step. WantRead or WantWrite says which readiness to await, where a GnuTLS
// direction of 1 means it was blocked writing. A non-fatal error, such as a warning alert, gives
// NoData and may be retried; a fatal one gives Failed with reason set.
int SmtpTlsHandshake(void* s, char* reason) {
    gnutls_session_t session = Of(s).Session;
    const int rc = gnutls_handshake(session);
    if (rc == 0) {
        return TarneloTlsDone;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        return gnutls_record_get_direction(session) == 1 ? TarneloTlsWantWrite : TarneloTlsWantRead;
    }
    if (gnutls_error_is_fatal(rc) == 0) {
        return TarneloTlsNoData;
    }
    SetReason(reason, gnutls_strerror(rc));
    return TarneloTlsFailed;
}

// May send fewer bytes than asked, and the caller sends the rest. Again asks for a retry; any
// other error gives Broken.
long SmtpTlsSend(void* s, const void* data, size_t length) {
    const ssize_t rc = gnutls_record_send(Of(s).Session, data, length);
    if (rc >= 0) {
        return static_cast<long>(rc);
    }
    return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED ? TarneloTlsAgain : TarneloTlsBroken;
}

void SmtpTlsFree(void* s) {
    std::unique_ptr<TSmtpSession> owned(static_cast<TSmtpSession*>(s));
}

// Returns -1 with a reason when there is no certificate or the leaf cannot be read, else 0 with
// every field filled.
int SmtpTlsPeer(void* s, const char* name, TarneloPeerTls* peer) {
    TSmtpSession& t = Of(s);
    *peer = TarneloPeerTls{};
    const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(t.Session));
    Copy(peer->Version, sizeof peer->Version, version != nullptr ? version : "");
    const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(t.Session));
    Copy(peer->Cipher, sizeof peer->Cipher, cipher != nullptr ? cipher : "");
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(t.Session, &count);
    if (chain == nullptr || count == 0) {
        SetReason(peer->TrustReason, "the host presented no certificate");
        return -1;
    }
    // Replaces any earlier call's chain. peer->Chain stays usable until the next call or
    // SmtpTlsFree.
    t.Chain.clear();
    for (unsigned i = 0; i < count; ++i) {
        t.Chain.push_back({chain[i].data, chain[i].size});
    }
    peer->Chain = t.Chain.data();
    peer->ChainLength = t.Chain.size();
    gnutls_x509_crt_t leaf = nullptr;
    if (gnutls_x509_crt_init(&leaf) != 0) {
        return -1;
    }
    const bool read = gnutls_x509_crt_import(leaf, &chain[0], GNUTLS_X509_FMT_DER) == 0;
    if (read) {
        ReadLeaf(leaf, name, peer);
    }
    gnutls_x509_crt_deinit(leaf);
    if (!read) {
        SetReason(peer->TrustReason, "the host's certificate cannot be read");
        return -1;
    }
    // Runs only when the leaf was read, so TrustReason holds either the read failure or the trust
    // result.
    Verify(t.Session, peer);
    return 0;
}

} // namespace SecureParts

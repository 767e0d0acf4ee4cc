// DNS over TLS through GnuTLS and DNS over HTTPS through libcurl's multi interface, behind the
// plain C interface of SecureApi.h. Nothing here knows DNS: the event loop frames, the exchange
// machine judges. This file sets the libraries up, reads DKIM key sizes and exports the interface;
// the TLS sessions and the HTTPS transfers live in files of their own.

#include "SecureModuleParts.h"

#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <memory>
#include <string>

namespace SecureParts {

gnutls_certificate_credentials_t Credentials = nullptr;
std::string CaFile;
bool Insecure = false;

void SetReason(char* reason, const std::string& text) {
    if (reason != nullptr) {
        std::snprintf(reason, TarneloReasonSize, "%s", text.c_str());
    }
}

} // namespace SecureParts

using namespace SecureParts;

namespace {

int Init(const char* caFile, int insecure, char* reason) {
    if (Credentials != nullptr) {
        return 0;
    }
    if (gnutls_certificate_allocate_credentials(&Credentials) != 0) {
        SetReason(reason, "GnuTLS could not be initialised");
        return -1;
    }
    Insecure = insecure != 0;
    if (gnutls_certificate_set_x509_system_trust(Credentials) < 0 && !Insecure) {
        SetReason(reason, "the system's trust store could not be read");
        return -1;
    }
    if (caFile != nullptr && *caFile != '\0') {
        CaFile = caFile;
        if (gnutls_certificate_set_x509_trust_file(Credentials, caFile, GNUTLS_X509_FMT_PEM) <= 0) {
            SetReason(reason, std::string("no certificate could be read from ") + caFile);
            return -1;
        }
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        SetReason(reason, "libcurl could not be initialised");
        return -1;
    }
    return 0;
}

int KeyBits(const char* base64, int ed25519, unsigned* bits, char* reason) {
    std::string text;
    for (const char* c = base64; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '\t') { // a folded record keeps its spaces
            text += *c;
        }
    }
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(text.data()),
                      static_cast<unsigned>(text.size())};
    gnutls_datum_t der{};
    if (gnutls_base64_decode2(&in, &der) != 0) {
        SetReason(reason, "the key is not base64");
        return -1;
    }
    const auto release = [](unsigned char* p) { gnutls_free(p); };
    std::unique_ptr<unsigned char, decltype(release)> owned(der.data, release);
    if (ed25519 != 0) {
        if (der.size != 32) {
            SetReason(reason, "an Ed25519 key is 32 bytes, not " + std::to_string(der.size));
            return -1;
        }
        *bits = 256;
        return 0;
    }
    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) != 0) {
        SetReason(reason, "no key could be made");
        return -1;
    }
    const int rc = gnutls_pubkey_import(key, &der, GNUTLS_X509_FMT_DER);
    unsigned size = 0;
    const int algorithm = rc == 0 ? gnutls_pubkey_get_pk_algorithm(key, &size) : rc;
    gnutls_pubkey_deinit(key);
    if (rc != 0) {
        SetReason(reason, "the key is no SubjectPublicKeyInfo");
        return -1;
    }
    if (algorithm != GNUTLS_PK_RSA) {
        SetReason(reason, "the key is not RSA");
        return -1;
    }
    *bits = size;
    return 0;
}

// clang-format off
constexpr TarneloSecureApi Api = {
    TarneloSecureVersion, Init,          TlsNew,      TlsHandshake, TlsSend,   TlsRecv,
    TlsPending,           TlsWantsWrite, TlsFree,     HttpsNew,     HttpsPost, HttpsAction,
    HttpsNextDone,        HttpsCancel,   HttpsRebind, HttpsFree,    KeyBits,   HttpsGet,
    DnssecVerify,         DnssecDsMatches, DnssecDenial, DnssecRecord,
    SmtpTlsNew, SmtpTlsHandshake, SmtpTlsSend, SmtpTlsFree, SmtpTlsPeer, DaneMatch,
};
// clang-format on

} // namespace

extern "C" __attribute__((visibility("default"))) const TarneloSecureApi* TarneloSecure(void) {
    return &Api;
}

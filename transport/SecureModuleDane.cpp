// DANE for SMTP (RFC 7672): one TLSA record against the chain a host presented, the digests
// and the chain's signatures through GnuTLS.

#include "SecureModuleParts.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <string>
#include <vector>

using namespace SecureParts;

namespace {

enum : unsigned { DaneTa = 2, DaneEe = 3 };

// A certificate's bytes for a selector: the whole certificate (0) or its SubjectPublicKeyInfo.
bool SelectedBytes(const TarneloDer& der, unsigned selector, std::string& out) {
    if (selector == 0) {
        out.assign(reinterpret_cast<const char*>(der.Data), der.Length);
        return true;
    }
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t key = nullptr;
    bool ok = gnutls_x509_crt_init(&crt) == 0;
    const gnutls_datum_t in{const_cast<unsigned char*>(der.Data),
                            static_cast<unsigned>(der.Length)};
    ok = ok && gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) == 0;
    ok = ok && gnutls_pubkey_init(&key) == 0;
    gnutls_datum_t spki{};
    ok = ok && gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
         gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) == 0;
    if (ok) {
        out.assign(reinterpret_cast<const char*>(spki.data), spki.size);
        gnutls_free(spki.data);
    }
    if (key != nullptr) {
        gnutls_pubkey_deinit(key);
    }
    if (crt != nullptr) {
        gnutls_x509_crt_deinit(crt);
    }
    return ok;
}

bool Matches(const TarneloDer& der, unsigned selector, unsigned matching, const std::string& data) {
    std::string selected;
    if (!SelectedBytes(der, selector, selected)) {
        return false;
    }
    if (matching == 0) {
        return selected == data;
    }
    const gnutls_digest_algorithm_t algorithm =
        matching == 1 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_SHA512;
    unsigned char digest[64];
    if (gnutls_hash_fast(algorithm, selected.data(), selected.size(), digest) != 0) {
        return false;
    }
    return std::memcmp(digest, data.data(), data.size()) == 0;
}

// Whether chain[0 .. anchor) chains up to chain[anchor] and the leaf is for name.
bool ChainsTo(const TarneloDer* chain, size_t anchor, const char* name) {
    gnutls_x509_trust_list_t list = nullptr;
    if (gnutls_x509_trust_list_init(&list, 0) != 0) {
        return false;
    }
    std::vector<gnutls_x509_crt_t> certs;
    bool ok = true;
    for (size_t i = 0; i <= anchor && ok; ++i) {
        gnutls_x509_crt_t crt = nullptr;
        const gnutls_datum_t in{const_cast<unsigned char*>(chain[i].Data),
                                static_cast<unsigned>(chain[i].Length)};
        ok = gnutls_x509_crt_init(&crt) == 0;
        if (ok && gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) != 0) {
            gnutls_x509_crt_deinit(crt);
            ok = false;
        }
        if (ok) {
            certs.push_back(crt);
        }
    }
    unsigned status = 1;
    if (ok) {
        // The list owns the anchor from here on.
        gnutls_x509_crt_t ta = certs.back();
        certs.pop_back();
        ok = gnutls_x509_trust_list_add_cas(list, &ta, 1, 0) == 1;
        gnutls_typed_vdata_st vdata{};
        vdata.type = GNUTLS_DT_DNS_HOSTNAME;
        vdata.data = reinterpret_cast<unsigned char*>(const_cast<char*>(name));
        ok = ok && gnutls_x509_trust_list_verify_crt2(list, certs.data(),
                                                      static_cast<unsigned>(certs.size()), &vdata,
                                                      1, 0, &status, nullptr) == 0;
    }
    for (gnutls_x509_crt_t crt : certs) {
        gnutls_x509_crt_deinit(crt);
    }
    gnutls_x509_trust_list_deinit(list, 1);
    return ok && status == 0;
}

} // namespace

namespace SecureParts {

int DaneMatch(const TarneloDer* chain, size_t length, const char* name, unsigned usage,
              unsigned selector, unsigned matching, const unsigned char* data, size_t dataLength) {
    // Usages 0 and 1 are not for SMTP (RFC 7672 3.1.3); unknown fields and digests of the
    // wrong size make a record unusable, not a mismatch.
    const size_t digestSize = matching == 1 ? 32 : matching == 2 ? 64 : 0;
    if ((usage != DaneTa && usage != DaneEe) || selector > 1 || matching > 2 ||
        (digestSize != 0 && dataLength != digestSize) || dataLength == 0) {
        return -1;
    }
    if (chain == nullptr || length == 0) {
        return 0;
    }
    const std::string wanted(reinterpret_cast<const char*>(data), dataLength);
    if (usage == DaneEe) {
        // The leaf's key or certificate is the whole check: no name, no dates (RFC 7672 3.1.1).
        return Matches(chain[0], selector, matching, wanted) ? 1 : 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (Matches(chain[i], selector, matching, wanted) && ChainsTo(chain, i, name)) {
            return 1;
        }
    }
    return 0;
}

} // namespace SecureParts

// DNS over TLS through GnuTLS and DNS over HTTPS through libcurl's multi interface, behind the
// plain C interface of SecureApi.h. Nothing here knows DNS: the event loop frames and judges.

#include "SecureApi.h"

#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t MaxDnsMessage = 65535;

gnutls_certificate_credentials_t GCredentials = nullptr;
std::string GCaFile;
bool GInsecure = false;

void SetReason(char* reason, const std::string& text) {
    if (reason != nullptr) {
        std::snprintf(reason, TarneloReasonSize, "%s", text.c_str());
    }
}

std::string DateOf(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The names and addresses a certificate is for, as "a, b, 192.0.2.1".
std::string NamesOf(gnutls_x509_crt_t crt) {
    std::string names;
    for (unsigned seq = 0; seq < 64; ++seq) {
        char buffer[256];
        size_t size = sizeof buffer;
        unsigned critical = 0;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buffer, &size, &critical);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        std::string one;
        if (type == GNUTLS_SAN_DNSNAME) {
            one.assign(buffer, size);
        } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text);
            one = text;
        } else {
            continue;
        }
        names += (names.empty() ? "" : ", ") + one;
    }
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

int Init(const char* caFile, int insecure, char* reason) {
    if (GCredentials != nullptr) {
        return 0;
    }
    if (gnutls_certificate_allocate_credentials(&GCredentials) != 0) {
        SetReason(reason, "GnuTLS could not be initialised");
        return -1;
    }
    GInsecure = insecure != 0;
    if (gnutls_certificate_set_x509_system_trust(GCredentials) < 0 && !GInsecure) {
        SetReason(reason, "the system's trust store could not be read");
        return -1;
    }
    if (caFile != nullptr && *caFile != '\0') {
        GCaFile = caFile;
        if (gnutls_certificate_set_x509_trust_file(GCredentials, caFile, GNUTLS_X509_FMT_PEM) <=
            0) {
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

// GnuTLS keeps a pointer to the data to verify against, not a copy: it lives with the session.
struct TTlsSession {
    gnutls_session_t Session = nullptr;
    std::string Name;
    unsigned char Address[16] = {};
    gnutls_typed_vdata_st Verify{};

    ~TTlsSession() {
        if (Session != nullptr) {
            gnutls_deinit(Session);
        }
    }
};

gnutls_session_t SessionOf(void* s) {
    return static_cast<TTlsSession*>(s)->Session;
}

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
    int rc = gnutls_set_default_priority(session);
    if (rc == 0) {
        rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, GCredentials);
    }
    if (rc == 0 && named) {
        t->Name = verifyName;
        rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, t->Name.data(), t->Name.size());
    }
    if (rc == 0 && !GInsecure) {
        if (named) {
            t->Verify.type = GNUTLS_DT_DNS_HOSTNAME;
            t->Verify.data = reinterpret_cast<unsigned char*>(t->Name.data());
            t->Verify.size = 0;
        } else {
            std::memcpy(t->Address, address, std::min<size_t>(addressLength, 16));
            t->Verify.type = GNUTLS_DT_IP_ADDRESS;
            t->Verify.data = t->Address;
            t->Verify.size = static_cast<unsigned>(std::min<size_t>(addressLength, 16));
        }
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

int TlsHandshake(void* s, char* reason) {
    gnutls_session_t session = SessionOf(s);
    for (;;) {
        const int rc = gnutls_handshake(session);
        if (rc == 0) {
            return TarneloTlsDone;
        }
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            return gnutls_record_get_direction(session) == 1 ? TarneloTlsWantWrite
                                                             : TarneloTlsWantRead;
        }
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            SetReason(reason,
                      VerifyReason(session, gnutls_session_get_verify_cert_status(session)));
            return TarneloTlsFailed;
        }
        if (gnutls_error_is_fatal(rc) != 0) {
            SetReason(reason, std::string("TLS handshake failed: ") + gnutls_strerror(rc));
            return TarneloTlsFailed;
        }
    }
}

long TlsSend(void* s, const void* data, size_t length) {
    const ssize_t rc = gnutls_record_send(SessionOf(s), data, length);
    if (rc >= 0) {
        return static_cast<long>(rc);
    }
    return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED ? TarneloTlsAgain : TarneloTlsBroken;
}

long TlsRecv(void* s, void* data, size_t length) {
    for (;;) {
        const ssize_t rc = gnutls_record_recv(SessionOf(s), data, length);
        if (rc >= 0) {
            return static_cast<long>(rc);
        }
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            return TarneloTlsAgain;
        }
        if (gnutls_error_is_fatal(static_cast<int>(rc)) != 0) {
            return TarneloTlsBroken;
        }
    }
}

size_t TlsPending(void* s) {
    return gnutls_record_check_pending(SessionOf(s));
}

int TlsWantsWrite(void* s) {
    return gnutls_record_get_direction(SessionOf(s)) == 1 ? 1 : 0;
}

void TlsFree(void* s) {
    std::unique_ptr<TTlsSession> owned(static_cast<TTlsSession*>(s));
}

// One POST in flight.
struct TTransfer {
    CURL* Easy = nullptr;
    uint64_t Tag = 0;
    std::string Body;
    curl_slist* Headers = nullptr;
    curl_slist* Resolve = nullptr;
    bool TooLong = false;
    size_t MaxBody = MaxDnsMessage;
    char Error[CURL_ERROR_SIZE] = {};

    ~TTransfer() {
        if (Easy != nullptr) {
            curl_easy_cleanup(Easy);
        }
        curl_slist_free_all(Headers);
        curl_slist_free_all(Resolve);
    }
};

struct THttps {
    CURLM* Multi = nullptr;
    TarneloSocketCallback OnSocket = nullptr;
    TarneloTimerCallback OnTimer = nullptr;
    void* User = nullptr;
    std::unordered_map<uint64_t, std::unique_ptr<TTransfer>> Transfers;
    std::unique_ptr<TTransfer> LastDone; // its body is what the caller reads

    void Remove(TTransfer& t) { curl_multi_remove_handle(Multi, t.Easy); }
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    if (t.Body.size() + bytes > t.MaxBody) {
        t.TooLong = true;
        return 0; // ends the transfer: nothing we read is that long
    }
    t.Body.append(data, bytes);
    return bytes;
}

int SocketCallback(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& h = *static_cast<THttps*>(user);
    int events = TarneloPollNone;
    if (what == CURL_POLL_REMOVE) {
        events = TarneloPollRemove;
    } else {
        events = ((what & CURL_POLL_IN) != 0 ? TarneloPollIn : 0) |
                 ((what & CURL_POLL_OUT) != 0 ? TarneloPollOut : 0);
    }
    h.OnSocket(h.User, fd, events);
    return 0;
}

int TimerCallback(CURLM*, long milliseconds, void* user) {
    auto& h = *static_cast<THttps*>(user);
    h.OnTimer(h.User, milliseconds);
    return 0;
}

void* HttpsNew(TarneloSocketCallback socketCallback, TarneloTimerCallback timerCallback,
               void* user) {
    auto h = std::make_unique<THttps>();
    h->Multi = curl_multi_init();
    if (h->Multi == nullptr) {
        return nullptr;
    }
    h->OnSocket = socketCallback;
    h->OnTimer = timerCallback;
    h->User = user;
    curl_multi_setopt(h->Multi, CURLMOPT_SOCKETFUNCTION, SocketCallback);
    curl_multi_setopt(h->Multi, CURLMOPT_SOCKETDATA, h.get());
    curl_multi_setopt(h->Multi, CURLMOPT_TIMERFUNCTION, TimerCallback);
    curl_multi_setopt(h->Multi, CURLMOPT_TIMERDATA, h.get());
    curl_multi_setopt(h->Multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    return h.release();
}

// What a POST and a GET set alike: HTTPS only, no redirect, the body capped, the trust store.
void SetCommon(TTransfer& t, const char* url, const char* resolve, long timeoutMs, bool insecure) {
    CURL* e = t.Easy;
    if (resolve != nullptr && *resolve != '\0') {
        t.Resolve = curl_slist_append(nullptr, resolve);
        curl_easy_setopt(e, CURLOPT_RESOLVE, t.Resolve);
    }
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.Error);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // Names are resolved by the caller and pinned above; a name that is not would be looked
    // up by the system, which the caller has already done.
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
    if (!GCaFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, GCaFile.c_str());
    }
    if (insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
}

int HttpsPost(void* https, const char* url, const char* resolve, const void* body, size_t length,
              uint64_t tag, long timeoutMs, char* reason) {
    auto& h = *static_cast<THttps*>(https);
    auto t = std::make_unique<TTransfer>();
    t->Tag = tag;
    t->Easy = curl_easy_init();
    if (t->Easy == nullptr) {
        SetReason(reason, "no HTTPS transfer could be made");
        return -1;
    }
    CURL* e = t->Easy;
    t->Headers = curl_slist_append(t->Headers, "Content-Type: application/dns-message");
    t->Headers = curl_slist_append(t->Headers, "Accept: application/dns-message");
    SetCommon(*t, url, resolve, timeoutMs, GInsecure);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->Headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body);
    if (curl_multi_add_handle(h.Multi, e) != CURLM_OK) {
        SetReason(reason, "no HTTPS transfer could be made");
        return -1;
    }
    h.Transfers[tag] = std::move(t);
    return 0;
}

void HttpsAction(void* https, int fd, int events) {
    auto& h = *static_cast<THttps*>(https);
    int running = 0;
    int mask = 0;
    if ((events & TarneloPollIn) != 0) {
        mask |= CURL_CSELECT_IN;
    }
    if ((events & TarneloPollOut) != 0) {
        mask |= CURL_CSELECT_OUT;
    }
    curl_multi_socket_action(h.Multi, fd < 0 ? CURL_SOCKET_TIMEOUT : fd, mask, &running);
}

int KindOf(CURLcode code, CURL* easy) {
    switch (code) {
    case CURLE_OK:
        return TarneloHttpsCompleted;
    case CURLE_OPERATION_TIMEDOUT:
        return TarneloHttpsTimedOut;
    case CURLE_COULDNT_CONNECT: {
        long error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &error);
        return error == ECONNREFUSED ? TarneloHttpsRefused : TarneloHttpsFailed;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TarneloHttpsTls;
    default:
        return TarneloHttpsFailed;
    }
}

// How a transfer ended, for the caller; the body stays t's.
void Describe(const TTransfer& t, CURLcode code, TarneloHttpsDone& done) {
    done = TarneloHttpsDone{};
    done.Tag = t.Tag;
    done.Kind = t.TooLong ? TarneloHttpsCompleted : KindOf(code, t.Easy);
    curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &done.HttpStatus);
    char* type = nullptr;
    curl_easy_getinfo(t.Easy, CURLINFO_CONTENT_TYPE, &type);
    done.ContentType = type != nullptr ? type : "";
    long version = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_HTTP_VERSION, &version);
    done.Http2 = version == CURL_HTTP_VERSION_2_0 ? 1 : 0;
    done.Body = reinterpret_cast<const unsigned char*>(t.Body.data());
    done.BodyLength = t.Body.size();
    done.BodyTooLong = t.TooLong ? 1 : 0;
    SetReason(done.Reason, t.Error[0] != '\0' ? t.Error : curl_easy_strerror(code));
}

int HttpsNextDone(void* https, TarneloHttpsDone* done) {
    auto& h = *static_cast<THttps*>(https);
    h.LastDone.reset();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.Multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        TTransfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode code = msg->data.result;
        const auto it = h.Transfers.find(raw->Tag);
        h.LastDone = std::move(it->second);
        h.Transfers.erase(it);
        TTransfer& t = *h.LastDone;
        h.Remove(t);
        Describe(t, code, *done);
        return 1;
    }
    return 0;
}

void HttpsCancel(void* https, uint64_t tag) {
    auto& h = *static_cast<THttps*>(https);
    const auto it = h.Transfers.find(tag);
    if (it != h.Transfers.end()) {
        h.Remove(*it->second);
        h.Transfers.erase(it);
    }
}

void HttpsRebind(void* https, void* user) {
    static_cast<THttps*>(https)->User = user;
}

void HttpsFree(void* https) {
    auto* h = static_cast<THttps*>(https);
    for (auto& [tag, t] : h->Transfers) {
        h->Remove(*t);
    }
    h->Transfers.clear();
    h->LastDone.reset();
    curl_multi_cleanup(h->Multi);
    std::unique_ptr<THttps> owned(h); // made by HttpsNew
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

// The last GET, whose body the caller reads until the next one.
std::unique_ptr<TTransfer> GLastGet;

void HttpsGet(const char* url, const char* resolve, size_t maxBody, long timeoutMs,
              TarneloHttpsDone* done) {
    GLastGet = std::make_unique<TTransfer>();
    TTransfer& t = *GLastGet;
    t.MaxBody = maxBody;
    t.Easy = curl_easy_init();
    if (t.Easy == nullptr) {
        *done = TarneloHttpsDone{};
        done->Kind = TarneloHttpsFailed;
        SetReason(done->Reason, "no HTTPS transfer could be made");
        return;
    }
    // What a sender trusts the policy by is its certificate: never unchecked.
    SetCommon(t, url, resolve, timeoutMs, false);
    curl_easy_setopt(t.Easy, CURLOPT_HTTPGET, 1L);
    const CURLcode code = curl_easy_perform(t.Easy);
    Describe(t, code, *done);
}

constexpr TarneloSecureApi Api = {
    TarneloSecureVersion, Init,          TlsNew,      TlsHandshake, TlsSend,   TlsRecv,
    TlsPending,           TlsWantsWrite, TlsFree,     HttpsNew,     HttpsPost, HttpsAction,
    HttpsNextDone,        HttpsCancel,   HttpsRebind, HttpsFree,    KeyBits,   HttpsGet,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TarneloSecureApi* TarneloSecure(void) {
    return &Api;
}

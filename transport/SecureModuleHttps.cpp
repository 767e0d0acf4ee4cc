// The module's HTTPS transfers through libcurl: POSTs driven by the event loop through the multi
// interface, and one GET waited for.

#include "SecureModuleParts.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>

using namespace SecureParts;

namespace {

// The largest DNS message allowed by its 16-bit length; WriteBody stops a POST response body that
// grows beyond this.
constexpr size_t MaxDnsMessage = 65535;

// One POST in flight.
struct TTransfer {
    // The destructor releases the easy handle and both header lists, so a transfer is freed by
    // dropping its unique_ptr.
    CURL* Easy = nullptr;
    // The caller's key for this transfer in Transfers, reported back in TarneloHttpsDone.
    uint64_t Tag = 0;
    std::string Body;
    curl_slist* Headers = nullptr;
    curl_slist* Resolve = nullptr;
    // Set by WriteBody when the body would pass MaxBody; Describe then reports Completed with
    // BodyTooLong.
    bool TooLong = false;
    // Defaults to the DNS message limit; HttpsGet overrides it with the caller's cap.
    size_t MaxBody = MaxDnsMessage;
    // libcurl writes its detailed message here through CURLOPT_ERRORBUFFER; Describe prefers it
    // over curl_easy_strerror.
    char Error[CURL_ERROR_SIZE] = {};

    ~TTransfer() {
        if (Easy != nullptr) {
            curl_easy_cleanup(Easy);
        }
        curl_slist_free_all(Headers);
        curl_slist_free_all(Resolve);
    }
};

// One multi handle and the event loop's callbacks: the loop watches the sockets and timer libcurl
// asks for, and calls back into HttpsAction.
struct THttps {
    CURLM* Multi = nullptr;
    TarneloSocketCallback OnSocket = nullptr;
    TarneloTimerCallback OnTimer = nullptr;
    void* User = nullptr;
    // Transfers in flight, by the caller's tag; each one leaves the map when it is finished or
    // cancelled.
    std::unordered_map<uint64_t, std::unique_ptr<TTransfer>> Transfers;
    std::unique_ptr<TTransfer> LastDone; // its body is what the caller reads

    // Only detaches the handle from the multi; the handle itself is freed when its TTransfer is
    // destroyed.
    void Remove(TTransfer& t) { curl_multi_remove_handle(Multi, t.Easy); }
};

// Appends each chunk libcurl delivers. Example: with MaxBody 65535, a 65000-byte body and a
// 600-byte chunk, 65600 > 65535, so TooLong is set and the body keeps only its first 65000 bytes.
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

// Turns libcurl's interest in one socket into the module's poll flags; a removal is reported as
// TarneloPollRemove alone.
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

// Passes libcurl's timeout to the loop; libcurl uses -1 to mean the timer should be deleted.
int TimerCallback(CURLM*, long milliseconds, void* user) {
    auto& h = *static_cast<THttps*>(user);
    h.OnTimer(h.User, milliseconds);
    return 0;
}

// What a POST and a GET set alike: HTTPS only, no redirect, the body capped, the trust store.
void SetCommon(TTransfer& t, const char* url, const char* resolve, long timeoutMs, bool insecure) {
    CURL* e = t.Easy;
    // resolve is one entry in libcurl's host:port:address form that pins the name to an address; a
    // null or empty string leaves it out.
    if (resolve != nullptr && *resolve != '\0') {
        t.Resolve = curl_slist_append(nullptr, resolve);
        curl_easy_setopt(e, CURLOPT_RESOLVE, t.Resolve);
    }
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Asks for HTTP/2 over TLS, falling back to HTTP/1.1 when the server does not offer it.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.Error);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    // PRIVATE lets HttpsNextDone get back from libcurl's done message to the TTransfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // Names are resolved by the caller and pinned above; a name that is not would be looked
    // up by the system, which the caller has already done.
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
    if (!CaFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, CaFile.c_str());
    }
    if (insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
}

// Sorts libcurl's result into the module's outcome kinds; a refused connection is told apart from
// other connect failures by the socket errno.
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

// A handshake that found no TLS server, told by GnuTLS's own words in the client's message (the
// client keeps GnuTLS's code to itself).
int NotTlsKind(const char* error) {
    // Closed is tested first, then NotTls; text that matches neither stays Tls.
    const std::string text = error;
    for (const int code : {GNUTLS_E_PREMATURE_TERMINATION, GNUTLS_E_PULL_ERROR}) {
        if (text.find(gnutls_strerror(code)) != std::string::npos) {
            return TarneloHttpsClosed;
        }
    }
    for (const int code : {GNUTLS_E_UNEXPECTED_PACKET_LENGTH, GNUTLS_E_UNSUPPORTED_VERSION_PACKET,
                           GNUTLS_E_UNEXPECTED_PACKET, GNUTLS_E_RECORD_OVERFLOW}) {
        if (text.find(gnutls_strerror(code)) != std::string::npos) {
            return TarneloHttpsNotTls;
        }
    }
    return TarneloHttpsTls;
}

// How a transfer ended, for the caller; the body stays t's.
void Describe(const TTransfer& t, CURLcode code, TarneloHttpsDone& done) {
    done = TarneloHttpsDone{};
    done.Tag = t.Tag;
    // A body cut at MaxBody counts as Completed rather than as the write error libcurl returns;
    // BodyTooLong tells the caller.
    done.Kind = t.TooLong ? TarneloHttpsCompleted : KindOf(code, t.Easy);
    // Only CURLE_SSL_CONNECT_ERROR is refined using the error message.
    if (done.Kind == TarneloHttpsTls && code == CURLE_SSL_CONNECT_ERROR) {
        done.Kind = NotTlsKind(t.Error);
    }
    curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &done.HttpStatus);
    char* type = nullptr;
    curl_easy_getinfo(t.Easy, CURLINFO_CONTENT_TYPE, &type);
    // The content type points into libcurl's memory for this easy handle, so it stays valid only
    // while t lives.
    done.ContentType = type != nullptr ? type : "";
    long version = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_HTTP_VERSION, &version);
    done.Http2 = version == CURL_HTTP_VERSION_2_0 ? 1 : 0;
    // The body stays valid until t is destroyed: for POSTs at the next HttpsNextDone, for GETs at
    // the next HttpsGet.
    done.Body = reinterpret_cast<const unsigned char*>(t.Body.data());
    done.BodyLength = t.Body.size();
    done.BodyTooLong = t.TooLong ? 1 : 0;
    SetReason(done.Reason, t.Error[0] != '\0' ? t.Error : curl_easy_strerror(code));
}

// The last GET, whose body the caller reads until the next one.
std::unique_ptr<TTransfer> GLastGet;

} // namespace

namespace SecureParts {

// Creates the multi handle and registers both callbacks with this THttps as their data. The caller
// owns the returned pointer and must pass it to HttpsFree.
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
    // Multiplexing, together with PIPEWAIT on each POST, lets several POSTs share one HTTP/2
    // connection.
    curl_multi_setopt(h->Multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    return h.release();
}

// Starts a POST of body as a DNS message and returns 0 once libcurl holds it, or -1 with reason
// otherwise. It progresses only as the loop calls HttpsAction.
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
    SetCommon(*t, url, resolve, timeoutMs, Insecure);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->Headers);
    // The size must be set before COPYPOSTFIELDS so that libcurl copies length bytes of binary
    // data; after the copy the caller's buffer is not needed.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body);
    // On failure t goes out of scope, and its destructor frees the handle and header lists.
    if (curl_multi_add_handle(h.Multi, e) != CURLM_OK) {
        SetReason(reason, "no HTTPS transfer could be made");
        return -1;
    }
    h.Transfers[tag] = std::move(t);
    return 0;
}

// An fd below zero reports a timer expiry through CURL_SOCKET_TIMEOUT; otherwise fd's ready events
// become libcurl's select bits.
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

// Returns 1 and fills done for one finished transfer, or 0 when none is waiting. The previous
// result is freed first, so done->Body lasts only until the next call.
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
        // The finished transfer moves into LastDone so its body outlives its map entry.
        h.LastDone = std::move(it->second);
        h.Transfers.erase(it);
        TTransfer& t = *h.LastDone;
        h.Remove(t);
        Describe(t, code, *done);
        return 1;
    }
    return 0;
}

// Removes and frees the transfer with this tag; an unknown tag does nothing.
void HttpsCancel(void* https, uint64_t tag) {
    auto& h = *static_cast<THttps*>(https);
    const auto it = h.Transfers.find(tag);
    if (it != h.Transfers.end()) {
        h.Remove(*it->second);
        h.Transfers.erase(it);
    }
}

// Changes the user pointer that later socket and timer callbacks receive.
void HttpsRebind(void* https, void* user) {
    static_cast<THttps*>(https)->User = user;
}

// Detaches every transfer before the multi handle is cleaned up; THttps itself is freed through
// owned when the function ends.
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

// A blocking GET run with curl_easy_perform, outside any multi handle. Its body lives in GLastGet
// until the next HttpsGet replaces it.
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
    if (done->Kind == TarneloHttpsClosed || done->Kind == TarneloHttpsNotTls) {
        done->Kind = TarneloHttpsTls; // the policy's fetch says the client's own words
    }
}

} // namespace SecureParts

#pragma once

// The interface of the module that holds DNS over TLS (GnuTLS) and DNS over HTTPS (libcurl).
// The module is a shared object loaded the first time a run needs it, so a plain lookup maps
// neither library; the interface is plain C so the two sides share no C++ run-time.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TarneloSecureVersion = 6,
    TarneloReasonSize = 512,
};

// Results of a TLS step.
enum {
    TarneloTlsDone = 0,
    TarneloTlsWantRead = 1,
    TarneloTlsWantWrite = 2,
    TarneloTlsFailed = -1,    // the handshake or the certificate failed: the reason says why
    TarneloTlsAgain = -1000,  // send or receive: nothing now, wait for readiness
    TarneloTlsBroken = -1001, // send or receive: the session is over
    // Handshake or receive: one record that carries no data (a warning alert, a HelloRequest,
    // which is never answered) was read; call again, within the caller's budget.
    TarneloTlsNoData = -1002,
    // The handshake: the peer closed the connection, or sent something that is not TLS.
    TarneloTlsClosed = -2,
    TarneloTlsNotTls = -3
};

// How an HTTPS exchange ended, before its HTTP status and body are looked at.
enum {
    TarneloHttpsCompleted = 0, // an HTTP response came: look at its status, type and body
    TarneloHttpsRefused = 1,   // the connection was refused
    TarneloHttpsTls = 2,       // the TLS handshake or the certificate failed
    TarneloHttpsFailed = 3,    // any other failure: the reason says which
    TarneloHttpsTimedOut = 4,
    // The TLS handshake found no TLS server: the peer closed the connection, or sent
    // something that is not TLS.
    TarneloHttpsClosed = 5,
    TarneloHttpsNotTls = 6
};

// What a DNSSEC check found: the RRset's signatures, or the proof of a denial.
enum {
    TarneloDnssecValid = 0,
    TarneloDnssecUnsigned = 1,     // no RRSIG by the keys' owner covers the RRset
    TarneloDnssecExpired = 2,      // the signature checks out but its window has passed
    TarneloDnssecNotYetValid = 3,  // ... or is still to come
    TarneloDnssecBadSignature = 4, // a key of the set is named, and its signature fails
    TarneloDnssecNoKey = 5,        // no key of the set is the one a signature names
    TarneloDnssecUnsupported = 6,  // only algorithms that cannot be checked here
    TarneloDnssecTooMany = 7,      // more keys of one tag or signatures than are tried
    TarneloDnssecMalformed = 8,    // the reply or the records cannot be read
    TarneloDnssecNoRecords = 9,    // the section holds no such RRset
    // A wildcard's expansion without the proof that the name itself does not exist.
    TarneloDnssecNoWildcardProof = 10,
};

// How a denial is proven.
enum {
    TarneloProofNone = 0,
    TarneloProofNsec = 1,
    TarneloProofNsec3 = 2,
    // NSEC3 with more iterations than validators compute: the answer counts as unsigned.
    TarneloProofNsec3Iterations = 3,
};

typedef struct TarneloDnssecCheck {
    int Result;
    // The key that validated; else the one the signature reported on names.
    unsigned KeyTag;
    unsigned Algorithm;
    int64_t Inception; // that signature's window, seconds since 1970 near the time checked
    int64_t Expiration;
    unsigned Signatures; // RRSIGs over the RRset by the keys' owner
} TarneloDnssecCheck;

typedef struct TarneloDnssecDenial {
    int Proof;
    // The name exists as a delegation (NS without SOA), or lies under an opt-out span: a DS
    // denied there makes the child insecure.
    int Delegation;
    TarneloDnssecCheck Signature; // over the NSEC or NSEC3 records that prove it
} TarneloDnssecDenial;

// CURL_POLL_* as the event loop sees them.
enum { TarneloPollNone = 0, TarneloPollIn = 1, TarneloPollOut = 2, TarneloPollRemove = 4 };

typedef struct TarneloHttpsDone {
    uint64_t Tag;
    int Kind;
    long HttpStatus;
    const char* ContentType; // as sent, or empty
    const unsigned char* Body;
    size_t BodyLength;
    int BodyTooLong; // more than a DNS message can hold came
    int Http2;
    char Reason[TarneloReasonSize];
} TarneloHttpsDone;

// SMTP's STARTTLS: what the host presented, read by GnuTLS. The texts are NUL-terminated, cut
// at their size; Chain stays readable while the session lives.
typedef struct TarneloDer {
    const unsigned char* Data;
    size_t Length;
} TarneloDer;

typedef struct TarneloPeerTls {
    char Version[16]; // "TLS1.3"
    char Cipher[64];
    const TarneloDer* Chain; // as presented, the leaf first
    size_t ChainLength;
    // The chain against the trust store and the CA file of Init, whatever insecure says, with
    // no name; the leaf's name against the name given (RFC 6125, a wildcard for one label).
    int Trusted;
    int NameMatches;
    int Expired;     // the leaf's validity is over
    int NotYetValid; // or has not begun
    int UnknownCa;   // the chain leads to no trusted CA
    char TrustReason[TarneloReasonSize];
    char Subject[256]; // the leaf's distinguished name
    char Names[1024];  // its DNS names (subjectAltName), one a line
    char Issuer[256];  // the issuer's common name, else its distinguished name
    int64_t NotBefore; // seconds since 1970, UTC
    int64_t NotAfter;
    char SpkiSha256[65]; // the leaf's SubjectPublicKeyInfo's SHA-256, lower-case hex
} TarneloPeerTls;

typedef void (*TarneloSocketCallback)(void* user, int fd, int what);
typedef void (*TarneloTimerCallback)(void* user, long milliseconds); // -1: no timer

typedef struct TarneloSecureApi {
    int Version;
    // Once per process: the system's trust store, and caFile (PEM) as well when not empty.
    // insecure turns off every certificate check. Returns 0, or -1 with the reason.
    int (*Init)(const char* caFile, int insecure, char* reason);

    // A TLS client session over the connected socket fd; verifyName is checked against the
    // certificate and sent as SNI, else the raw address (4 or 16 bytes) is checked.
    void* (*TlsNew)(int fd, const char* verifyName, const unsigned char* address,
                    size_t addressLength, char* reason);
    // One step: TarneloTlsDone, WantRead, WantWrite, NoData, or a failure (Failed with the
    // reason, Closed, NotTls).
    int (*TlsHandshake)(void* session, char* reason);
    // Bytes sent or received, 0 from TlsRecv at the end of the stream, or TarneloTlsAgain /
    // TarneloTlsBroken; TlsRecv reads at most one record a call (TarneloTlsNoData when it
    // carried no data).
    long (*TlsSend)(void* session, const void* data, size_t length);
    long (*TlsRecv)(void* session, void* data, size_t length);
    // Bytes already decrypted and waiting: epoll will not report them.
    size_t (*TlsPending)(void* session);
    int (*TlsWantsWrite)(void* session);
    void (*TlsFree)(void* session);

    // A set of HTTPS exchanges with one connection cache, driven through the callbacks.
    void* (*HttpsNew)(TarneloSocketCallback socketCallback, TarneloTimerCallback timerCallback,
                      void* user);
    // A POST of body to url; resolve, when not empty, pins "host:port:address" so the address
    // given is the one asked. 0, or -1 with the reason.
    int (*HttpsPost)(void* https, const char* url, const char* resolve, const void* body,
                     size_t length, uint64_t tag, long timeoutMs, char* reason);
    // Readiness of fd (TarneloPoll* bits), or fd -1 when the timer ran out.
    void (*HttpsAction)(void* https, int fd, int events);
    // The next ended exchange into done (its body stays readable until the next call); 0 when
    // none has ended.
    int (*HttpsNextDone)(void* https, TarneloHttpsDone* done);
    void (*HttpsCancel)(void* https, uint64_t tag);
    // Points the callbacks at another user (a new event loop).
    void (*HttpsRebind)(void* https, void* user);
    void (*HttpsFree)(void* https);

    // A DKIM public key (the p= tag, base64): for RSA a SubjectPublicKeyInfo, its size in
    // bits; for Ed25519 the raw key, 256 when it is 32 bytes. 0, or -1 with the reason.
    int (*KeyBits)(const char* base64, int ed25519, unsigned* bits, char* reason);

    // One GET of a small document, waited for: the certificate is always checked (the trust
    // store and the CA file of Init, whatever insecure says), no redirect is followed, and
    // more than maxBody bytes end it with BodyTooLong. resolve as for HttpsPost. done's body
    // stays readable until the next call.
    void (*HttpsGet)(const char* url, const char* resolve, size_t maxBody, long timeoutMs,
                     TarneloHttpsDone* done);

    // DNSSEC through libldns. A record list is records one after the other, uncompressed, in
    // wire form (owner, type, class, TTL, RDATA length, RDATA); a reply is passed as it came;
    // names are in wire form; now is seconds since 1970.
    // The RRset of owner and type in the reply's section (1 answer, 2 authority) against the
    // keys (the DNSKEY records of the signer): its RRSIGs by the keys' owner, canonical form,
    // wildcard labels and window included.
    void (*DnssecVerify)(const unsigned char* reply, size_t replyLength, int section,
                         const unsigned char* owner, size_t ownerLength, unsigned type,
                         const unsigned char* keys, size_t keysLength, int64_t now,
                         TarneloDnssecCheck* check);
    // Whether the DS record names the DNSKEY record (each a list of one): 1, 0, or -1 when
    // the digest type cannot be computed.
    int (*DnssecDsMatches)(const unsigned char* ds, size_t dsLength, const unsigned char* key,
                           size_t keyLength);
    // The reply's proof that name has no records of type (nxdomain: that it does not exist),
    // its NSEC or NSEC3 records checked against keys.
    void (*DnssecDenial)(const unsigned char* reply, size_t replyLength, const unsigned char* name,
                         size_t nameLength, unsigned type, int nxdomain, const unsigned char* keys,
                         size_t keysLength, int64_t now, TarneloDnssecDenial* denial);
    // One record in zone-file form (an absolute owner) as a record list of one into out.
    // Returns its length, 0 for a line without a record, or -1 with the reason.
    long (*DnssecRecord)(const char* text, unsigned char* out, size_t outSize, char* reason);
    // SMTP's STARTTLS: a session over fd that sends serverName as SNI, offers TLS 1.0 to 1.3
    // and does not fail on the certificate; the handshake, sends and frees as for TlsNew's.
    void* (*SmtpTlsNew)(int fd, const char* serverName, char* reason);
    int (*SmtpTlsHandshake)(void* session, char* reason);
    long (*SmtpTlsSend)(void* session, const void* data, size_t length);
    void (*SmtpTlsFree)(void* session);
    // After the handshake: the version, the cipher, the chain and its checks against name.
    // 0, or -1 with the reason when the host presented no certificate.
    int (*SmtpTlsPeer)(void* session, const char* name, TarneloPeerTls* peer);
    // One TLSA record (RFC 7672) against a chain, the leaf first: 1 when it matches (DANE-EE
    // against the leaf; DANE-TA against a certificate of the chain that the leaf chains up
    // to, the leaf for name), 0 when not, -1 when the record is unusable for SMTP.
    int (*DaneMatch)(const TarneloDer* chain, size_t length, const char* name, unsigned usage,
                     unsigned selector, unsigned matching, const unsigned char* data,
                     size_t dataLength);
} TarneloSecureApi;

// The module's one exported symbol.
const TarneloSecureApi* TarneloSecure(void);

#ifdef __cplusplus
}
#endif

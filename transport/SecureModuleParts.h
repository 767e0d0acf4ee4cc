/*
 * Declares what the module's source files share: three trust settings, a helper that fills reason
 * buffers, and the module's entries grouped as TLS streams, HTTPS transfers, DNSSEC checks, and
 * SMTP TLS with DANE matching. The TLS, HTTPS and SMTP entries pass their state as void* handles
 * made by a New function and released by the matching Free. HTTPS handles also need HttpsAction
 * called from the event loop and HttpsNextDone polled for results.
 */
#pragma once

// What the module's files share: the trust settings made once by Init, and the entries of the
// interface each file holds. Everything here stays inside the module (hidden visibility).

#include "SecureApi.h"

#include <gnutls/gnutls.h>

#include <string>

namespace SecureParts {

extern gnutls_certificate_credentials_t Credentials;
// An extra CA bundle path for HTTPS transfers; when empty, only the system directory
// /etc/ssl/certs is used.
extern std::string CaFile;
// When true, HttpsPost turns off peer and host checks; HttpsGet never reads it.
extern bool Insecure;

// Copies text into a reason buffer of TarneloReasonSize bytes, when there is one.
void SetReason(char* reason, const std::string& text);

void* TlsNew(int fd, const char* verifyName, const unsigned char* address, size_t addressLength,
             char* reason);
int TlsHandshake(void* s, char* reason);
long TlsSend(void* s, const void* data, size_t length);
long TlsRecv(void* s, void* data, size_t length);
size_t TlsPending(void* s);
int TlsWantsWrite(void* s);
void TlsFree(void* s);

void* HttpsNew(TarneloSocketCallback socketCallback, TarneloTimerCallback timerCallback,
               void* user);
int HttpsPost(void* https, const char* url, const char* resolve, const void* body, size_t length,
              uint64_t tag, long timeoutMs, char* reason);
void HttpsAction(void* https, int fd, int events);
int HttpsNextDone(void* https, TarneloHttpsDone* done);
void HttpsCancel(void* https, uint64_t tag);
void HttpsRebind(void* https, void* user);
void HttpsFree(void* https);
void HttpsGet(const char* url, const char* resolve, size_t maxBody, long timeoutMs,
              TarneloHttpsDone* done);

// reply is a whole DNS message, owner is a wire-form name, and keys are DNSKEY records in wire
// form placed one after the other.
void DnssecVerify(const unsigned char* reply, size_t replyLength, int section,
                  const unsigned char* owner, size_t ownerLength, unsigned type,
                  const unsigned char* keys, size_t keysLength, int64_t now,
                  TarneloDnssecCheck* check);
// Returns 1 on a match, 0 on a mismatch or bad input, and -1 for a digest type that is not
// checked.
int DnssecDsMatches(const unsigned char* ds, size_t dsLength, const unsigned char* key,
                    size_t keyLength);
void DnssecDenial(const unsigned char* reply, size_t replyLength, const unsigned char* name,
                  size_t nameLength, unsigned type, int nxdomain, const unsigned char* keys,
                  size_t keysLength, int64_t now, TarneloDnssecDenial* denial);
long DnssecRecord(const char* text, unsigned char* out, size_t outSize, char* reason);
void* SmtpTlsNew(int fd, const char* serverName, char* reason);
int SmtpTlsHandshake(void* s, char* reason);
long SmtpTlsSend(void* s, const void* data, size_t length);
void SmtpTlsFree(void* s);
int SmtpTlsPeer(void* s, const char* name, TarneloPeerTls* peer);
int DaneMatch(const TarneloDer* chain, size_t length, const char* name, unsigned usage,
              unsigned selector, unsigned matching, const unsigned char* data, size_t dataLength);

} // namespace SecureParts

#pragma once

#include "Findings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// MTA-STS (RFC 8461), TLS-RPT (RFC 8460) and the TLSA records of DANE for SMTP (RFC 7672,
// RFC 6698): their syntax and what they say of the mail hosts.

// _mta-sts's TXT records: v=STSv1 first, an id of 1-32 letters and digits.
std::vector<TMailFinding> CheckMtaStsRecords(const std::vector<std::string>& txt);

struct TMtaStsPolicy {
    bool Valid = false;
    std::string Problem;
    std::string Mode; // enforce, testing or none
    long MaxAge = -1;
    std::vector<std::string> Mx; // patterns: "mail.example.org", "*.example.org"
};

// The policy file (RFC 8461 3.2): "key: value" lines ended by CRLF or LF.
TMtaStsPolicy ParseMtaStsPolicy(std::string_view text);

// Whether a mail host matches a policy's mx pattern: exactly, or "*." and one label more
// (RFC 8461 4.1), without regard to ASCII case and a final dot.
bool MatchesMxPattern(std::string_view host, std::string_view pattern);

// How the fetch of the MTA-STS policy went: why it cannot be had, or the response.
struct TPolicyFetch {
    // Why no HTTP response came.
    enum class TFailure { None, NoUrlHost, NoResolver, NoAddress, Refused, Tls, TimedOut, Other };
    std::string Url;
    std::string Host;       // mta-sts.DOMAIN
    bool Responded = false; // an HTTP response came
    TFailure Failure = TFailure::None;
    std::string Address; // Refused: where the connection went
    std::string Reason;  // Tls, Other: the TLS library's or the HTTPS client's own words
    int TimeoutMs = 0;   // TimedOut: the time limit it had
    long Status = 0;
    std::string ContentType;
    std::string Body;
    bool TooLong = false;
};

// The policy's problem when it cannot be had.
TMailFinding PolicyProblem(const std::string& url, const std::string& why);

// The fetched policy: that it could be had as text/plain (RFC 8461 3.2), parses, and covers the
// mail hosts.
std::vector<TMailFinding> CheckFetchedPolicy(const TPolicyFetch& fetch,
                                             const std::vector<std::string>& hosts);

// The mail hosts no pattern covers: a problem under enforce, a warning under testing.
std::vector<TMailFinding> CheckPolicyCoversHosts(const TMtaStsPolicy& policy,
                                                 const std::vector<std::string>& hosts);

// _smtp._tls's TXT records: v=TLSRPTv1 first, at least one rua of mailto: or https: URIs.
// mtaSts: whether the domain has an MTA-STS record (then no TLS-RPT is a warning).
std::vector<TMailFinding> CheckTlsRptRecords(const std::vector<std::string>& txt, bool mtaSts);

struct TTlsaRecord {
    uint8_t Usage = 0;
    uint8_t Selector = 0;
    uint8_t MatchingType = 0;
    std::string Data; // the certificate association data's bytes
};

// Each record's fields (RFC 6698 2.1; usages 0-3, selectors 0-1, matching types 0-2, digest
// lengths 32 and 64 bytes); validated: whether any server vouched for them (AD).
std::vector<TMailFinding> CheckTlsaRecords(const std::string& host,
                                           const std::vector<TTlsaRecord>& records, bool validated);

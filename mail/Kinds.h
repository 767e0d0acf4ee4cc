#pragma once

#include "Answers.h"
#include "Exchange.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The records --mail asks beside MX, one kind each, and the questions each kind asks.

// In the order the verdicts are shown in.
enum class TMailKind { Mx, Spf, Dmarc, Dkim, MtaSts, TlsRpt, Dane };

// Every kind, MX first.
const std::vector<TMailKind>& EveryMailKind();
// "MX", "SPF", "DMARC", "DKIM", "MTA-STS", "TLS-RPT", "DANE".
const char* MailKindName(TMailKind kind);
// "mx", "spf", "dmarc", "dkim", "mta_sts", "tls_rpt", "dane".
const char* MailKindKey(TMailKind kind);

// A mail host of the reference MX answer: as shown, and its labels as a server sent them.
struct TMailTarget {
    std::string Host;
    std::string Wire;
};

// One question --mail asks every server after MX.
struct TMailQuestion {
    TMailKind Kind = TMailKind::Spf;
    std::string Label; // DKIM: the selector; DANE: the host as shown
    TQuestion Ask;
};

// TXT of the domain, _dmarc, _mta-sts and _smtp._tls, each selector's key and each host's
// TLSA records; a domain that takes no mail (null MX) is asked for neither MTA-STS, TLS-RPT
// nor TLSA. domain as it goes out (A-labels).
std::vector<TMailQuestion> MailQuestions(const std::string& domain,
                                         const std::vector<std::string>& selectors,
                                         const std::vector<TMailTarget>& hosts, bool nullMx);

// The kinds those questions ask, MX first.
std::vector<TMailKind> MailKindsAsked(const std::vector<TMailQuestion>& questions);

// A server chooses how many mail hosts it gives: of one answer, at most this many are checked
// (their addresses, their TLSA records and their problems).
inline constexpr size_t MaxCheckedHosts = 16;

// Which of an answer's hosts, each its preference and name, are checked: the MaxCheckedHosts of
// lowest preference, ties by name without regard to case, each host once at its first place
// when the answer has more than that many records; true at their places.
std::vector<bool> CheckedHosts(const std::vector<std::pair<uint16_t, std::string>>& hosts);
std::vector<bool> CheckedHosts(const std::vector<TMailHost>& hosts);

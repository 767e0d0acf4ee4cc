#pragma once

#include "Findings.h"
#include "Smtp.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The live mail hosts' verdict: per address what the conversation found, per host the
// statuses and the checks a sending MTA makes under MTA-STS and DANE, and which listed servers
// still hand out TLSA records or mail hosts that mail through them will fail on. No I/O, no
// words: the findings are data that the front end says.

// What the run learnt of one mail host.
struct TSmtpHostInput {
    std::string Host; // as shown
    bool Reference = false;
    std::vector<std::string> Addresses; // those talked to, in the order found
    std::vector<TSmtpOutcome> Outcomes; // per address; each outcome's Dane per record of Tlsa
    std::vector<TSmtpTlsa> Tlsa;        // every distinct record some server gave for the host
    std::vector<size_t> ReferenceTlsa;  // the reference's, as places in Tlsa
    // A server validated the reference's TLSA records: only then do DANE senders apply them.
    bool Validated = false;
    // A listed server whose TLSA answer for the host is not the reference's.
    struct TServerTlsa {
        uint32_t Server = 0; // its place in the list
        std::vector<size_t> Records;
        uint32_t Ttl = 0;
    };
    std::vector<TServerTlsa> Servers;
    // The listed servers whose MX answer names the host, with their answers' TTL.
    std::vector<std::pair<uint32_t, uint32_t>> NamedBy;
};

struct TSmtpInput {
    std::vector<TSmtpHostInput> Hosts; // the reference's first
    std::string PolicyMode;            // the MTA-STS policy fetched: enforce, testing, none; or ""
    int64_t Now = 0;                   // seconds since 1970, UTC
};

// One finding, said by the front end: its level, its code, the kind it is said under (SMTP, or
// DANE for the matching) and what its sentence names.
struct TSmtpFinding {
    TMailLevel Level = TMailLevel::Problem;
    std::string Code;
    bool Dane = false;
    std::string Host;                   // empty: about every host
    std::vector<std::string> Addresses; // those it is about; empty: the host as a whole
    std::string Reason;                 // the host's or the TLS library's words
    int ReplyCode = 0;                  // the reply that refused
    int64_t Date = 0;                   // a certificate's date
    std::vector<std::string> Names;     // the names the certificate is for
    std::vector<TSmtpTlsa> Records;     // DANE: the records concerned
    std::string Spki;                   // dane-mismatch: the leaf's SPKI SHA-256
    bool Enforce = false;               // the MTA-STS policy is in enforce mode
    bool Testing = false;               // in testing mode
    uint32_t Server = 0;                // dane-stale, smtp-stale-host: the listed server
    uint32_t Ttl = 0;                   // its answer's remaining cache time
    bool Expired = false;               // smtp-cert-untrusted: why
    bool NotYetValid = false;
    bool UnknownCa = false;
    bool Unvalidated = false;   // dane-mismatch: no server validated the records
    bool TimedOut = false;      // smtp-unreachable: every address was silent
    bool AfterGreeting = false; // smtp-unreachable: it went silent after its greeting
    bool OverLimits = false;
};

struct TSmtpAddressVerdict {
    std::string Address;
    TSmtpOutcome Outcome;
    std::optional<TSmtpTlsa> Matched; // the reference's record the chain matched
};

struct TSmtpHostVerdict {
    std::string Host;
    bool Reference = false;
    bool Dane = false; // the reference has TLSA records for it
    std::vector<TSmtpAddressVerdict> Addresses;
    std::vector<TSmtpFinding> Findings;
};

struct TSmtpVerdict {
    bool Asked = false;
    std::vector<TSmtpHostVerdict> Hosts;
    std::vector<TSmtpFinding> Findings; // about no one host: the port blocked, stale answers
    // Listed servers whose TLSA records match no chain a host presented.
    std::vector<uint32_t> StaleDane;
};

// days: a leaf that expires within this many days is said.
inline constexpr int64_t ExpiringDays = 14;

TSmtpVerdict JudgeSmtp(TSmtpInput&& input);

// Whether any finding of the verdict is a problem.
bool SmtpProblem(const TSmtpVerdict& v);

#pragma once

#include "Answers.h"
#include "DnssecChain.h"
#include "Kinds.h"
#include "Status.h"
#include "Verdict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One of those answers at one server: TXT of the domain (SPF records only), of _dmarc, of
// _mta-sts, of _smtp._tls, of a DKIM selector, or the TLSA records of one mail host.
struct TMailAnswer {
    TMailKind Kind = TMailKind::Spf;
    std::string Label; // DKIM: the selector; DANE: the mail host as shown; else empty
    TServerStatus Status = TServerStatus::TimedOut;
    int Rcode = 0;
    int Error = 0;
    std::string Reason;
    // A tls failure: the peer does not speak TLS.
    TChannelFault Fault = TChannelFault::None;
    bool Usable = false; // NXDOMAIN too: the name has no records
    // AD set on records that came with signatures.
    bool Validated = false;
    uint32_t Ttl = 0;
    bool HasTtl = false;
    std::vector<std::string> Texts; // each record as shown: TXT as quoted strings
    std::vector<std::string> Raw;   // as Texts: a TXT record's strings joined, a TLSA RDATA
};

// What the run knows of one server: how its lookup went and what it answered, as values.
struct TServerReport {
    // The entry as the user wrote it (UTF-8), or an NS name in presentation form.
    std::string Server;
    size_t Index = 0;                  // a listed server's place in the list
    std::optional<TEndpoint> Endpoint; // where it was asked: none under --pane or unresolved
    bool Authoritative = false;
    std::string Zone; // for an authoritative server: the zone asked for, in presentation form
    TServerStatus Status = TServerStatus::TimedOut;
    int Rcode = 0;
    int Error = 0;
    double RoundTripMs = 0;
    // A tls failure: the peer does not speak TLS.
    TChannelFault Fault = TChannelFault::None;
    std::string Transport;  // udp, tcp, tls or https; empty under --pane
    std::string Reason;     // the channel's own words for a tls or http failure (as shown)
    bool Validated = false; // the AD bit on a signed answer: the server validated it
    bool Signed = false;    // the answer came with RRSIGs (AnswerSigned)
    // The AD bit on an answer without signatures: a server's claim that nothing backs, never
    // counted as validated.
    bool AdUnsigned = false;
    std::vector<TSignature> Signatures; // for an authoritative server: those RRSIGs
    bool Usable = false;
    bool NxDomain = false;          // an answer: the domain does not exist
    bool Mail = false;              // an MX lookup: Hosts holds the answer
    std::vector<TMailHost> Hosts;   // in preference order, as shown
    std::vector<std::string> Texts; // other types: each record's text as shown
    // The name asked is an alias (a CNAME owned by it, in presentation form): its records are
    // the target's, which the block does not list.
    std::string AliasOf;
    std::vector<THostAddresses> Lookups;  // with --hosts: per host, what its lookups found
    std::vector<TMailAnswer> MailAnswers; // with --mail
    // How long a cache may keep this answer: the smallest TTL of the RRset, or for NXDOMAIN
    // and NODATA the negative TTL of the authority section's SOA.
    uint32_t Ttl = 0;
    bool HasTtl = false;
    // For a listed server under --auth: the zone's own TTL for the RRset, when known.
    uint32_t ZoneTtl = 0;
    bool HasZoneTtl = false;
    // For an authoritative server under --auth: the zone's SOA serial it gave.
    uint32_t Serial = 0;
    bool HasSerial = false;
    // --dnssec: the answer validated here, through this server.
    TDnssecResult Dnssec;
};

// The report's records as an answer to compare.
TAnswer AnswerOf(const TServerReport& report);

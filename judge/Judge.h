#pragma once

#include "Behind.h"
#include "Delegation.h"
#include "DnssecTally.h"
#include "Findings.h"
#include "Policies.h"
#include "Report.h"
#include "SmtpJudge.h"
#include "Verdict.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The verdict of a run as data: which answer is the reference, who agrees, who differs and
// how, who gave no answer, and the mail hosts' problems. The writers render it; nothing here
// knows text layout.

// Why the zone's servers were not found, as a value; cli says it.
struct TAuthorityProblem {
    enum class TKind {
        None,
        ViaUnresolved,     // the server given to find them through does not resolve
        DomainNoName,      // the domain is no name
        NoViaAddress,      // no server to find them through has an address
        TooDeep,           // the delegation of Name is deeper than Steps steps
        NsLookupFailed,    // the NS lookup of Name through Server got no usable reply
        NoZoneWithNs,      // no zone above Name has an NS set
        NoReferralAddress, // no server of the referral to Name has an address
        OutOfTime,         // the walk took Steps steps of TimeoutMs each and was not done
    };
    TAuthorityProblem() = default;
    explicit TAuthorityProblem(TKind kind, std::string name = {}, std::string server = {},
                               size_t steps = 0)
        : Kind(kind), Name(std::move(name)), Server(std::move(server)), Steps(steps) {}
    TKind Kind = TKind::None;
    std::string Name;   // as shown
    std::string Server; // the entry as it reads
    size_t Steps = 0;
    int TimeoutMs = 0;
};

struct TAuthorityFacts {
    bool Asked = false; // --auth
    bool Found = false; // an NS set was found
    TAuthorityProblem Problem;
    std::string Zone;     // in presentation form
    std::string ZoneWire; // the same in wire form
    struct TSkipped {
        std::string Name; // in presentation form
        TEndpoint Address;
    };
    std::vector<TSkipped> Skipped;
    // Servers of a referral with more addresses than were asked: Given in all, the first Asked.
    struct TCapped {
        std::string Name; // in presentation form
        size_t Given = 0;
        size_t Asked = 0;
    };
    std::vector<TCapped> Capped;
    TDelegationFacts Delegation;
};

struct TFindings;

// Listed servers with one and the same answer.
struct TAnswerGroup {
    TAnswer Answer;
    std::vector<uint32_t> Members; // listed indexes, in list order once judged
    std::vector<uint32_t> Ttls;    // each member's TTL, as the members
};

// A listed server without an answer, and how it went.
struct TNoAnswer {
    uint32_t Index;
    TServerStatus Status;
    int Rcode;
    int Error;
    std::string Reason; // the channel's own words (tls, http), as shown; else empty
    TChannelFault Fault = TChannelFault::None;
};

// A problem of one mail host of an answer.
struct TProblemAt {
    std::string Server;                // an authoritative server's NS name; empty for a listed one
    std::optional<TEndpoint> Endpoint; // where the authoritative server was asked
    size_t Index;                      // the listed index, SIZE_MAX for an authoritative server
    std::string Host;
    THostProblem Problem;
};

// What the judge reads of an authoritative server under --auth.
struct TAuthoritativeAnswer {
    std::string Server; // the NS name
    std::optional<TEndpoint> Endpoint;
    TServerStatus Status = TServerStatus::TimedOut;
    bool Usable = false;
    TAnswer Answer;
    uint32_t Serial = 0;
    bool HasSerial = false;
    bool Signed = false;
    std::vector<TSignature> Signatures;
};

// What the summary keeps while the blocks stream past: per answer, a count and its members;
// per server without an answer, how it went. Never a copy of a whole report of a listed server.
class TTally {
public:
    explicit TTally(bool mail) : FMail(mail) {}
    void AddListed(size_t index, const TServerReport& report);
    void AddAuthoritative(const TServerReport& report);
    // A listed server's answer as values: its records (each compares by its Key when it has
    // one) and how long a cache may keep them; or how it went when it gave none.
    void AddAnswer(size_t index, TAnswer&& answer, uint32_t ttl);
    void AddNoAnswer(TNoAnswer&& noAnswer);
    void AddAuthoritative(TAuthoritativeAnswer&& answer);

private:
    friend TFindings Judge(TTally&& tally, const TAuthorityFacts& authority,
                           const TExpectation* expectation, long long now);
    bool FMail;
    size_t FListed = 0;
    std::vector<TAnswerGroup> FGroups;
    std::unordered_map<std::string, size_t> FByKey;
    std::vector<TNoAnswer> FNoAnswer;
    // DNSSEC: listed servers with an answer (a bogus one included), those that validated it,
    // the bogus ones and the others by index; whether any answer came signed.
    size_t FAnswering = 0;
    size_t FValidating = 0;
    std::vector<uint32_t> FBogus;
    std::vector<uint32_t> FNotValidating;
    bool FSigned = false;
    std::vector<TAuthoritativeAnswer> FAuthoritative;
    std::vector<TProblemAt> FProblems;
    TDnssecValidation FValidation; // --dnssec
};

// An authoritative server whose answer is not the reference, and how it differs.
struct TAuthDifference {
    std::string Server; // the NS name
    std::optional<TEndpoint> Endpoint;
    TDifference Difference;
    TAnswer Answer; // what it gives
};

// The authoritative server whose answer is the reference: the one of the newest serial (RFC
// 1982) when the serials differ, else the first of the largest group.
struct TAuthReference {
    std::string Server; // the NS name; empty when there is no authoritative reference
    std::optional<TEndpoint> Endpoint;
    bool HasSerial = false;
    uint32_t Serial = 0;
};

// The verdict of one kind of --mail's records: the servers' agreement, as the summary has it
// for MX, and the checks of the reference answer.
struct TMailVerdict {
    TMailKind Kind = TMailKind::Mx;
    bool Agree = false;
    bool HaveReference = false;
    bool AuthoritativeReference = false;
    bool ExpectedReference = false;
    bool NoClearMajority = false;
    size_t Agreeing = 0;
    size_t Answering = 0;
    std::vector<std::string> Reference; // the records as shown
    struct TDiffer {
        uint32_t Index; // listed
        TDifference Difference;
        uint32_t Ttl;
        // DANE: whether its TLSA records match a chain the live hosts presented; none unknown.
        std::optional<bool> MatchesLive = std::nullopt;
    };
    std::vector<TDiffer> Differs; // in list order
    uint32_t StaleForS = 0;
    std::vector<uint32_t> NoAnswer; // listed servers, in list order
    // Under --auth: the authoritative servers that give another answer than the reference's.
    std::vector<TAuthDifference> AuthDisagree;
    TAuthReference AuthReference;
    std::vector<TMailFinding> Findings; // texts in presentation form
    // MX: the reference hosts' problems, each once; they follow the findings.
    std::vector<TProblemAt> HostProblems;
    // MTA-STS: the policy fetched, when it came as text/plain and parses, and how many of the
    // mail hosts its mx patterns cover.
    std::optional<TMtaStsPolicy> Policy;
    size_t PolicyCovers = 0;
    size_t PolicyHosts = 0;
};

struct TFindings {
    bool Mail = true;
    std::string Domain; // as asked (A-labels)
    size_t Listed = 0;
    TAuthorityFacts Authority;
    // The authoritative servers' own disagreement: who and what differs.
    using TAuthDifference = ::TAuthDifference;
    std::vector<TAuthDifference> AuthDisagree;
    TAuthReference AuthReference;
    // The authoritative servers' SOA serials, newest first, each with the servers that gave it
    // (as shown); InSync when they all gave one and the same.
    struct TSerial {
        uint32_t Serial;
        std::vector<std::string> Servers;
        bool Behind; // before the newest, by RFC 1982
    };
    std::vector<TSerial> Serials;
    bool InSync = true;
    // Servers of the NS set that do not answer for the zone with authority: NAME, ADDRESS.
    std::vector<std::pair<std::string, std::optional<TEndpoint>>> Lame;
    bool AuthoritativeUnusable = false; // --auth, but no authoritative server gave an answer
    TDelegationFindings Delegation;     // the parent's NS set and glue against the zone's

    bool HaveReference = false;
    bool AuthoritativeReference = false;
    bool ExpectedReference = false; // --expect: Reference holds the configured hosts
    // With --auth and --expect: the authoritative answer is not what the user configured.
    bool AuthoritativeDiffersFromExpected = false;
    TDifference AuthoritativeVsExpected;
    // No reference was given and the largest groups tie.
    bool NoClearMajority = false;
    size_t LargestGroup = 0;
    TAnswer Reference;
    size_t Agreeing = 0;
    bool NullMx = false;
    bool NxDomain = false; // the reference says the domain does not exist
    // --hosts or --mail: the mail hosts were to be checked, so a domain that does not exist is
    // a problem, not just an answer.
    bool HostsChecked = false;

    using TGroup = TAnswerGroup;
    std::vector<TGroup> Groups; // in the order of their first member
    struct TDiffer {
        uint32_t Index;
        TDifference Difference;
        uint32_t Ttl; // how long its cache may keep the answer that differs
        // Under --auth: the authoritative server that still gives this answer, which no
        // cache's TTL will clear.
        std::optional<TAuthoritativeSource> Source;
    };
    std::vector<TDiffer> Differs; // listed servers, in list order
    // The largest TTL among the servers that differ with an answer no authoritative server
    // gives: how long an old answer can survive.
    uint32_t StaleForS = 0;
    using TNoAnswer = ::TNoAnswer;
    std::vector<TNoAnswer> NoAnswer; // listed servers, in list order
    // DNSSEC as the servers see it. Signed: the answer RRset carries RRSIGs (the authoritative
    // servers' answer under --auth, any listed server's otherwise).
    struct TDnssec {
        bool Signed = false;
        size_t Answering = 0;
        size_t Validating = 0;
        std::vector<uint32_t> NotValidating; // listed indexes, in list order
        // Listed servers whose validation of the answer fails: their users cannot resolve the
        // domain. A problem, not a missing answer; in list order.
        std::vector<uint32_t> Bogus;
        // Under --auth: the signature that runs out first, and in how many seconds (negative
        // once it has).
        bool HasSignature = false;
        TSignature First;
        long long ExpiresInS = 0;
        bool ExpiresSoon = false; // within 7 days
        bool Expired = false;     // a problem: the zone's answers fail validation everywhere
        // A problem too: a signature whose inception is still to come (the latest of them), in
        // how many seconds.
        bool NotYetValid = false;
        TSignature Latest;
        long long ValidInS = 0;
    };
    TDnssec Dnssec;
    TDnssecValidation Validation; // --dnssec: the answers validated here
    bool Insecure = false;        // --insecure: TLS and HTTPS certificates were not checked
    using TProblem = TProblemAt;
    std::vector<TProblem> Problems; // the listed servers' in list order, then the others'
    // Entries that name a server listed before them (same address and port): asked once.
    struct TDuplicate {
        uint32_t Index;
        uint32_t First;
    };
    std::vector<TDuplicate> Duplicates;
    bool AnyUnusable = false;
    // --mail: one verdict per kind asked, MX first.
    std::vector<TMailVerdict> MailVerdicts;
    // --mail: the live mail hosts over SMTP, unless --no-smtp.
    TSmtpVerdict Smtp;
};

// The problems of a usable MX answer, host by host as report.Hosts; none for another.
std::vector<std::vector<THostProblem>> HostProblemsOf(const TServerReport& report);

// Whether an answer is the findings' reference: the same records, or with --expect the
// configured hosts.
bool AgreesWithReference(const TFindings& findings, const TAnswer& answer);

// Whether the authoritative server (its NS name) gave a serial behind the newest.
bool IsBehind(const TFindings& findings, const std::string& server);

// Under --hosts or --mail: the domain whose mail hosts were to be checked does not exist.
bool NxDomainIsProblem(const TFindings& findings);

// expectation: --expect's hosts, or nullptr. now: seconds since 1970, for signature dates.
TFindings Judge(TTally&& tally, const TAuthorityFacts& authority,
                const TExpectation* expectation = nullptr, long long now = -1);

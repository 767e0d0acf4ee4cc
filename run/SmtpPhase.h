#pragma once

#include "Kinds.h"
#include "MailJudge.h"
#include "Policies.h"
#include "Report.h"
#include "SmtpJudge.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// --mail's last step: every address of every mail host asked over SMTP (the reference's hosts
// first, then those only differing servers name), its certificate checked against the
// MTA-STS policy and each server's TLSA records.

struct TSmtpOptions {
    bool Enabled = true; // --no-smtp turns it off
    uint16_t Port = 25;
    std::string Helo; // empty: DefaultHeloName of the machine's name
};

// What the reports say of one mail host before they go out: its addresses, who names it and
// each listed server's TLSA answer for it.
struct TLiveHost {
    TMailTarget Target;
    bool Reference = false;
    std::vector<std::string> Addresses;                 // the first MaxSmtpAddresses, IPv4 first
    std::vector<std::pair<uint32_t, uint32_t>> NamedBy; // listed servers naming it, their TTL
    struct TTlsaAnswer {
        uint32_t Server = 0;
        std::vector<std::string> Rdatas;
        uint32_t Ttl = 0;
    };
    std::vector<TTlsaAnswer> Tlsa;
};

inline constexpr size_t MaxSmtpAddresses = 4;

// The hosts to talk to, from reports (listed: how many of them are listed servers) and the
// reference's hosts, at most MaxCheckedHosts in all.
std::vector<TLiveHost> GatherLiveHosts(const std::vector<TServerReport>& reports, size_t listed,
                                       const std::vector<TMailTarget>& reference);

// Talks to the hosts and judges what they presented. dane: the reference's TLSA records by
// host; policy: the MTA-STS policy fetch, when the domain has one.
TSmtpVerdict CheckLiveHosts(const std::vector<TLiveHost>& hosts, const TSmtpOptions& options,
                            int timeoutMs, const TMailAgreement& agreement,
                            const TPolicyFetch* policy);

// The verdict into the findings, and into the DANE verdict whether each differing server's
// records match what the hosts presented.
void AttachLiveHosts(TSmtpVerdict&& verdict, TFindings& findings);

#pragma once

#include "ChainWalk.h"
#include "CompactStrings.h"
#include "DnsProtocol.h"
#include "Judge.h"
#include "Report.h"
#include "Servers.h"
#include "SmtpPhase.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One default-mode run: every listed server asked at once, the authoritative servers with
// them (--auth), the mail hosts' addresses after them (--hosts), and the verdict.

struct TProbeSettings {
    std::string Domain; // as it goes out (A-labels)
    // The same in wire form, made once where the domain is read; none when it is no name.
    std::optional<std::string> DomainWire;
    uint16_t Type = DnsProtocol::TypeMX;
    int TimeoutMs = DnsProtocol::DefaultTimeoutMs;
    int Tries = 3; // datagrams per UDP query within the time limit
    size_t Jobs = 10000;
    bool Auth = false;
    std::optional<TServerEntry> AuthVia; // none: the listed servers, in turn
    bool Hosts = false;
    // --mail: SPF, DMARC, MTA-STS, TLS-RPT, DKIM of these selectors and DANE beside MX.
    bool MailCheck = false;
    std::vector<std::string> Selectors;
    bool HasExpect = false; // --expect: the reference is Expect
    TExpectation Expect;
    // Called about every 100 ms while exchanges run.
    std::function<void(size_t asked, size_t total, size_t done, size_t failed)> Progress;
    // When set, only the listed servers it accepts (by their place in the list) are asked.
    std::function<bool(size_t)> Ask;
    // --dnssec: every answer validated here from these anchors, through the server that gave it.
    bool Dnssec = false;
    TTrustAnchors Anchors;
    // --mail: the live mail hosts over SMTP.
    TSmtpOptions Smtp;
    // The servers' targets made once for many runs (a host name looked up once), or null.
    const TServerResolver* Resolver = nullptr;
};

// Takes each report when its server is done, with its turn: its place in the order the reports
// are shown, the authoritative servers first, then the listed ones in list order. The listed
// servers end in any order, so a report may come ahead of its turn: a sink keeps of such a one
// about the bytes it shows, not the report's values.
class TProbeSink {
public:
    virtual ~TProbeSink() = default;
    virtual void Take(size_t turn, const TServerReport& report) = 0;
};

// servers are the entries as given (UTF-8). Throws std::system_error when the event loop
// cannot be had.
TFindings RunProbe(const TProbeSettings& settings, const TCompactStrings& servers,
                   TProbeSink& sink);

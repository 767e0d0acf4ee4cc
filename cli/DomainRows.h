#pragma once

#include "CompactStrings.h"
#include "Judge.h"
#include "ServerListLabels.h"

#include <cstdint>
#include <string>
#include <vector>

// One domain of a list as the outputs for scripts and monitoring read it (--brief, --csv,
// --nagios), made from the one findings value.

struct TDomainOutcome {
    std::string Given; // as listed (UTF-8)
    bool Invalid = false;
    std::string Why; // an invalid domain's reason
    TFindings Findings;
    double RttMaxMs = 0; // the slowest listed server's round trip
    int Status = 0;      // the exit status a one-domain run would give
    // The text summary (--brief and --nagios): its Problem lines are quoted.
    std::string Summary;
};

// What the servers' answers for one kind come to: a CSV row's status.
enum class TDomainState { Ok, Differs, NoClearMajority, NoAnswer, Problem, InvalidDomain };

// "ok", "differs", "no-clear-majority", "no-answer", "problem", "invalid-domain".
const char* DomainStateName(TDomainState state);

// One kind's row: the records as a text summary shows them, who differs and the findings.
struct TKindRow {
    std::string Kind; // "mx", "txt", "spf", …
    TDomainState State = TDomainState::Ok;
    size_t Agree = 0;
    size_t Answering = 0;
    size_t Servers = 0;
    std::vector<std::string> Reference; // UTF-8
    std::vector<uint32_t> Differs;      // listed indexes
    uint32_t StaleForS = 0;
    size_t Problems = 0;
    size_t Warnings = 0;
    std::vector<std::string> Codes; // an invalid domain's: why
};

// One --mail kind's state.
TDomainState KindState(const TMailVerdict& verdict, size_t listed);

// The rows of a domain: one for a plain run (the type asked), one per kind asked under --mail.
std::vector<TKindRow> KindRows(const TDomainOutcome& outcome, uint16_t type);

// A plain run's or the MX kind's state: how the findings' own summary stands.
TDomainState SummaryState(const TFindings& findings);

// --brief: "shop.test: 3 of 3 servers agree; 10 mx1.shop.test", one line with its end.
std::string BriefLine(const TDomainOutcome& outcome, uint16_t type, const TCompactStrings& servers,
                      const TServerLabels* labels);

// --csv: RFC 4180 records with CRLF line ends.
std::string CsvHeader();
std::string CsvRows(const TDomainOutcome& outcome, uint16_t type, const TCompactStrings& servers);
// A field as RFC 4180 quotes it; one a spreadsheet would read as a formula starts with ' inside
// the quotes.
std::string CsvField(const std::string& text);

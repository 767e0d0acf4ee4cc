#pragma once

#include "DNSsend.h"
#include "DnsProtocol.h"
#include "StringLists.h"

#include <string>
#include <vector>

// Puts MX answer lines ("preference,host") in preference order, then host order without regard
// to case: each preference is padded to five digits in place first.
void SortMailLines(TStringList& lines);

// Sorts MX answer lines (as SortMailLines does, in place) and appends their hosts to result.
void AppendMailHosts(TStringList& lines, TStrings& result);

struct TLookupSettings {
    int TimeoutMs = DnsProtocol::DefaultTimeoutMs;
};

struct TLookupReport {
    TQueryOutcome Outcome = TQueryOutcome::NotAsked;
    int ResponseCode = 0;
    double RoundTripMs = 0;
    // For mail hosts: the padded, sorted answer lines the hosts were cut from.
    std::vector<std::string> SortedLines;
};

// One query of any type to server with a fresh client: the matching records' texts in reply
// order, and how the query went.
bool LookupRecords(const std::string& server, const std::string& name, uint16_t type,
                   TStrings& lines, const TLookupSettings& settings = {},
                   TLookupReport* report = nullptr);

// The mail hosts of domain as server sees them, lowest preference first. result is emptied first;
// false when no usable reply came.
bool FindMailServers(const std::string& server, const std::string& domain, TStrings& result,
                     const TLookupSettings& settings = {}, TLookupReport* report = nullptr);

/*
 * Runs one DNS query per call with a fresh TDNSSend and, for MX lookups, turns the answer lines
 * into hosts in preference order. LookupRecords configures and times the query and fills the
 * optional report; FindMailServers calls it with TypeMX, sorts the lines through SortMailLines and
 * strips each preference.
 */
#include "MailServers.h"

#include "Answers.h"
#include "DnsProtocol.h"

#include <chrono>

using namespace DnsProtocol;

void SortMailLines(TStringList& lines) {
    for (int i = 0; i < lines.Count(); ++i) {
        // Example: "10,mx" becomes "00010,mx", so "00005,…" sorts before it.
        lines.Put(i, MailOrderKey(lines.Get(i)));
    }
    lines.Sort();
}

void AppendMailHosts(TStringList& lines, TStrings& result) {
    SortMailLines(lines);
    for (const std::string& line : lines.Items()) {
        const size_t comma = line.find(',');
        // A line without a comma is added whole.
        result.Add(comma == std::string::npos ? line : line.substr(comma + 1));
    }
}

bool LookupRecords(const std::string& server, const std::string& name, uint16_t type,
                   TStrings& lines, const TLookupSettings& settings, TLookupReport* report) {
    lines.Clear();
    TDNSSend dns;
    dns.SetServerHost(server);
    dns.SetTimeoutMs(settings.TimeoutMs);
    const auto started = std::chrono::steady_clock::now();
    const bool ok = dns.Query(name, type, lines);
    if (report != nullptr) {
        report->Outcome = dns.LastOutcome();
        report->ResponseCode = dns.ResponseCode();
        report->RoundTripMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        // Emptied here; only FindMailServers fills it, after a successful lookup.
        report->SortedLines.clear();
    }
    return ok;
}

bool FindMailServers(const std::string& server, const std::string& domain, TStrings& result,
                     const TLookupSettings& settings, TLookupReport* report) {
    result.Clear();
    TStringList lines;
    if (!LookupRecords(server, domain, TypeMX, lines, settings, report)) {
        return false;
    }
    AppendMailHosts(lines, result);
    if (report != nullptr) {
        report->SortedLines = lines.Items();
    }
    return true;
}
